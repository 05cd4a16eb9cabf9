// jx3-host: the host. Loads the plug-in like the unit's host process,
// polls UPSes over serial ports (or the built-in simulator), prints every
// published record as a JSON line and keeps the records in SQLite.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/jx3-host/commands/clear_fsd_cmd.h"
#include "app/jx3-host/commands/forget_cmd.h"
#include "app/jx3-host/commands/history_cmd.h"
#include "app/jx3-host/commands/status_cmd.h"
#include "app/jx3-host/config_file.h"
#include "app/jx3-host/exports.h"
#include "app/jx3-host/host_options.h"
#include "app/jx3-host/poll.h"
#include "app/jx3-host/reference.h"
#include "common/json_out.h"
#include "common/numbers.h"
#include "common/time_text.h"

namespace jx3app {
namespace {

using jx3common::DecimalIn;
using jx3common::Seconds;
using jx3common::WholeNumber;

// Ends the message that History's `bound` starts with the option's name and the text it was given.
constexpr const char* kNotATime =
    "not an ISO 8601 time (\"YYYY-MM-DDTHH:MM:SS\", local, or with \"Z\" or an offset such as "
    "\"+01:00\"; a space for the T is taken too) nor seconds since the epoch";

int History(const Options& o) {
    HistoryOptions h;
    h.db = o.history_db.empty() ? o.db : o.history_db;
    h.query.data_id = o.history_data_id;
    h.query.last = o.history_last;
    h.format = o.format == "csv" ? HistoryFormat::Csv : HistoryFormat::Json;
    try {
        // A bound is the moment it names, in seconds since the epoch, as
        // the stored times are.
        const auto bound = [](const std::string& name,
                              const std::string& arg) -> std::optional<int64_t> {
            if (arg.empty()) return std::nullopt;
            const std::optional<std::time_t> secs = jx3common::TimeArgSeconds(arg);
            if (!secs) throw BadInput(name + " " + arg + ": " + kNotATime);
            return static_cast<int64_t>(*secs);
        };
        h.query.since = bound("--since", o.since);
        h.query.until = bound("--until", o.until);
        h.low = ReadLowLevels(o);
        h.names = ConfiguredNames(o);
        jx3common::JsonOut out(STDOUT_FILENO);
        if (jx3app::PrintHistory(h, out) != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
        return 0;
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
}

int Status(const Options& o) {
    try {
        const jx3model::LowLevels low = ReadLowLevels(o);
        jx3common::JsonOut out(STDOUT_FILENO);
        StatusChoice choice;
        choice.names = ConfiguredNames(o);
        choice.all = o.status_all;
        choice.data_id = o.status_data_id;
        const int status = jx3app::PrintStatus(o.status_db.empty() ? o.db : o.status_db, choice,
                                               low, o.interval, out);
        if (out.error() != 0)
            return Error(std::string("cannot write standard output: ") + std::strerror(out.error()),
                         1);
        return status;
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
}

int ClearFsd(const Options& o) {
    const std::string db = o.clear_db.empty() ? o.db : o.clear_db;
    const std::string error = jx3app::RequestClearFsd(db, o.clear_ups);
    if (!error.empty()) return Error(error, 1);
    std::printf(
        "clearing the forced shutdown of %s is asked of the host polling into %s: it "
        "takes it at its next reload (systemctl reload jx3-host, or kill -HUP its "
        "process)\n",
        o.clear_ups.empty() ? "every UPS" : o.clear_ups.c_str(), db.c_str());
    return 0;
}

int Forget(const Options& o) {
    ForgetRequest r;
    r.db = o.forget_db.empty() ? o.db : o.forget_db;
    r.ups = o.forget_ups;
    r.history = o.forget_history;
    try {
        r.configured = ConfiguredNames(o);
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
    std::string done;
    const std::string error = jx3app::Forget(r, &done);
    if (!error.empty()) return Error(error, 1);
    std::printf("%s\n", done.c_str());
    return 0;
}

// The devices, the plug-in and the rounds.
void AddDeviceOptions(CLI::App& app, Options& o) {
    app.set_version_flag("--version", "jx3-host " JX3_VERSION);
    app.set_help_all_flag("--help-all", "Print this help with every subcommand's options and exit");
    app.add_option("--port", o.ports,
                   "serial port of a UPS; give it once per UPS; \"builtin\": the built-in UPS "
                   "simulator (also polled with no port and no configuration file; a "
                   "configuration file without \"ports\" is refused)")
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
    app.add_option("--fsd-clear-after", o.fsd_clear_after,
                   "seconds a UPS must have been back on line (its records fresh) before a "
                   "primary client's forced shutdown (FSD) clears; keep it above the clients' "
                   "poll interval")
        ->type_name("SECONDS")
        ->check(DecimalIn(1.0, 86400.0, "a number of seconds"))
        ->capture_default_str();
    app.add_flag("--allow-commands", o.allow_commands,
                 "take commands to the UPSes from the clients (a battery test, the beeper, a "
                 "shutdown); each client's users still need the permission (default: every "
                 "command is refused)");
    app.add_flag("--plugin-output", o.plugin_output,
                 "pass the plug-in's diagnostic lines (\"rvSize is 0\" every round) to standard "
                 "error with the log (default: they are dropped)");
    // What dropping them took before it was the default; still taken.
    app.add_flag("--no-plugin-output", o.no_plugin_output)->group("");
}

// What is kept of the records: retention, the database's cap, the queue
// while it cannot be written.
void AddKeepingOptions(CLI::App& app, Options& o) {
    // This and the two other day counts are kept together in o.retention, including the one for
    // the MQTT outbox, because they all decide what may be removed from the same database.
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
    // The bound keeps the cap representable in bytes: 2^30 MiB times 2^20 is 2^50, well within 64
    // bits.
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
    // Unlike the limits above, 0 is refused here: it would not mean \"no limit\" but a queue with
    // no room for a record.
    app.add_option("--store-queue", o.store_queue,
                   "records held in memory while the database cannot be written (a full disk); "
                   "beyond that the oldest are dropped")
        ->type_name("N")
        ->check(WholeNumber(1, 10000000))
        ->capture_default_str();
}

// The options of polling, the host's own before the exports'.
void AddPollOptions(CLI::App& app, Options& o) {
    // The order of these calls is the order of the options in the help. An export without options
    // of its own, such as the systemd one, leaves add_options null and is skipped.
    AddDeviceOptions(app, o);
    AddKeepingOptions(app, o);
    for (const ExportModule& m : ExportModules())
        if (m.add_options != nullptr) m.add_options(app, o);
}

CLI::App* AddHistory(CLI::App& app, Options& o, ConfigOptions& config_file) {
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
        ->type_name("json|csv")
        ->check(CLI::IsMember({"json", "csv"}).description(""))
        ->capture_default_str();
    history
        ->add_option("--settings", o.read_settings,
                     "settings whose batteryChargeLow and batteryRuntimeLow to use (default: "
                     "the configuration's)")
        ->type_name("FILE");
    config_file.AddTo(*history);
    return history;
}

CLI::App* AddStatus(CLI::App& app, Options& o, ConfigOptions& config_file) {
    CLI::App* status = app.add_subcommand(
        "status", "print the latest record, age, status and raised alarms of each UPS");
    status
        ->add_option("--db", o.status_db,
                     "the database, opened read-only (default: the configuration's \"db\", "
                     "else jx3-host.db)")
        ->type_name("FILE");
    status->add_flag("--all", o.status_all,
                     "also the UPSes the configuration no longer names (their rows stay until "
                     "jx3-host forget)");
    status->add_option("--data-id", o.status_data_id, "only this UPS")
        ->type_name("N")
        ->check(WholeNumber(0, UINT32_MAX));
    status
        ->add_option("--settings", o.read_settings,
                     "settings whose batteryChargeLow and batteryRuntimeLow to use (default: "
                     "the configuration's)")
        ->type_name("FILE");
    status
        ->add_option("--interval", o.interval,
                     "the host's seconds between rounds: a record older than three is stale")
        ->type_name("SECONDS")
        ->check(jx3common::PositiveDecimal("a number of seconds").description(""));
    config_file.AddTo(*status);
    return status;
}

CLI::App* AddClearFsd(CLI::App& app, Options& o, ConfigOptions& config_file) {
    CLI::App* clear = app.add_subcommand(
        "clear-fsd",
        "clear a primary client's forced shutdown (FSD) now, whatever the power: asks the host "
        "polling into the database, which takes it at its next reload (SIGHUP)");
    clear
        ->add_option("--db", o.clear_db,
                     "the running host's database (default: the configuration's \"db\", else "
                     "jx3-host.db)")
        ->type_name("FILE");
    clear->add_option("--ups", o.clear_ups, "only this UPS, by its name (default: every UPS)")
        ->type_name("NAME");
    config_file.AddTo(*clear);
    return clear;
}

CLI::App* AddForget(CLI::App& app, Options& o, ConfigOptions& config_file) {
    CLI::App* forget = app.add_subcommand(
        "forget",
        "forget a UPS taken out of the configuration: its cached record, and with --history its "
        "history and alarms; refused for a UPS the configuration polls");
    forget->add_option("ups", o.forget_ups, "the UPS: its data id (status --all lists them)")
        ->required()
        ->type_name("UPS");
    forget
        ->add_option("--db", o.forget_db,
                     "the database (default: the configuration's \"db\", else jx3-host.db)")
        ->type_name("FILE");
    forget->add_flag("--history", o.forget_history, "its history and alarm rows too");
    config_file.AddTo(*forget);
    return forget;
}

// Polling, or --check-config: the configuration file fills in what the
// command line left out. On SIGHUP both are read again the same way, into
// `o`, which the running host no longer uses (it has its own copy).
int Serve(int argc, char** argv, CLI::App& app, Options& o, ConfigOptions& config_file) {
    // A daemon's signals: SIGHUP and SIGUSR1 are taken by the host's loop
    // once it runs (reload, status); until then, and SIGALRM always, they
    // are ignored rather than fatal.
    std::signal(SIGHUP, SIG_IGN);
    std::signal(SIGUSR1, SIG_IGN);
    std::signal(SIGALRM, SIG_IGN);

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

}  // namespace
}  // namespace jx3app

int main(int argc, char** argv) {
    using namespace jx3app;
    // A reader that goes away (jx3-host | head) is seen as a failed write,
    // and so is a file grown past the size limit (ulimit -f): each takes the
    // error path with its one line instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    // Every record and every history row has a local time: the zone is
    // read once (and again at a reload), not per conversion.
    jx3common::PinLocalZone();

    Options o;
    CLI::App app{
        "Host of the JX3-50M UPS plug-in: loads the plug-in, polls each UPS over its "
        "serial port (with --port builtin, or no port and no configuration file: the built-in "
        "simulator), prints every published record "
        "as a JSON line on standard output and keeps records in SQLite.",
        "jx3-host"};
    AddPollOptions(app, o);
    jx3app::ConfigOptions config_file(JX3_DEFAULT_CONFIG);
    config_file.Add(app);
    CLI::App* history = AddHistory(app, o, config_file);
    CLI::App* status = AddStatus(app, o, config_file);
    CLI::App* clear_fsd = AddClearFsd(app, o, config_file);
    CLI::App* forget = AddForget(app, o, config_file);
    app.require_subcommand(0, 1);
    // The documents' lists, from the tables the program runs on
    // (scripts/doc-lists); not an option for the admin.
    std::string reference;
    app.add_option("--reference", reference)->check(CLI::IsMember({"markdown", "man"}))->group("");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e);  // --help
        return Error(std::string(e.what()) + " (see --help)", kBadInput);
    }
    if (!reference.empty()) return PrintReference(app, reference, JX3_DEFAULT_CONFIG);
    if (history->parsed() || status->parsed() || clear_fsd->parsed() || forget->parsed()) {
        // The database and settings polling uses, unless told otherwise.
        try {
            TakeFile(o, app, config_file.Apply(app));
        } catch (const std::exception& e) {
            return Error(e.what(), kBadInput);
        }
        if (clear_fsd->parsed()) return ClearFsd(o);
        if (forget->parsed()) return Forget(o);
        return history->parsed() ? History(o) : Status(o);
    }
    return Serve(argc, argv, app, o, config_file);
}
