// The broker's URL as --mqtt takes it, in-process: each form, its default
// port, and what is refused with which reason.
#include "exports/mqtt/mqtt_url.h"

#include <gtest/gtest.h>

#include <string>

namespace jx3mqtt {
namespace {

// Without a port, the scheme decides it: mqtt gives 1883 and mqtts gives 8883, while an explicit
// port wins under either. One trailing slash is accepted, and the brackets around an IPv6 address
// are absent from the parsed host.
TEST(MqttUrl, TakesEachFormWithItsDefaultPort) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        bool tls;
    };
    const Case cases[] = {
        {"mqtt://127.0.0.1", "127.0.0.1", 1883, false},
        {"mqtt://broker.example:1884", "broker.example", 1884, false},
        {"mqtt://broker/", "broker", 1883, false},
        {"mqtts://broker", "broker", 8883, true},
        {"mqtts://broker:65535", "broker", 65535, true},
        {"mqtt://[::1]:1883", "::1", 1883, false},
        {"mqtt://[::1]", "::1", 1883, false},  // the colons are the address's
        {"mqtts://[fe80::1]/", "fe80::1", 8883, true},
    };
    for (const Case& c : cases) {
        // Adds the URL to a failure message, since the rows share the same assertions.
        SCOPED_TRACE(c.url);
        std::string why;
        const auto b = ParseBrokerUrl(c.url, &why);
        // ASSERT, not EXPECT, because the lines below dereference the result; a refused URL ends
        // the whole test here.
        ASSERT_TRUE(b) << why;
        EXPECT_EQ(b->host, c.host);
        EXPECT_EQ(b->port, c.port);
        EXPECT_EQ(b->tls, c.tls);
    }
}

TEST(MqttUrl, RefusesWithTheReason) {
    struct Case {
        const char* url;
        const char* why;
    };
    const char* const kPort = "the port is not 1 to 65535";
    const Case cases[] = {
        {"http://127.0.0.1", "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {"127.0.0.1:1883", "not mqtt://HOST[:PORT] or mqtts://HOST[:PORT]"},
        {"mqtt://", "no host name"},
        {"mqtt://:1883", "no host name"},
        {"mqtt://user@broker", kCredentialsInUrl},
        {"mqtt://user:pass@host", kCredentialsInUrl},
        {"mqtts://user:pass@[::1]:8883", kCredentialsInUrl},
        {"mqtt://u:p@broker:1883/", kCredentialsInUrl},
        {"mqtt://broker/topic", "no host name"},
        {"mqtt://[::1", "no ']'"},
        {"mqtt://[::1]x", "bad port"},
        {"mqtt://broker:", kPort},
        {"mqtt://broker:0", kPort},
        {"mqtt://broker:65536", kPort},
        {"mqtt://broker:01883", kPort},
        {"mqtt://broker:+1883", kPort},
        {"mqtt://broker: 1883", kPort},
        {"mqtt://broker:1e3", kPort},
        {"mqtt://broker:0x75b", kPort},
        {"mqtt://broker:99999999999999999999999", kPort},
        {"mqtt://[::1]:", kPort},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::string why;
        EXPECT_FALSE(ParseBrokerUrl(c.url, &why));
        EXPECT_EQ(why, c.why);
    }
}

TEST(MqttUrl, ShownWithoutWhatStandsBeforeTheHost) {
    EXPECT_EQ(UrlForLog("mqtt://user:secret@broker:1883"), "mqtt://...@broker:1883");
    EXPECT_EQ(UrlForLog("mqtt://a@b:c@broker/x@y"), "mqtt://...@broker/x@y");
    EXPECT_EQ(UrlForLog("mqtt://broker/x@y"), "mqtt://broker/x@y");
    EXPECT_EQ(UrlForLog("mqtts://[::1]:8883"), "mqtts://[::1]:8883");
}

}  // namespace
}  // namespace jx3mqtt
