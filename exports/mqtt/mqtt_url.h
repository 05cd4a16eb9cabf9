// The broker's URL as --mqtt gives it: mqtt://HOST[:PORT] or
// mqtts://HOST[:PORT], an IPv6 address in brackets.
#pragma once

#include <optional>
#include <string>

namespace jx3mqtt {

struct BrokerUrl {
    std::string host;
    int port = 1883;
    bool tls = false;
};

// The broker, or nullopt with `why` set to what is wrong ("no host name").
// The port is a plain whole number from 1 to 65535; without one, 1883 for
// mqtt:// and 8883 for mqtts://. One trailing "/" is taken.
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string* why);

}  // namespace jx3mqtt
