// The MQTT export's options and settings: what the command line and the
// settings document's "mqtt" key say, checked before the host touches
// anything, so that bad input is refused with nothing written.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace jx3engine {
class HostApi;
class HostObserver;
}  // namespace jx3engine

namespace jx3mqtt {

struct MqttOptions {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no export
    std::string prefix = "jx3";
    std::string ca_file;
    // The host's own certificate and key (PEM), for a broker that asks
    // clients for one.
    std::string cert_file;
    std::string key_file;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    bool commands = false;       // take commands on each UPS's command topic
    std::optional<double> rate;  // state messages per second, all UPSes together; none: derived
    int inflight = 10;           // unacknowledged state messages per UPS
    int keepalive = 30;          // seconds
};

// Adds --mqtt and the options that go with it.
void AddMqttOptions(CLI::App& app, MqttOptions& options);

struct MqttConfig {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string ca_file;    // for tls; empty: the system's certificates
    std::string cert_file;  // for tls; empty: no client certificate
    std::string key_file;
    std::string prefix;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    // Commands from the command topic (not the shutdowns): the broker's
    // access control is what guards them.
    bool commands = false;
    // What the discovery's unique ids are made of: the machine's id (which
    // a rename of the host keeps), the client id where it has none.
    std::string unit_id;
    std::optional<double> rate;  // as given; none: derived (MqttBudgetOf)
    int inflight = 10;
    int keepalive = 30;
    std::string client_id;  // each UPS connects as "<client_id>-<ups>"
    std::string username;   // empty: no login
    std::string password;
    bool has_password = false;
    std::string page_url;  // the host's web page, for the devices; empty: none
};

// The token bucket the state messages of all UPSes share.
struct MqttBudget {
    double rate = 0.0;   // tokens per second, one a message
    double burst = 1.0;  // what the bucket holds
};

// The least rate a derived budget has: a backlog left by a long outage
// drains at least this fast even with few UPSes.
constexpr double kMinDerivedRate = 50.0;

// The bucket for `upses` UPSes polled every `interval` seconds. Without a
// rate given, twice what they produce (so that a backlog drains while new
// records keep coming), at least kMinDerivedRate. The bucket holds a whole
// round (one record per UPS), or a second's worth of the rate up to one
// window of `inflight` messages if that is more.
MqttBudget MqttBudgetOf(std::optional<double> rate, int inflight, std::size_t upses,
                        double interval);

struct BadMqttInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Null when --mqtt was not given. Reads the settings' "mqtt" key and the
// password file; throws BadMqttInput naming what is wrong.
std::unique_ptr<MqttConfig> ConfigureMqtt(const MqttOptions& options, const Json::Value& settings);

// Reads each UPS's mark from the host's outbox (the database must be open)
// and returns the observer to register with the host, which connects once
// the host is ready. Throws BadMqttInput when the export cannot run
// (outbox, topic names).
std::unique_ptr<jx3engine::HostObserver> StartMqtt(const MqttConfig& config,
                                                   jx3engine::HostApi& host);

}  // namespace jx3mqtt
