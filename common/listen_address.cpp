#include "common/listen_address.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>

#include "common/numbers.h"

namespace jx3common {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::optional<tcp::endpoint> ParseListen(std::string_view text, const ListenForm& form,
                                         std::string* why) {
    const std::string all(text);
    // Lets each check below set the message and return nullopt in one statement.
    auto fail = [why](const std::string& what) -> std::optional<tcp::endpoint> {
        if (why != nullptr) *why = what;
        return std::nullopt;
    };
    std::string host;
    std::optional<std::string> port;  // none: not written
    bool bracketed = false;
    if (!all.empty() && all[0] == '[') {
        const std::size_t close = all.find(']');
        if (close == std::string::npos) return fail("\"" + all + "\" has no closing ]");
        bracketed = true;
        // "[::1]:3493" has its ] at index 4, so host is the 3 characters "::1" and rest is
        // ":3493".
        host = all.substr(1, close - 1);
        const std::string rest = all.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return fail("\"" + all + "\" is not ADDR:PORT (only :PORT may follow the ])");
            port = rest.substr(1);
        }
    } else {
        const std::size_t colons =
            static_cast<std::size_t>(std::count(all.begin(), all.end(), ':'));
        const std::size_t colon = all.rfind(':');
        // Exactly one colon means ADDR:PORT here; "::1" has two and is taken whole.
        if (form.default_port && colons != 1) {
            host = all;  // no colon, or an IPv6 address alone
        } else if (colon == std::string::npos) {
            port = all;  // a bare port: loopback
        } else {
            // Split at the last colon. Without a default port, "::1" becomes host ":" and port
            // "1", and fails below with the hint about brackets.
            host = all.substr(0, colon);
            port = all.substr(colon + 1);
        }
    }
    // Only a bracketed address can get here without a port, as in "[::1]".
    if (!port && !form.default_port)
        return fail("the port of \"" + all + "\" is not a number from 0 to 65535");
    uint16_t port_no = form.default_port ? *form.default_port : 0;
    if (port) {
        const std::optional<uint64_t> p = PlainWhole(*port);
        if (!p || *p > 65535)
            return fail("the port of \"" + all + "\" is not a number from 0 to 65535");
        port_no = static_cast<uint16_t>(*p);
    }
    boost::system::error_code ec;
    if (bracketed) {
        const asio::ip::address_v6 v6 = asio::ip::make_address_v6(host, ec);
        if (ec) return fail("\"[" + host + "]\" is not an IPv6 address");
        return tcp::endpoint(v6, port_no);
    }
    if (form.default_port) {
        // The address is not optional here: a name would be looked up.
        const asio::ip::address a = asio::ip::make_address(host, ec);
        if (ec) return fail("\"" + host + "\" is not a numeric IPv4 or IPv6 address");
        return tcp::endpoint(a, port_no);
    }
    // "localhost" is matched as a word and means IPv4 loopback, as does an empty host (":9464" or
    // a bare port).
    if (host.empty() || host == "localhost")
        return tcp::endpoint(asio::ip::address_v4::loopback(), port_no);
    const asio::ip::address_v4 v4 = asio::ip::make_address_v4(host, ec);
    if (ec)
        return fail("\"" + host + "\" is not an IPv4 address (write IPv6 addresses in brackets)");
    return tcp::endpoint(v4, port_no);
}

std::string ClientAddressKey(const boost::asio::ip::address& a) {
    if (!a.is_v6()) return a.to_string();
    const boost::asio::ip::address_v6 v6 = a.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    boost::asio::ip::address_v6::bytes_type b = v6.to_bytes();
    for (std::size_t i = 8; i < b.size(); ++i) b[i] = 0;
    return boost::asio::ip::address_v6(b).to_string() + "/64";
}

}  // namespace jx3common
