// The hooks of the UPS network protocol server into jx3-host: its options,
// its settings keys, and starting it on the host's event loop.
#pragma once

#include <json/value.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/nut/registry.h"
#include "tls/server_tls.h"

namespace CLI {
class App;
}

namespace jx3nut {

constexpr unsigned short kDefaultPort = 3493;

struct NutOptions {
    std::vector<std::string> listen;  // ADDR[:PORT], as given
    std::size_t max_clients = 64;
    double idle_timeout = 120.0;
    // PEM files: given, STARTTLS is offered.
    std::string tls_cert;
    std::string tls_key;
    // Filled by ApplyNutSettings.
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::vector<User> users;
    std::shared_ptr<jx3tls::ServerTls> tls;
};

void AddNutOptions(CLI::App& app, NutOptions& options);

// "127.0.0.1", "127.0.0.1:3493", "[::1]:3493", "[::1]", "::1": a numeric
// address and an optional port (default 3493). Throws std::invalid_argument.
boost::asio::ip::tcp::endpoint ParseListen(const std::string& text);

// Checks the listen addresses and reads the users of the UPSes named
// `ups_names` into `options`. Throws std::runtime_error naming the option
// or key.
void ApplyNutSettings(const Json::Value& settings, const std::vector<std::string>& ups_names,
                      NutOptions& options);

// Starts the server when there is a listen address (else null); the host
// must then be told of it with AddObserver. Throws std::system_error when
// an address cannot be bound.
std::unique_ptr<jx3engine::HostObserver> StartNut(jx3engine::HostApi& host,
                                                  const NutOptions& options);

// A reload, for what StartNut returned: the certificate and key read again.
void ReloadNutTls(jx3engine::HostObserver& started);

}  // namespace jx3nut
