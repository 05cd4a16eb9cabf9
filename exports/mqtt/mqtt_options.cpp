#include "exports/mqtt/mqtt_options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/numbers.h"
#include "exports/mqtt/mqtt_url.h"
#include "tls/server_tls.h"

namespace jx3mqtt {

void AddMqttOptions(CLI::App& app, MqttOptions& o) {
    app.add_option("--mqtt", o.url,
                   "export every record to this MQTT broker: mqtt://HOST[:PORT] (default port "
                   "1883) or mqtts://HOST[:PORT] (TLS, default port 8883); client id, user and "
                   "password file from the settings' \"mqtt\" key")
        ->type_name("URL");
    app.add_option("--mqtt-prefix", o.prefix, "first topic level(s) of the MQTT topics")
        ->type_name("TOPIC")
        ->capture_default_str();
    app.add_option("--mqtt-ca", o.ca_file,
                   "CA certificates (PEM) the broker's certificate must chain to, for mqtts:// "
                   "(default: the system's)")
        ->type_name("FILE");
    app.add_option("--mqtt-tls-cert", o.cert_file,
                   "the host's certificate (PEM) for an mqtts:// broker that asks clients for "
                   "one")
        ->type_name("FILE");
    app.add_option("--mqtt-tls-key", o.key_file,
                   "the private key of --mqtt-tls-cert (PEM, not encrypted)")
        ->type_name("FILE");
    app.add_flag("--mqtt-discovery", o.discovery,
                 "publish retained Home Assistant discovery messages for every reading");
    app.add_flag("--mqtt-commands", o.commands,
                 "take the UPS commands (not the shutdowns) published to each UPS's command "
                 "topic, publish their outcomes, and with --mqtt-discovery a Home Assistant "
                 "button for each; the broker's access control decides who may publish there "
                 "(needs --allow-commands)");
    app.add_option("--mqtt-discovery-prefix", o.discovery_prefix,
                   "first topic level(s) of the discovery messages (Home Assistant's setting)")
        ->type_name("TOPIC")
        ->capture_default_str();
    app.add_option("--mqtt-rate", o.rate,
                   "at most this many record messages per second on average, all UPSes "
                   "together, shared out in turn between the UPSes that have records waiting "
                   "(a backlog is sent at this rate); default: 2 x UPSes / --interval, at least "
                   "50. Up to max(UPSes, min(rate, --mqtt-inflight)) messages may leave at once, "
                   "so that a whole round leaves as soon as it is in")
        ->type_name("N")
        ->check(jx3common::DecimalIn(0.1, 100000.0));
    app.add_option("--mqtt-inflight", o.inflight,
                   "at most this many record messages per UPS sent and not yet acknowledged")
        ->type_name("N")
        ->check(jx3common::WholeNumber(1, 1000))
        ->capture_default_str();
    app.add_option("--mqtt-keepalive", o.keepalive,
                   "seconds of silence after which the broker takes the host for gone and "
                   "publishes its last will")
        ->type_name("SECONDS")
        ->check(jx3common::WholeNumber(5, 65535))
        ->capture_default_str();
}

namespace {

// A topic level of our own making may hold no wildcard and no separator.
bool ValidTopic(const std::string& t, bool levels_allowed) {
    // An outer '/' would make an empty first or last level. With levels allowed "site/ups" passes,
    // while "site//ups" is caught by the last test.
    if (t.empty() || t.front() == '/' || t.back() == '/') return false;
    for (const char c : t) {
        // '+' and '#' are subscription wildcards, which MQTT forbids in a topic that is published
        // to, as it does the zero byte.
        if (c == '+' || c == '#' || c == '\0') return false;
        if (c == '/' && !levels_allowed) return false;
    }
    return t.find("//") == std::string::npos;
}

std::string HostName() {
    // POSIX does not promise a terminator when the name is cut short; the buffer starts zeroed and
    // its last byte is never offered, so the text always ends. On failure or an empty name the
    // client id becomes "jx3-unit".
    char buf[256] = "";
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unit";
    return buf;
}

// The machine's id (systemd's /etc/machine-id, 32 hex digits), cut to 16;
// "" when there is none.
std::string MachineId() {
    std::ifstream in("/etc/machine-id");
    std::string id;
    // A missing file fails the read here too. The length test makes sure the cut below yields
    // exactly 16 digits.
    if (!(in >> id) || id.size() < 16) return "";
    for (const char ch : id)
        if (!std::isxdigit(static_cast<unsigned char>(ch))) return "";
    return id.substr(0, 16);
}

std::string ReadPasswordFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw BadMqttInput("cannot read mqtt.passwordFile " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    std::string pw = text.str();
    // The file as an editor or `echo` leaves it: one line.
    if (!pw.empty() && pw.back() == '\n') pw.pop_back();
    if (!pw.empty() && pw.back() == '\r') pw.pop_back();
    if (pw.find('\n') != std::string::npos)
        throw BadMqttInput("mqtt.passwordFile " + path + " holds more than one line");
    // Any permission bit for group or others brings the warning: 0640 does, 0600 does not. It is
    // only a warning, and the password is used all the same.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        JX3_LOG_WARN("the MQTT password file " << path
                                               << " can be read by others than its owner "
                                                  "(chmod 600 it)");
    return pw;
}

}  // namespace

// Without a rate, 40 UPSes polled every second with a window of 10 get max(50, 2 x 40 / 1) = 80 a
// second and a burst of max(40, min(80, 10)) = 40. For 3 UPSes the rate is 50, the floor, and the
// burst 10.
MqttBudget MqttBudgetOf(std::optional<double> rate, int inflight, std::size_t upses,
                        double interval) {
    // No UPS counts as one, which keeps the burst at 1 or more even for a rate of 0.1; a bucket
    // that held less than one token could never let a message out.
    const double n = static_cast<double>(std::max<std::size_t>(upses, 1));
    MqttBudget b;
    // A given rate is used as it stands, even below kMinDerivedRate. The interval is held to at
    // least a millisecond so that zero does not divide.
    b.rate = rate ? *rate : std::max(kMinDerivedRate, 2.0 * n / std::max(interval, 1e-3));
    b.burst = std::max(n, std::min(b.rate, static_cast<double>(std::max(inflight, 1))));
    return b;
}

std::unique_ptr<MqttConfig> ConfigureMqtt(const MqttOptions& o, const Json::Value& settings) {
    if (o.url.empty()) return nullptr;
#ifdef JX3_MQTT_UNAVAILABLE
    throw BadMqttInput("--mqtt: this jx3-host was built without MQTT (libmosquitto-dev missing)");
#endif
    std::string why;
    const std::optional<BrokerUrl> broker = ParseBrokerUrl(o.url, &why);
    if (!broker) throw BadMqttInput("--mqtt " + UrlForLog(o.url) + ": " + why);
    auto c = std::make_unique<MqttConfig>();
    c->host = broker->host;
    c->port = broker->port;
    c->tls = broker->tls;
    if (!o.ca_file.empty()) {
        if (!c->tls) throw BadMqttInput("--mqtt-ca is for mqtts:// brokers");
        if (::access(o.ca_file.c_str(), R_OK) != 0)
            throw BadMqttInput("cannot read --mqtt-ca " + o.ca_file + ": " + std::strerror(errno));
    }
    c->ca_file = o.ca_file;
    const std::string pair =
        jx3tls::PairProblem(o.cert_file, o.key_file, "--mqtt-tls-cert", "--mqtt-tls-key");
    if (!pair.empty()) throw BadMqttInput(pair);
    if (!o.cert_file.empty()) {
        if (!c->tls) throw BadMqttInput("--mqtt-tls-cert is for mqtts:// brokers");
        try {
            jx3tls::CheckPair(o.cert_file, o.key_file);
        } catch (const jx3tls::TlsFileProblem& e) {
            throw BadMqttInput(jx3tls::ProblemOf(e, "--mqtt-tls-cert", "--mqtt-tls-key"));
        }
    }
    c->cert_file = o.cert_file;
    c->key_file = o.key_file;
    if (!ValidTopic(o.prefix, true))
        throw BadMqttInput("--mqtt-prefix \"" + o.prefix +
                           "\": not a topic (no '+', '#', empty levels or outer '/')");
    c->prefix = o.prefix;
    c->discovery = o.discovery;
    c->commands = o.commands;
    if (!ValidTopic(o.discovery_prefix, true))
        throw BadMqttInput("--mqtt-discovery-prefix \"" + o.discovery_prefix +
                           "\": not a topic (no '+', '#', empty levels or outer '/')");
    c->discovery_prefix = o.discovery_prefix;
    c->rate = o.rate;
    c->inflight = o.inflight;
    c->keepalive = o.keepalive;
    c->client_id = "jx3-" + HostName();

    const Json::Value& m = settings["mqtt"];
    if (!m.isNull()) {
        if (!m.isObject()) throw BadMqttInput("settings key mqtt is not an object");
        for (const std::string& key : m.getMemberNames()) {
            const Json::Value& v = m[key];
            if (key == "password")
                // The settings go to every device and sit in a file of
                // settings; a password belongs in a file only the service reads.
                throw BadMqttInput(
                    "settings key mqtt.password: the password is not taken from the settings; "
                    "put it in a file only the host's user can read and name that file in "
                    "mqtt.passwordFile");
            if (key != "clientId" && key != "username" && key != "passwordFile")
                throw BadMqttInput("settings key mqtt." + key +
                                   " is unknown (clientId, username, passwordFile)");
            if (!v.isString() || v.asString().empty())
                throw BadMqttInput("settings key mqtt." + key + " is not a non-empty string");
            // A path cut short at a zero byte would name another file.
            if (v.asString().find('\0') != std::string::npos)
                throw BadMqttInput("settings key mqtt." + key + " holds a zero byte (\\u0000)");
        }
        if (m.isMember("clientId")) c->client_id = m["clientId"].asString();
        if (m.isMember("username")) c->username = m["username"].asString();
        if (m.isMember("passwordFile")) {
            if (c->username.empty())
                throw BadMqttInput("settings key mqtt.passwordFile needs mqtt.username");
            c->password = ReadPasswordFile(m["passwordFile"].asString());
            c->has_password = true;
        }
    }
    // A client id the settings give is the admin's own and stays; the one
    // made of the host name would change with it.
    const std::string machine = MachineId();
    c->unit_id = m.isObject() && m.isMember("clientId") ? c->client_id
                 : !machine.empty()                     ? "jx3-" + machine
                                                        : c->client_id;
    return c;
}

}  // namespace jx3mqtt
