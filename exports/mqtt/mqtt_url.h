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
// A user or password in the URL is refused with kCredentialsInUrl.
std::optional<BrokerUrl> ParseBrokerUrl(const std::string& url, std::string* why);

inline constexpr const char* kCredentialsInUrl =
    "credentials go in the settings (mqtt.username, mqtt.passwordFile), not in the URL";

// The URL with what stands before an '@' of its host part cut out, to be
// shown in a message.
std::string UrlForLog(const std::string& url);

}  // namespace jx3mqtt
