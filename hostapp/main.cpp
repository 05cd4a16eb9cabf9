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
#include "hostapp/json_out.h"
#include "hostapp/log.h"
#include "hostapp/plugin.h"
#include "hostapp/record_json.h"
#include "hostapp/signals.h"
#include "hostapp/store.h"
#include "metrics/metrics_export.h"
#include "ups/jx3_50m_data.h"

namespace {

constexpr int kBadInput = 2;

struct BadInput : std::runtime_error {
    using std::runtime_error::runtime_error;
};

int Error(const std::string& message, int status) {
    std::string line = message;
    for (char& c : line)
        if (c == '\n' || c == '\r') c = ' ';
    std::fprintf(stderr, "jx3-host: error: %s\n", line.c_str());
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

// Numbers on the command line are plain decimal: digits without a sign, a
// leading zero (0 itself aside), a base prefix or an exponent, so that 010
// is not read as 8, nor -1 as the largest count.
std::optional<uint64_t> PlainWhole(const std::string& text) {
    if (text.empty() || text.size() > 20 || (text[0] == '0' && text.size() > 1))
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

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
    const std::size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string frac = dot == std::string::npos ? std::string("0") : text.substr(dot + 1);
    bool plain = PlainWhole(whole).has_value() && !frac.empty();
    for (const char c : frac) plain = plain && c >= '0' && c <= '9';
    const double v = plain ? std::strtod(text.c_str(), nullptr) : 0.0;
    if (!plain || !(v >= 0.01 && v <= 86400.0))
        throw BadInput(std::string(name) + ": \"" + text +
                       "\" is not a number of seconds from 0.01 to 86400 (see --help)");
    return v;
}

struct Options {
    std::vector<std::string> ports;
    std::string plugin;
    std::string data_id = "1";
    std::string settings;
    std::string db = "jx3-host.db";
    std::string interval = "5";
    std::optional<std::string> round_timeout;
    std::string rounds = "0";
    // history
    std::string history_db = "jx3-host.db";
    std::optional<std::string> history_data_id;
    std::optional<std::string> history_last;
    jx3metrics::MetricsOptions metrics;
};

// The same port twice would have two devices take turns on one line, each
// starving the other of its answers.
void CheckPortsDiffer(const std::vector<std::string>& ports) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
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

int Poll(Options o) {
    Json::Value settings(Json::objectValue);
    uint32_t data_id = 0;
    double interval = 0.0;
    double round_timeout = 0.0;
    uint64_t rounds = 0;
    try {
        data_id = static_cast<uint32_t>(WholeOption("--data-id", o.data_id, 0, UINT32_MAX));
        interval = SecondsOption("--interval", o.interval);
        round_timeout =
            o.round_timeout ? SecondsOption("--round-timeout", *o.round_timeout) : interval;
        rounds = WholeOption("--rounds", o.rounds, 0, UINT64_MAX);
        CheckPortsDiffer(o.ports);
        if (!o.settings.empty()) settings = LoadSettings(o.settings);
        jx3host::ParseSignals(settings);  // the host's keys, checked before anything is touched
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    const std::size_t count = o.ports.empty() ? 1 : o.ports.size();
    if (static_cast<uint64_t>(data_id) + count - 1 > UINT32_MAX)
        return Error("--data-id " + std::to_string(data_id) + " leaves no data id for device " +
                         std::to_string(count),
                     kBadInput);

    // Standard output carries only JSON lines: they keep the original
    // descriptor, and the plug-in's diagnostic lines on std::cout go to
    // standard error with the host's log.
    const int json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (json_fd < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
        return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
    jx3host::JsonOut out(json_fd);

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
    jx3host::BenchHost host(config, *plugin, out);
    try {
        host.CreateDevices(count);
    } catch (const jx3host::PluginError& e) {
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
        o.ports.push_back(sim->path());
        JX3_LOG("no --port given: polling the built-in UPS simulator on " << sim->path());
    }
    JX3_LOG("polling " << count << (count == 1 ? " device" : " devices") << " every " << interval
                       << " s, database " << o.db);
    const int status = host.Run(*store, o.ports);
    JX3_LOG("stopped" << (status == 0 ? "" : " with errors"));
    return status;
}

int History(const Options& o) {
    std::optional<uint32_t> data_id;
    std::optional<int64_t> last;
    try {
        if (o.history_data_id)
            data_id =
                static_cast<uint32_t>(WholeOption("--data-id", *o.history_data_id, 0, UINT32_MAX));
        if (o.history_last)
            last = static_cast<int64_t>(WholeOption("--last", *o.history_last, 1, INT64_MAX));
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    jx3host::JsonOut out(STDOUT_FILENO);
    bool failed = false;
    try {
        jx3host::ReadHistory(
            o.history_db, data_id, last, sizeof(JX3_50M_Data_t),
            [&](const jx3host::HistoryRow& row) {
                if (failed) return;
                if (row.record.size() != sizeof(JX3_50M_Data_t)) {
                    JX3_LOG("history row " << row.seq << " holds " << row.record.size()
                                           << " bytes, not a record; skipped");
                    return;
                }
                if (row.data_id < 0 || row.data_id > UINT32_MAX) {
                    JX3_LOG("history row " << row.seq << " has data id " << row.data_id
                                           << ", not a 32-bit data id; skipped");
                    return;
                }
                failed = !out.Write(jx3host::RecordLine(jx3host::kRecordDataType,
                                                        static_cast<uint32_t>(row.data_id),
                                                        row.record.data()));
            });
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }
    if (failed)
        return Error(std::string("cannot write standard output: ") + std::strerror(out.error()), 1);
    return 0;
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
    jx3metrics::AddMetricsOptions(app, o.metrics);

    CLI::App* history = app.add_subcommand("history", "print stored records as JSON lines");
    history->add_option("--db", o.history_db, "the database")
        ->type_name("FILE")
        ->capture_default_str();
    history->add_option("--data-id", o.history_data_id, "only the records of this data id")
        ->type_name("N");
    history->add_option("--last", o.history_last, "only the last N of them (still oldest first)")
        ->type_name("N");
    app.require_subcommand(0, 1);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return Error(std::string(e.what()) + " (see --help)", kBadInput);
    }
    if (history->parsed()) return History(o);
    // A daemon's signals: SIGHUP and SIGUSR1 are taken by the host's loop
    // once it runs (reload, status); until then, and SIGALRM always, they
    // are ignored rather than fatal.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGALRM, SIG_IGN);
    return Poll(std::move(o));
}
