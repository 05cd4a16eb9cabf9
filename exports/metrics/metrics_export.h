// The host's Prometheus export: `--metrics-listen ADDR:PORT` serves the
// readings and counters of every UPS at GET /metrics on the host's loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/api.h"

namespace CLI {
class App;
}
namespace jx3metrics {

struct MetricsOptions {
    std::string listen;  // ADDR:PORT; empty: no metrics
};

void AddMetricsOptions(CLI::App& app, MetricsOptions& options);

// "127.0.0.1:9464", "[::1]:9464", "localhost:9464"; a bare "9464" or
// ":9464" is loopback. nullopt, with `error` set, for anything else.
std::optional<boost::asio::ip::tcp::endpoint> ParseListen(std::string_view text,
                                                          std::string* error);

// Listens as the options say and returns the observer to register with the
// host, or nullptr when no address is given. Throws std::runtime_error when
// the address cannot be listened on. The result must be destroyed before the
// host.
std::unique_ptr<jx3engine::HostObserver> StartMetrics(const MetricsOptions& options,
                                                      jx3engine::HostApi& host);

}  // namespace jx3metrics
