// The listen address of every listener the host opens (the UPS network
// server, the metrics, the web page): one grammar, so that an address
// written for one option means the same for the others.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jx3common {

// How an option writes its address.
struct ListenForm {
    // With a default port the address comes first and is numeric, the port
    // may be left out: "127.0.0.1", "127.0.0.1:3493", "[::1]:3493",
    // "[::1]", and "::1" (several colons without brackets: an IPv6 address
    // alone). Without one the port must be given and may stand alone for
    // loopback: "9464", ":9464", "localhost:9464", "127.0.0.1:9464",
    // "[::1]:9464".
    std::optional<uint16_t> default_port;
};

// The endpoint, or nullopt with `why` set (when not null) to what is wrong.
// A port is a plain whole number from 0 to 65535 (0: any free port).
std::optional<boost::asio::ip::tcp::endpoint> ParseListen(std::string_view text,
                                                          const ListenForm& form, std::string* why);

// The address every listener counts a client by (its share of the client
// limit, its failed logins): IPv4, also mapped into IPv6, or an IPv6 /64,
// one site's network whose hosts may pick any address in it.
std::string ClientAddressKey(const boost::asio::ip::address& a);

}  // namespace jx3common
