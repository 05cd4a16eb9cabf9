// jx3-host: the bench host. Loads the plug-in like the unit's host process,
// polls UPSes over serial ports (or the built-in simulator), prints every
// published record as a JSON line and keeps the records in SQLite.
#include <fcntl.h>
#include <json/reader.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "hostapp/bench_host.h"
#include "hostapp/builtin_sim.h"
#include "hostapp/charge_low.h"
#include "hostapp/history_cmd.h"
#include "hostapp/json_out.h"
#include "hostapp/log.h"
#include "hostapp/plugin.h"
#include "hostapp/record_json.h"
#include "hostapp/signals.h"
#include "hostapp/status_cmd.h"
#include "hostapp/store.h"
#include "hostapp/time_text.h"
#include "metrics/metrics_export.h"
#include "ups/jx3_50m_data.h"

namespace {

// Exit status when the options, the settings, the plug-in or the database cannot be used; failures
// to set up standard output or to write to it give 1.
constexpr int kBadInput = 2;

// Thrown by the checks below with a message ready for the user; Poll, History and Status catch it,
// and Error prints it.
struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Returns the status it is given, so a caller can report and leave in a single return statement.
int Error(const std::string& message, int status) {
    std::string line = message;
    // A message from a parser may span several lines; breaks become blanks so that one error stays
    // one line.
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "jx3-host: error: %s\n", line.c_str());
    return status;
}

std::string ProgramDir() {
    char buf[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length it returns.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    // For /opt/jx3/jx3-host this gives /opt/jx3. A program directly under / gives an empty text,
    // to which Poll adds /jx3_50m.so, so the path still holds.
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

Json::Value LoadSettings(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw BadInput("cannot read settings file " + path + ": " + std::strerror(errno));
    Json::CharReaderBuilder builder;
    // Strict mode refuses comments, duplicate keys and text after the document, but lets an array
    // stand at the top, hence the object check further down.
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    Json::Value doc;
    std::string errs;
    if (!Json::parseFromStream(builder, in, &doc, &errs))
        throw BadInput("settings file " + path + " is not JSON: " + errs);
    if (!doc.isObject()) throw BadInput("settings file " + path + " is not a JSON object");
    return doc;
}

// Numbers on the command line are plain decimal: digits without a sign, a
// leading zero (0 itself aside), a base prefix or an exponent, so that 010
// is not read as 8, nor -1 as the largest count.
std::optional<uint64_t> PlainWhole(const std::string& text) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text cannot fit.
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1))
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, since the product would wrap silently. With
        // 1844674407370955161 read so far, a next digit 5 passes and gives the maximum, while 6 is
        // refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Both bounds are allowed values. Callers that narrow the result with a cast lose nothing, because
// the high they pass fits the target type.
uint64_t WholeOption(const char* name, const std::string& text, uint64_t low, uint64_t high) {
    const std::optional<uint64_t> v = PlainWhole(text);
    if (!v || *v < low || *v > high)
        throw BadInput(std::string(name) + ": \"" + text + "\" is not a whole number from " +
                       std::to_string(low) + " to " + std::to_string(high) + " (see --help)");
    return *v;
}

// Seconds: plain decimal digits with an optional fraction, within 0.01 to
// 86400 (no nan, inf, sign, exponent or hex).
double SecondsOption(const char* name, const std::string& text) {
    // Without a dot the fraction counts as 0, so 5 is accepted. A dot needs digits on both sides:
    // 5. and .5 are refused, and 1.2.3 fails because its fraction 2.3 holds a dot.
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? std::string("0") : text.substr(dot + 1);
    bool plain = PlainWhole(whole).has_value() && !frac.empty();
    for (const char c : frac) plain = plain && c >= '0' && c <= '9';
    // strtod would also take hex, exponents, nan and inf, so it sees the text only after the digit
    // checks have passed.
    const double v = plain ? std::strtod(text.c_str(), nullptr) : 0.0;
    if (!plain || !(v >= 0.01 && v <= 86400.0))
        throw BadInput(std::string(name) + ": \"" + text +
                       "\" is not a number of seconds from 0.01 to 86400 (see --help)");
    return v;
}

// Numbers stay text here, so that PlainWhole and SecondsOption decide what is accepted when the
// chosen command runs. An empty optional means the option was not given. A sub-command has its own
// database field, so a --db written before its name does not reach it.
struct Options {
    std::vector<std::string> ports;
    std::string plugin;
    std::string data_id = "1";
    std::string settings;
    std::string db = "jx3-host.db";
    std::string interval = "5";
    std::optional<std::string> round_timeout;
    std::string rounds = "0";
    bool no_plugin_output = false;
    // history and status
    std::string history_db = "jx3-host.db";
    std::optional<std::string> history_data_id;
    std::optional<std::string> history_last;
    std::string since, until, format = "json";
    std::string read_settings;  // for batteryChargeLow
    std::string status_db = "jx3-host.db";
    std::optional<std::string> status_data_id;
    jx3metrics::MetricsOptions metrics;
};

// battery.charge.low from the settings a reading sub-command is given.
int ReadChargeLow(const std::string& path) {
    // Without a path the default applies; a file that cannot be read or parsed throws BadInput.
    return path.empty() ? jx3::kDefaultChargeLow : jx3host::ChargeLowOf(LoadSettings(path));
}

// The same port twice would have two devices take turns on one line, each
// starving the other of its answers.
void CheckPortsDiffer(const std::vector<std::string>& ports) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
        struct stat a {};
        // stat follows links, so a /dev/serial/by-id link and the /dev/ttyUSB0 it leads to share
        // device and inode. A path that does not exist is compared by its text alone.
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

// Runs the polling host from raw options to exit status. The order matters: options and settings
// are checked first, standard output is redirected before the plug-in is loaded, and the metrics
// start before the database is opened. The options are taken by value because the simulator's path
// may be added to the ports.
int Poll(Options o) {
    Json::Value settings(Json::objectValue);
    uint32_t data_id = 0;
    double interval = 0.0;
    double round_timeout = 0.0;
    uint64_t rounds = 0;
    int charge_low = jx3::kDefaultChargeLow;
    try {
        data_id = static_cast<uint32_t>(WholeOption("--data-id", o.data_id, 0, UINT32_MAX));
        interval = SecondsOption("--interval", o.interval);
        // A missing round timeout follows the interval, so a round is given up by the time the
        // next is due.
        round_timeout =
            o.round_timeout ? SecondsOption("--round-timeout", *o.round_timeout) : interval;
        rounds = WholeOption("--rounds", o.rounds, 0, UINT64_MAX);
        CheckPortsDiffer(o.ports);
        if (!o.settings.empty()) settings = LoadSettings(o.settings);
        jx3host::ParseSignals(settings);  // the host's keys, checked before anything is touched
        charge_low = jx3host::ChargeLowOf(settings);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    // Without a port there is still one device, which the built-in simulator serves.
    const std::size_t count = o.ports.empty() ? 1 : o.ports.size();
    // The sum is 64 bits wide, so it does not wrap. A first id of 4294967295 is fine for one
    // device but refused for two, as the second would need 4294967296.
    if (static_cast<uint64_t>(data_id) + count - 1 > UINT32_MAX)
        return Error("--data-id " + std::to_string(data_id) + " leaves no data id for device " +
                         std::to_string(count),
                     kBadInput);

    // Standard output carries only JSON lines: they keep the original
    // descriptor, and the plug-in's diagnostic lines on std::cout go to
    // standard error with the host's log.
    // With --no-plugin-output they go nowhere.
    const int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int plugin_fd = o.no_plugin_output ? ::open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
    if (o.no_plugin_output && plugin_fd < 0)
        return Error(std::string("cannot open /dev/null: ") + std::strerror(errno), 1);
    const int plugin_target = o.no_plugin_output ? plugin_fd : STDERR_FILENO;
    // json_fd already holds the original output, so descriptor 1 can now be pointed elsewhere; in
    // the other order the records would end up among the diagnostics.
    if (json_fd < 0 || ::dup2(plugin_target, STDOUT_FILENO) < 0)
        return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
    // Descriptor 1 keeps /dev/null open on its own after dup2.
    if (plugin_fd >= 0) ::close(plugin_fd);
    jx3host::JsonOut out(json_fd);

    // Declared before the host and hence destroyed after it, so the plug-in is there for as long
    // as the host built on it.
    std::unique_ptr<jx3host::Plugin> plugin;
    try {
        plugin = std::make_unique<jx3host::Plugin>(o.plugin.empty() ? ProgramDir() + "/jx3_50m.so"
                                                                    : o.plugin);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    jx3host::HostConfig config;
    config.first_data_id = data_id;
    config.settings = settings;
    config.interval = interval;
    config.round_timeout = round_timeout;
    config.rounds = rounds;
    config.charge_low = charge_low;
    jx3host::BenchHost host(config, *plugin, out);
    try {
        host.CreateDevices(count);
    } catch (const jx3host::PluginError& e) {
        // A PluginError brings a complete message; another exception here is reported as a refusal
        // of the settings.
        return Error(e.what(), kBadInput);
    } catch (const std::exception& e) {
        return Error(std::string("the plug-in did not take the settings: ") + e.what(), kBadInput);
    }

    // Listening before the database is opened: an address that cannot be
    // had is bad input, and nothing is written.
    std::unique_ptr<jx3host::HostObserver> metrics;
    try {
        metrics = jx3metrics::StartMetrics(o.metrics, host);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    // The host gets a bare pointer, while metrics stays the owner and lives until Poll returns.
    // Null means there is nothing to attach.
    if (metrics) host.AddObserver(metrics.get());

    std::unique_ptr<jx3host::Store> store;
    try {
        store = std::make_unique<jx3host::Store>(o.db);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    std::unique_ptr<jx3host::BuiltinSim> sim;
    if (o.ports.empty()) {
        try {
            sim = std::make_unique<jx3host::BuiltinSim>();
        } catch (const std::exception& e) {
            return Error(std::string("cannot start the built-in simulator: ") + e.what(), 1);
        }
        // Brings the ports up to the one device already created, so Run gets a path for it. The
        // simulator belongs to this scope and is still there while Run polls it.
        o.ports.push_back(sim->path());
        JX3_LOG("no --port given: polling the built-in UPS simulator on " << sim->path());
    }
    JX3_LOG("polling " << count << (count == 1 ? " device" : " devices") << " every " << interval
                       << " s, database " << o.db);
    // Run's result becomes the exit status; a value other than 0 is logged as stopped with errors.
    const int status = host.Run(*store, o.ports);
    JX3_LOG("stopped" << (status == 0 ? "" : " with errors"));
    return status;
}

int History(const Options& o) {
    jx3host::HistoryOptions h;
    h.db = o.history_db;
    // Another format cannot arrive here: main lets the option take json or csv and nothing else.
    h.format = o.format == "csv" ? jx3host::HistoryFormat::Csv : jx3host::HistoryFormat::Json;
    try {
        if (o.history_data_id)
            h.query.data_id =
                static_cast<uint32_t>(WholeOption("--data-id", *o.history_data_id, 0, UINT32_MAX));
        // The upper bound INT64_MAX keeps the cast from turning a large count negative, and 0 is
        // refused.
        if (o.history_last)
            h.query.last =
                static_cast<int64_t>(WholeOption("--last", *o.history_last, 1, INT64_MAX));
        // The bound is assigned inside the condition: an empty or missing option leaves it unset,
        // while a text that TimeBound gives no value for is an error.
        if (!o.since.empty() && !(h.query.since = jx3host::TimeBound(o.since)))
            throw BadInput("--since " + o.since + ": not \"YYYY-MM-DD HH:MM:SS\" nor seconds");
        if (!o.until.empty() && !(h.query.until = jx3host::TimeBound(o.until)))
            throw BadInput("--until " + o.until + ": not \"YYYY-MM-DD HH:MM:SS\" nor seconds");
        // A --settings given after the sub-command's name goes before one given ahead of it.
        h.charge_low = ReadChargeLow(o.read_settings.empty() ? o.settings : o.read_settings);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    jx3host::JsonOut out(STDOUT_FILENO);
    try {
        // A failed write gives status 1, while anything thrown during the reading is reported as
        // bad input.
        if (jx3host::PrintHistory(h, out) != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    return 0;
}

int Status(const Options& o) {
    std::optional<uint32_t> data_id;
    try {
        if (o.status_data_id)
            data_id =
                static_cast<uint32_t>(WholeOption("--data-id", *o.status_data_id, 0, UINT32_MAX));
        const int charge_low =
            ReadChargeLow(o.read_settings.empty() ? o.settings : o.read_settings);
        jx3host::JsonOut out(STDOUT_FILENO);
        const int status = jx3host::PrintStatus(o.status_db, data_id, charge_low, out);
        // A write error takes precedence over the status PrintStatus returned, since the reader
        // did not get the whole answer.
        if (out.error() != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
        return status;
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away (jx3-host | head) is seen as a failed write,
    // and so is a file grown past the size limit (ulimit -f): each takes the
    // error path with its one line instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);

    // Declared before the app, which binds its options to these fields by reference and fills them
    // during parse.
    Options o;
    CLI::App app{
        "Bench host of the JX3-50M UPS plug-in: loads the plug-in, polls each UPS over its "
        "serial port (without --port: the built-in simulator), prints every published record "
        "as a JSON line on standard output and keeps records in SQLite.",
        "jx3-host"};
    app.set_version_flag("--version", "jx3-host " JX3_VERSION);
    app.add_option("--port", o.ports,
                   "serial port of a UPS; give it once per UPS (default: the built-in simulator)")
        ->type_name("PATH");
    app.add_option("--plugin", o.plugin, "the plug-in (default: jx3_50m.so beside the program)")
        ->type_name("PATH");
    app.add_option("--data-id", o.data_id, "data id of the first device; device k gets N+k")
        ->type_name("N")
        ->capture_default_str();
    app.add_option("--settings", o.settings,
                   "JSON settings document handed to every device (default: {})")
        ->type_name("FILE");
    app.add_option("--db", o.db, "SQLite database of history, cache and alarms")
        ->type_name("FILE")
        ->capture_default_str();
    app.add_option("--interval", o.interval,
                   "seconds between round starts, 0.01 to 86400; fractions allowed")
        ->type_name("SECONDS")
        ->capture_default_str();
    app.add_option("--round-timeout", o.round_timeout,
                   "seconds after which an unfinished round is given up (default: the interval)")
        ->type_name("SECONDS");
    app.add_option("--rounds", o.rounds,
                   "stop once every device published N records from rounds (0: run until "
                   "SIGINT or SIGTERM)")
        ->type_name("N")
        ->capture_default_str();
    app.add_flag("--no-plugin-output", o.no_plugin_output,
                 "drop the plug-in's diagnostic lines (\"rvSize is 0\" every round) instead of "
                 "passing them to standard error with the log");
    jx3metrics::AddMetricsOptions(app, o.metrics);

    CLI::App* history = app.add_subcommand("history", "print stored records as JSON lines");
    history->add_option("--db", o.history_db, "the database")
        ->type_name("FILE")
        ->capture_default_str();
    history->add_option("--data-id", o.history_data_id, "only the records of this data id")
        ->type_name("N");
    history->add_option("--last", o.history_last, "only the last N of them (still oldest first)")
        ->type_name("N");
    history
        ->add_option("--since", o.since,
                     "only records saved at or after this local time "
                     "(\"YYYY-MM-DD HH:MM:SS\") or these seconds since the epoch")
        ->type_name("TIME");
    history->add_option("--until", o.until, "only records saved at or before this time")
        ->type_name("TIME");
    history->add_option("--format", o.format, "json: JSON lines; csv: one column per reading")
        ->check(CLI::IsMember({"json", "csv"}))
        ->capture_default_str();
    history->add_option("--settings", o.read_settings, "settings whose batteryChargeLow to use")
        ->type_name("FILE");

    CLI::App* status = app.add_subcommand(
        "status", "print the latest record, age, status and raised alarms of each UPS");
    status->add_option("--db", o.status_db, "the database, opened read-only")
        ->type_name("FILE")
        ->capture_default_str();
    status->add_option("--data-id", o.status_data_id, "only this UPS")->type_name("N");
    status->add_option("--settings", o.read_settings, "settings whose batteryChargeLow to use")
        ->type_name("FILE");
    // None or one sub-command: none means polling, and with two of them only the first one tested
    // below would run.
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // The library reports --help and --version as exceptions with exit code 0, and exit prints
        // their text. The rest are usage errors.
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return Error(std::string(e.what()) + " (see --help)", kBadInput);
    }
    if (history->parsed()) return History(o);
    if (status->parsed()) return Status(o);
    // A daemon's signals: SIGHUP and SIGUSR1 are taken by the host's loop
    // once it runs (reload, status); until then, and SIGALRM always, they
    // are ignored rather than fatal.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGALRM, SIG_IGN);
    return Poll(std::move(o));
}
