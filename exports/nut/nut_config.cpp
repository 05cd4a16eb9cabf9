// The server's listen addresses and its settings keys, apart from the
// options and the start: tests and tools use these without the bench host.
#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "exports/nut/nut_options.h"
#include "exports/nut/settings.h"

namespace jx3nut {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

tcp::endpoint ParseListen(const std::string& text) {
    std::string addr = text;
    std::string port;
    if (!text.empty() && text[0] == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) throw std::invalid_argument("no closing ]");
        addr = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') throw std::invalid_argument("not ADDR:PORT");
            port = rest.substr(1);
            if (port.empty()) throw std::invalid_argument("no port after the colon");
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        const std::size_t colon = text.find(':');
        addr = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (port.empty()) throw std::invalid_argument("no port after the colon");
    }
    boost::system::error_code ec;
    const asio::ip::address a = asio::ip::make_address(addr, ec);
    if (ec) throw std::invalid_argument("not a numeric IPv4 or IPv6 address");
    unsigned long p = kDefaultPort;
    if (!port.empty()) {
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
            throw std::invalid_argument("port is not a number");
        p = std::stoul(port);
        if (p > 65535) throw std::invalid_argument("port above 65535");
    }
    return tcp::endpoint(a, static_cast<unsigned short>(p));
}

void ApplyNutSettings(const Json::Value& settings, const std::vector<std::string>& ups_names,
                      NutOptions& o) {
    o.endpoints.clear();
    for (const std::string& l : o.listen) {
        try {
            o.endpoints.push_back(ParseListen(l));
        } catch (const std::invalid_argument& e) {
            throw SettingsError("--nut-listen " + l + ": " + e.what());
        }
    }
    o.users = ReadUsers(settings, ups_names);
}

}  // namespace jx3nut
