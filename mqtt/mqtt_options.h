// The MQTT export's options and settings: what the command line and the
// settings document's "mqtt" key say, checked before the host touches
// anything, so that bad input is refused with nothing written.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace CLI {
class App;
}

namespace jx3host {
class BenchHost;
class HostObserver;
}  // namespace jx3host

namespace jx3mqtt {

struct MqttOptions {
    std::string url;  // mqtt://HOST[:PORT] or mqtts://HOST[:PORT]; empty: no export
    std::string prefix = "jx3";
    std::string ca_file;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    double rate = 50.0;  // state messages per second, all UPSes together
    int inflight = 10;   // unacknowledged state messages per UPS
    int keepalive = 30;  // seconds
};

// Adds --mqtt and the options that go with it.
void AddMqttOptions(CLI::App& app, MqttOptions& options);

struct MqttConfig {
    std::string host;
    int port = 1883;
    bool tls = false;
    std::string ca_file;  // for tls; empty: the system's certificates
    std::string prefix;
    bool discovery = false;
    std::string discovery_prefix = "homeassistant";
    // What the discovery's unique ids are made of: the machine's id (which
    // a rename of the host keeps), the client id where it has none.
    std::string unit_id;
    double rate = 50.0;
    int inflight = 10;
    int keepalive = 30;
    std::string client_id;  // each UPS connects as "<client_id>-<ups>"
    std::string username;   // empty: no login
    std::string password;
    bool has_password = false;
};

struct BadMqttInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Null when --mqtt was not given. Reads the settings' "mqtt" key and the
// password file; throws BadMqttInput naming what is wrong.
std::unique_ptr<MqttConfig> ConfigureMqtt(const MqttOptions& options, const Json::Value& settings);

// Opens the export's own connection to the database (the outbox), makes
// sure its table exists, and returns the observer to register with the
// host, which connects once the host is ready. Throws BadMqttInput when the
// export cannot run (database, topic names).
std::unique_ptr<jx3host::HostObserver> StartMqtt(const MqttConfig& config, jx3host::BenchHost& host,
                                                 const std::string& db, std::size_t devices);

}  // namespace jx3mqtt
