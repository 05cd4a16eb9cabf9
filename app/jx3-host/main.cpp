// jx3-host: the bench host. Loads the plug-in like the unit's host process,
// polls UPSes over serial ports (or the built-in simulator), prints every
// published record as a JSON line and keeps the records in SQLite.
#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/jx3-host/commands/history_cmd.h"
#include "app/jx3-host/commands/status_cmd.h"
#include "app/jx3-host/config_file.h"
#include "common/json_out.h"
#include "common/log.h"
#include "common/numbers.h"
#include "common/time_text.h"
#include "driver/jx3_50m_data.h"
#include "engine/bench_host.h"
#include "engine/builtin_sim.h"
#include "engine/charge_low.h"
#include "engine/naming.h"
#include "engine/plugin.h"
#include "engine/signals.h"
#include "exports/metrics/metrics_export.h"
#include "exports/mqtt/mqtt_options.h"
#include "exports/nut/nut_options.h"
#include "exports/snmp/snmp_options.h"
#include "exports/systemd/service_notifier.h"
#include "exports/web/web_export.h"
#include "model/record_json.h"
#include "store/retention_config.h"
#include "store/store.h"

namespace {

using jx3host::Seconds;
using jx3host::WholeNumber;

constexpr int kBadInput = 2;
// The port name of the built-in simulator (a file of that name in the
// working folder is ./builtin).
constexpr const char* kBuiltinPort = "builtin";

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int Error(const std::string& message, int status) {
    std::string line = message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "%sjx3-host: error: %s\n",
                 jx3host::JournalPrefix(jx3host::LogLevel::Error).c_str(), line.c_str());
    return status;
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Json::Value LoadSettings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput("cannot read settings file " + path + ": " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value doc;
    std::string errs;
    if (!Json::parseFromStream(builder, in, &doc, &errs))
        throw BadInput("settings file " + path + " is not JSON: " + errs);
    if (!doc.isObject()) throw BadInput("settings file " + path + " is not a JSON object");
    return doc;
}

// The same port twice would have two devices take turns on one line, each
// starving the other of its answers.
void CheckPortsDiffer(const std::vector<std::string>& ports) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i] == kBuiltinPort) continue;  // each its own simulator
        struct stat a {};
        const bool a_there = ::stat(ports[i].c_str(), &a) == 0;
        for (std::size_t j = 0; j < i; ++j) {
            struct stat b {};
            const bool same =
                ports[i] == ports[j] || (a_there && ::stat(ports[j].c_str(), &b) == 0 &&
                                         a.st_dev == b.st_dev && a.st_ino == b.st_ino);
            if (same)
                throw BadInput("--port " + ports[i] + " is the same port as --port " + ports[j]);
        }
    }
}

struct Options {
    std::vector<std::string> ports;
    std::string plugin;
    uint32_t data_id = 1;
    std::string settings;
    std::string db = "jx3-host.db";
    double interval = 5.0;
    std::optional<double> round_timeout;
    std::optional<double> answer_quiet;
    uint64_t rounds = 0;
    bool plugin_output = false;
    uint64_t store_queue = 10000;
    jx3host::RetentionConfig retention;
    uint64_t db_max_mb = 1024;
    // history and status
    std::string history_db;  // empty: the database of the configuration (or --db)
    std::optional<uint32_t> history_data_id;
    std::optional<int64_t> history_last;
    std::string since, until, format = "json";
    std::string read_settings;  // for batteryChargeLow
    std::string status_db;
    std::optional<uint32_t> status_data_id;
    jx3metrics::MetricsOptions metrics;
    jx3mqtt::MqttOptions mqtt;
    // From the configuration file (config_file.h): each port's data id and
    // name, the settings given inline, what the options were given.
    std::string config_path;
    std::vector<uint32_t> data_ids;
    std::vector<std::string> names;
    std::optional<Json::Value> inline_settings;
    std::string settings_place;
    Json::Value ports_json;
    std::map<std::string, std::vector<std::string>> given;
    jx3host::ConfigFile file;
    jx3nut::NutOptions nut;
    jx3web::WebOptions web;
    jx3snmp::SnmpOptions snmp;
};

// The command line and the configuration file, read again (SIGHUP).
using Reread = std::function<Options()>;

// What the file gave beside the options; the command line's --port,
// --data-id and --settings win over its "ports" and "settings".
void TakeFile(Options& o, const CLI::App& app, const jx3host::ConfigFile& f) {
    o.config_path = f.path;
    o.file = f;
    o.ports_json = f.ports_json;
    o.settings_place = f.settings_place;
    if (app.get_option("--port")->count() == 0 && !f.ports.empty()) {
        for (const jx3host::ConfigPort& p : f.ports) {
            o.ports.push_back(p.path);
            o.names.push_back(p.name);
        }
        if (app.get_option("--data-id")->count() == 0) o.data_ids = jx3host::PortDataIds(f.ports);
    }
    if (app.get_option("--settings")->count() == 0 && f.settings) o.inline_settings = f.settings;
    o.given = jx3host::OptionResults(app);
}

Json::Value SettingsOf(const Options& o) {
    Json::Value settings(Json::objectValue);
    if (o.inline_settings)
        settings = *o.inline_settings;
    else if (!o.settings.empty())
        settings = LoadSettings(o.settings);
    // The service's configuration given where settings belong would be
    // taken for settings without a single key of theirs.
    if (!o.inline_settings && (settings.isMember("ports") || settings.isMember("settings")))
        throw BadInput("settings file " + o.settings +
                       " is a configuration file (\"ports\", \"settings\"): give it with "
                       "--config");
    jx3host::ParseSignals(settings);  // the host's keys, checked before anything is touched
    return settings;
}

// battery.charge.low for the reading subcommands: from their own
// --settings, else from what polling would use (the configuration file's
// settings, the main --settings).
int ReadChargeLow(Options o) {
    if (!o.read_settings.empty()) {
        o.settings = o.read_settings;
        o.inline_settings.reset();
    }
    return jx3host::ChargeLowOf(SettingsOf(o));
}

// The plug-in: --plugin, else the one beside the program (a build tree),
// else the installed one.
std::string PluginPath(const Options& o) {
    if (!o.plugin.empty()) return o.plugin;
    const std::string beside = ProgramDir() + "/jx3_50m.so";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return ProgramDir() + "/" JX3_PLUGIN_RELDIR "/jx3_50m.so";
}

void Reload(jx3host::BenchHost& host, const Options& running, const Reread& reread);

// A problem with the place in the configuration (or settings) file of what
// it is about, when there is one: "FILE:LINE:COLUMN: text".
std::string Placed(const Options& o, const std::exception& e) {
    const std::string message = e.what();
    if (dynamic_cast<const jx3host::ConfigProblem*>(&e) != nullptr) return message;
    std::string place = jx3host::PlaceOfProblem(o.file, message);
    if (place.empty() && !o.inline_settings && !o.settings.empty()) {
        const jx3host::JsonPlaces file = jx3host::JsonPlaces::Read(o.settings);
        place = file.KeyPlace(file.root(), message);
    }
    return place.empty() ? message : place + ": " + message;
}

// What start, reload and --check-config all check, short of opening
// anything, so that whatever one of them accepts the others accept too.
// The plug-in's verdict on the settings is had by each the same way: a
// device of it is handed them.
struct Checked {
    Json::Value settings{Json::objectValue};
    std::unique_ptr<jx3mqtt::MqttConfig> mqtt;
    jx3host::HostConfig config;
    std::size_t count = 1;
};

Checked Check(Options& o) {
    Checked c;
    CheckPortsDiffer(o.ports);
    c.settings = SettingsOf(o);
    c.config.charge_low = jx3host::ChargeLowOf(c.settings);
    c.mqtt = jx3mqtt::ConfigureMqtt(o.mqtt, c.settings);
    if (!o.metrics.listen.empty()) {
        std::string why;
        if (!jx3metrics::ParseListen(o.metrics.listen, &why))
            throw BadInput("--metrics-listen " + o.metrics.listen + ": " + why);
    }
    c.count = o.ports.empty() ? 1 : o.ports.size();
    if (o.data_ids.empty() && static_cast<uint64_t>(o.data_id) + c.count - 1 > UINT32_MAX)
        throw BadInput("--data-id " + std::to_string(o.data_id) + " leaves no data id for device " +
                       std::to_string(c.count));
    c.config.first_data_id = o.data_id;
    c.config.data_ids = o.data_ids;
    c.config.ups_names = o.names;
    c.config.settings = c.settings;
    c.config.interval = o.interval;
    c.config.round_timeout = o.round_timeout ? *o.round_timeout : o.interval;
    c.config.answer_quiet = o.answer_quiet;
    c.config.rounds = o.rounds;
    c.config.store_queue = static_cast<std::size_t>(o.store_queue);
    c.config.retention = o.retention;
    c.config.retention.max_bytes = static_cast<int64_t>(o.db_max_mb) * 1024 * 1024;
    std::vector<uint32_t> ids;
    for (std::size_t k = 0; k < c.count; ++k)
        ids.push_back(jx3host::DataIdOf(c.config.data_ids, c.config.first_data_id, k));
    c.config.ups_names = jx3host::ReadUpsNames(c.settings, ids, c.config.ups_names);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.count; ++k)
        names.push_back(jx3host::UpsNameOr(c.config.ups_names[k], ids[k]));
    jx3nut::ApplyNutSettings(c.settings, names, o.nut);
    return c;
}

std::string PluginRefused(const Options& o, const std::exception& e) {
    return (o.settings_place.empty() ? "" : o.settings_place + ": ") +
           "the plug-in did not take the settings: " + e.what();
}

int Poll(Options o, const Reread& reread) {
    Checked checked;
    try {
        checked = Check(o);
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
    const std::size_t count = checked.count;
    std::unique_ptr<jx3mqtt::MqttConfig> mqtt_config = std::move(checked.mqtt);

    // Standard output carries only JSON lines: they keep the original
    // descriptor. The plug-in's diagnostic lines on std::cout ("rvSize is
    // 0" every round) go nowhere, or with --plugin-output to standard error
    // with the host's log.
    const int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int plugin_fd = o.plugin_output ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!o.plugin_output && plugin_fd < 0)
        return Error(std::string("cannot open /dev/null: ") + std::strerror(errno), 1);
    const int plugin_target = o.plugin_output ? STDERR_FILENO : plugin_fd;
    if (json_fd < 0 || ::dup2(plugin_target, STDOUT_FILENO) < 0)
        return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
    if (plugin_fd >= 0) ::close(plugin_fd);
    // A service whose standard output is the journal would put every
    // record there (1.5 kB each, every interval); the database has them.
    if (jx3host::IsJournalStream(json_fd)) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0 || ::dup3(null_fd, json_fd, O_CLOEXEC) < 0)
            return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
        ::close(null_fd);
        JX3_LOG(
            "standard output is the journal: no JSON lines are written there (the records "
            "are in the database: jx3-host history)");
    }
    jx3host::JsonOut out(json_fd);

    std::unique_ptr<jx3host::Plugin> plugin;
    try {
        plugin = std::make_unique<jx3host::Plugin>(PluginPath(o));
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    jx3host::BenchHost host(checked.config, *plugin, out);
    try {
        host.CreateDevices(count);
    } catch (const jx3host::PluginError& e) {
        return Error(e.what(), kBadInput);
    } catch (const std::exception& e) {
        return Error(PluginRefused(o, e), kBadInput);
    }

    // Listening before the database is opened: an address that cannot be
    // had is bad input, and nothing is written.
    std::unique_ptr<jx3host::HostObserver> metrics;
    try {
        metrics = jx3metrics::StartMetrics(o.metrics, host);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (metrics) host.AddObserver(metrics.get());

    std::unique_ptr<jx3host::HostObserver> nut;
    try {
        nut = jx3nut::StartNut(host, o.nut);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (nut) host.AddObserver(nut.get());

    // The page reads the history this host writes; beyond loopback it asks
    // for the users of the UPS network server.
    std::unique_ptr<jx3host::HostObserver> web;
    try {
        web = jx3web::StartWeb(o.web, host, o.db, o.nut.users);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (web) host.AddObserver(web.get());

    std::unique_ptr<jx3host::HostObserver> snmp;
    try {
        snmp = jx3snmp::StartSnmp(o.snmp, host);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (snmp) host.AddObserver(snmp.get());

    std::unique_ptr<jx3host::Store> store;
    try {
        store = std::make_unique<jx3host::Store>(o.db);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    std::unique_ptr<jx3host::HostObserver> mqtt;
    try {
        if (mqtt_config) mqtt = jx3mqtt::StartMqtt(*mqtt_config, host, o.db);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (mqtt) host.AddObserver(mqtt.get());

    // No port, or "--port builtin": the built-in simulator, one per such port.
    std::vector<std::unique_ptr<jx3host::BuiltinSim>> sims;
    const bool none_given = o.ports.empty();
    if (none_given) o.ports.push_back(kBuiltinPort);
    for (std::string& port : o.ports) {
        if (port != kBuiltinPort) continue;
        try {
            sims.push_back(std::make_unique<jx3host::BuiltinSim>());
        } catch (const std::exception& e) {
            return Error(std::string("cannot start the built-in simulator: ") + e.what(), 1);
        }
        port = sims.back()->path();
        JX3_LOG((none_given ? "no --port given: " : "--port builtin: ")
                << "polling the built-in UPS simulator on " << port);
    }
    // Under systemd: READY once polling starts, the watchdog fed by the loop.
    std::unique_ptr<jx3systemd::ServiceNotifier> notifier =
        jx3systemd::ServiceNotifier::FromEnv(host);
    if (notifier) host.AddObserver(notifier.get());
    host.SetReloadHandler([&] {
        if (notifier) notifier->Reloading();
        Reload(host, o, reread);
        if (notifier) notifier->Reloaded();
    });
    JX3_LOG("polling " << count << (count == 1 ? " device" : " devices") << " every " << o.interval
                       << " s, database " << o.db);
    const int status = host.Run(*store, o.ports);
    JX3_LOG("stopped" << (status == 0 ? "" : " with errors"));
    return status;
}

// SIGHUP: the file and the command line again. What the running host can
// take without losing data (interval, round timeout, settings) it takes; the
// rest is named as needing a restart. A bad file changes nothing.
void Reload(jx3host::BenchHost& host, const Options& running, const Reread& reread) {
    Options fresh;
    try {
        fresh = reread();
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("reload failed, the configuration in use is kept: " << e.what());
        return;
    }
    try {
        // All of it, what takes effect only at a restart too: a file that
        // the next start would refuse is refused now.
        const Checked c = Check(fresh);
        try {
            host.Reconfigure(c.config.interval, c.config.round_timeout, c.settings,
                             c.config.charge_low);
        } catch (const jx3host::PluginError& e) {
            // Its text says the plug-in did not take them; the place is ours.
            throw BadInput((fresh.settings_place.empty() ? "" : fresh.settings_place + ": ") +
                           e.what());
        }
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("reload failed, the configuration in use is kept: " << Placed(fresh, e));
        return;
    }
    static const char* const kLive[] = {"interval", "round-timeout", "settings"};
    std::string later;
    for (const auto& [name, values] : fresh.given) {
        if (std::find(std::begin(kLive), std::end(kLive), name) != std::end(kLive)) continue;
        const auto was = running.given.find(name);
        if (was == running.given.end() || was->second != values)
            later += (later.empty() ? "" : ", ") + name;
    }
    if (fresh.ports_json != running.ports_json)
        later += (later.empty() ? "" : ", ") + std::string("ports");
    JX3_LOG("reloaded " << (fresh.config_path.empty() ? "the options" : fresh.config_path)
                        << ": interval, round timeout and settings applied"
                        << (later.empty()
                                ? ""
                                : "; changed, taking effect at the next restart: " + later));
}

// --check-config: the file read as the host would read it at start, the
// settings handed to the plug-in's devices, nothing polled or written.
int CheckConfig(Options o) {
    if (o.config_path.empty())
        return Error("no configuration file: " JX3_DEFAULT_CONFIG
                     " does not exist (another one: --config FILE)",
                     kBadInput);
    Json::Value settings;
    try {
        settings = Check(o).settings;
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
    // The plug-in's diagnostic lines are not this command's output.
    std::fflush(stdout);
    const int saved = ::dup(STDOUT_FILENO);
    if (saved < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
    std::string problem;
    try {
        jx3host::Plugin plugin(PluginPath(o));
        jx3host::HostConfig config;
        config.settings = settings;
        jx3host::JsonOut out(-1);  // nothing is published
        jx3host::BenchHost host(config, plugin, out);
        try {
            host.CreateDevices(1);
        } catch (const std::exception& e) {
            problem = PluginRefused(o, e);
        }
    } catch (const std::exception& e) {
        problem = e.what();
    }
    std::cout.flush();
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    if (!problem.empty()) return Error(problem, kBadInput);
    std::printf("%s: sound\n", o.config_path.c_str());
    return 0;
}

constexpr const char* kNotATime =
    "not an ISO 8601 time (\"YYYY-MM-DDTHH:MM:SS\", local, or with \"Z\" or an offset such as "
    "\"+01:00\"; a space for the T is taken too) nor seconds since the epoch";

int History(const Options& o) {
    jx3host::HistoryOptions h;
    h.db = o.history_db.empty() ? o.db : o.history_db;
    h.query.data_id = o.history_data_id;
    h.query.last = o.history_last;
    h.format = o.format == "csv" ? jx3host::HistoryFormat::Csv : jx3host::HistoryFormat::Json;
    try {
        // A bound is the moment it names, in seconds since the epoch, as
        // the stored times are.
        const auto bound = [](const std::string& name,
                              const std::string& arg) -> std::optional<int64_t> {
            if (arg.empty()) return std::nullopt;
            const std::optional<std::time_t> secs = jx3host::TimeArgSeconds(arg);
            if (!secs) throw BadInput(name + " " + arg + ": " + kNotATime);
            return static_cast<int64_t>(*secs);
        };
        h.query.since = bound("--since", o.since);
        h.query.until = bound("--until", o.until);
        h.charge_low = ReadChargeLow(o);
        jx3host::JsonOut out(STDOUT_FILENO);
        if (jx3host::PrintHistory(h, out) != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
        return 0;
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
}

int Status(const Options& o) {
    try {
        const int charge_low = ReadChargeLow(o);
        jx3host::JsonOut out(STDOUT_FILENO);
        const int status = jx3host::PrintStatus(o.status_db.empty() ? o.db : o.status_db,
                                                o.status_data_id, charge_low, o.interval, out);
        if (out.error() != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
        return status;
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (jx3-host | head) is seen as a failed write,
    // and so is a file grown past the size limit (ulimit -f): each takes the
    // error path with its one line instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    Options o;
    CLI::App app{
        "Bench host of the JX3-50M UPS plug-in: loads the plug-in, polls each UPS over its "
        "serial port (without --port: the built-in simulator), prints every published record "
        "as a JSON line on standard output and keeps records in SQLite.",
        "jx3-host"};
    app.set_version_flag("--version", "jx3-host " JX3_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every subcommand's options and exit");
    app.add_option("--port", o.ports,
                   "serial port of a UPS; give it once per UPS; \"builtin\": the built-in UPS "
                   "simulator (the default without a port here or in the configuration)")
        ->type_name("PATH");
    app.add_option("--plugin", o.plugin,
                   "the plug-in (default: jx3_50m.so beside the program, else the installed one)")
        ->type_name("PATH");
    app.add_option("--data-id", o.data_id, "data id of the first device; device k gets N+k")
        ->type_name("N")
        ->check(WholeNumber(0, UINT32_MAX))
        ->capture_default_str();
    app.add_option("--settings", o.settings,
                   "JSON settings document handed to every device (default: {})")
        ->type_name("FILE");
    app.add_option("--db", o.db, "SQLite database of history, cache and alarms")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_option("--interval", o.interval, "seconds between round starts; fractions allowed")
        ->type_name("SECONDS")
        ->check(Seconds())
        ->capture_default_str();
    app.add_option("--round-timeout", o.round_timeout,
                   "seconds after which an unfinished round is given up (default: the interval)")
        ->type_name("SECONDS")
        ->check(Seconds());
    app.add_option("--answer-quiet", o.answer_quiet,
                   "seconds the line must stay quiet after an answer's carriage return for it to "
                   "be the end; more bytes within them give the round up (default: 10 byte "
                   "times, 0.0417 s at 2400 baud)")
        ->type_name("SECONDS")
        ->check(Seconds());
    app.add_option("--rounds", o.rounds,
                   "stop once every device published N records from rounds (0: run until "
                   "SIGINT or SIGTERM)")
        ->type_name("N")
        ->check(WholeNumber(0, UINT64_MAX))
        ->capture_default_str();
    app.add_flag("--plugin-output", o.plugin_output,
                 "pass the plug-in's diagnostic lines (\"rvSize is 0\" every round) to standard "
                 "error with the log (default: they are dropped)");
    // What dropping them took before it was the default; still taken.
    bool no_plugin_output = false;
    app.add_flag("--no-plugin-output", no_plugin_output)->group("");
    app.add_option("--full-rate-days", o.retention.full_days,
                   "days of history kept at the full polling rate; older history keeps the last "
                   "record of each minute and every record where ups.status or an alarm changed")
        ->type_name("DAYS")
        ->check(WholeNumber(0, 100000))
        ->capture_default_str();
    app.add_option("--keep-days", o.retention.keep_days,
                   "days after which history is deleted (0: never)")
        ->type_name("DAYS")
        ->check(WholeNumber(0, 100000))
        ->capture_default_str();
    app.add_option("--db-max-mb", o.db_max_mb,
                   "size cap of the database in MiB: beyond it history is thinned and then "
                   "deleted, oldest first (0: no cap)")
        ->type_name("MIB")
        ->check(WholeNumber(0, 1u << 30))
        ->capture_default_str();
    app.add_option("--mqtt-outbox-days", o.retention.outbox_days,
                   "days that records MQTT has not delivered are kept whatever their age")
        ->type_name("DAYS")
        ->check(WholeNumber(0, 100000))
        ->capture_default_str();
    app.add_option("--store-queue", o.store_queue,
                   "records held in memory while the database cannot be written (a full disk); "
                   "beyond that the oldest are dropped")
        ->type_name("N")
        ->check(WholeNumber(1, 10000000))
        ->capture_default_str();
    jx3metrics::AddMetricsOptions(app, o.metrics);
    jx3nut::AddNutOptions(app, o.nut);
    jx3web::AddWebOptions(app, o.web);
    jx3mqtt::AddMqttOptions(app, o.mqtt);
    jx3snmp::AddSnmpOptions(app, o.snmp);

    jx3host::ConfigOptions config_file(JX3_DEFAULT_CONFIG);
    config_file.Add(app);

    CLI::App* history = app.add_subcommand("history", "print stored records as JSON lines");
    history
        ->add_option("--db", o.history_db,
                     "the database (default: the configuration's \"db\", else jx3-host.db)")
        ->type_name("FILE");
    history->add_option("--data-id", o.history_data_id, "only the records of this data id")
        ->type_name("N")
        ->check(WholeNumber(0, UINT32_MAX));
    history->add_option("--last", o.history_last, "only the last N of them (still oldest first)")
        ->type_name("N")
        ->check(WholeNumber(1, INT64_MAX));
    history
        ->add_option("--since", o.since,
                     "only records saved at or after this time: ISO 8601, local "
                     "(\"2026-12-18T10:59:36\") or with its offset (\"...+01:00\", \"...Z\"), or "
                     "seconds since the epoch")
        ->type_name("TIME");
    history->add_option("--until", o.until, "only records saved at or before this time")
        ->type_name("TIME");
    history->add_option("--format", o.format, "json: JSON lines; csv: one column per reading")
        ->check(CLI::IsMember({"json", "csv"}))
        ->capture_default_str();
    history
        ->add_option("--settings", o.read_settings,
                     "settings whose batteryChargeLow to use (default: the configuration's)")
        ->type_name("FILE");
    config_file.AddTo(*history);

    CLI::App* status = app.add_subcommand(
        "status", "print the latest record, age, status and raised alarms of each UPS");
    status
        ->add_option("--db", o.status_db,
                     "the database, opened read-only (default: the configuration's \"db\", "
                     "else jx3-host.db)")
        ->type_name("FILE");
    status->add_option("--data-id", o.status_data_id, "only this UPS")
        ->type_name("N")
        ->check(WholeNumber(0, UINT32_MAX));
    status
        ->add_option("--settings", o.read_settings,
                     "settings whose batteryChargeLow to use (default: the configuration's)")
        ->type_name("FILE");
    status
        ->add_option("--interval", o.interval,
                     "the host's seconds between rounds: a record older than three is stale")
        ->type_name("SECONDS")
        ->check(CLI::PositiveNumber);
    config_file.AddTo(*status);
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return Error(std::string(e.what()) + " (see --help)", kBadInput);
    }
    if (history->parsed() || status->parsed()) {
        // The database and settings polling uses, unless told otherwise.
        try {
            TakeFile(o, app, config_file.Apply(app));
        } catch (const std::exception& e) {
            return Error(e.what(), kBadInput);
        }
        return history->parsed() ? History(o) : Status(o);
    }
    // A daemon's signals: SIGHUP and SIGUSR1 are taken by the host's loop
    // once it runs (reload, status); until then, and SIGALRM always, they
    // are ignored rather than fatal.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGALRM, SIG_IGN);

    // The configuration file fills in what the command line left out. On
    // SIGHUP both are read again the same way, into `o`, which the running
    // host no longer uses (it has its own copy).
    const std::vector<std::string> args(std::make_reverse_iterator(argv + argc),
                                        std::make_reverse_iterator(argv + 1));
    auto load = [&](bool again) {
        if (again) {
            o = Options{};
            std::vector<std::string> rest = args;
            app.parse(rest);
        }
        TakeFile(o, app, config_file.Apply(app));
        return o;
    };
    Options run;
    try {
        run = load(false);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (config_file.check()) return CheckConfig(run);
    return Poll(std::move(run), [&] { return load(true); });
}
