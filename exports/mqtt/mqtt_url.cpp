#include "exports/mqtt/mqtt_url.h"

#include "common/numbers.h"

namespace jx3mqtt {

std::string UrlForLog(const std::string& url) {
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    const std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
    if (at == std::string::npos || at < scheme + 3) return url;
    return url.substr(0, scheme + 3) + "..." + url.substr(at);
}

std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string* why) {
    auto fail = [why](const char* what) -> std::optional<BrokerUrl> {
        *why = what;
        return std::nullopt;
    };
    BrokerUrl b;
    std::string rest;
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        rest = url.substr(8);
        b.tls = true;
        b.port = 8883;
    } else {
        return fail("not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]");
    }
    // user:password@ before the host: refused by name, as the URL is shown
    // in logs and process lists.
    if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string::npos)
        return fail(kCredentialsInUrl);
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    std::optional<std::string> port_text;        // none: not written
    if (!rest.empty() && rest.front() == '[') {  // [IPv6]:port
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return fail("no ']'");
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return fail("bad port");
            port_text = rest.substr(close + 2);
        }
    } else {
        const std::size_t colon = rest.find(':');
        b.host = rest.substr(0, colon);
        if (colon != std::string::npos) port_text = rest.substr(colon + 1);
    }
    if (b.host.empty() || b.host.find_first_of("/@?#") != std::string::npos)
        return fail("no host name");
    if (port_text) {
        // The options' number grammar: "080", "+80" or " 80" are no port.
        const std::optional<uint64_t> port = jx3common::PlainWhole(*port_text);
        if (!port || *port < 1 || *port > 65535) return fail("the port is not 1 to 65535");
        b.port = static_cast<int>(*port);
    }
    return b;
}

}  // namespace jx3mqtt
