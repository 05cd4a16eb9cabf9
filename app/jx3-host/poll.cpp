#include "app/jx3-host/poll.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "app/jx3-host/commands/clear_fsd_cmd.h"
#include "app/jx3-host/exports.h"
#include "common/json_out.h"
#include "common/log.h"
#include "engine/builtin_sim.h"
#include "engine/charge_low.h"
#include "engine/naming.h"
#include "engine/plugin.h"
#include "store/store.h"

namespace jx3app {

namespace {

std::string ProgramDir() {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return ".";
    std::string path(buf, static_cast<std::size_t>(n));
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The plug-in: --plugin, else the one beside the program (a build tree),
// else the installed one.
std::string PluginPath(const Options& o) {
    if (!o.plugin.empty()) return o.plugin;
    const std::string beside = ProgramDir() + "/jx3_50m.so";
    if (::access(beside.c_str(), F_OK) == 0) return beside;
    return ProgramDir() + "/" JX3_PLUGIN_RELDIR "/jx3_50m.so";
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

void CheckExports(CheckAt at, Options& o, Checked& c, const std::vector<std::string>& names) {
    for (const ExportModule& m : ExportModules())
        if (m.check != nullptr && m.check_at == at) m.check(o, c, names);
}

// The devices' data ids, round timing, store and retention.
void TakeHostConfig(const Options& o, Checked& c) {
    c.count = o.ports.empty() ? 1 : o.ports.size();
    if (o.data_ids.empty() && static_cast<uint64_t>(o.data_id) + c.count - 1 > UINT32_MAX)
        throw BadInput("--data-id " + std::to_string(o.data_id) + " leaves no data id for device " +
                       std::to_string(c.count));
    c.config.first_data_id = o.data_id;
    c.config.data_ids = o.data_ids;
    c.config.ups_names = o.names;
    c.config.ups_idents = o.idents;
    c.config.self_tests = o.self_tests;
    c.config.settings = c.settings;
    c.config.interval = o.interval;
    c.config.round_timeout = o.round_timeout ? *o.round_timeout : o.interval;
    c.config.answer_quiet = o.answer_quiet;
    c.config.rounds = o.rounds;
    c.config.fsd_clear_after = o.fsd_clear_after;
    c.config.allow_commands = o.allow_commands;
    c.config.store_queue = static_cast<std::size_t>(o.store_queue);
    c.config.retention = o.retention;
    c.config.db = o.db;
    c.config.retention.max_bytes = static_cast<int64_t>(o.db_max_mb) * 1024 * 1024;
}

// Each UPS's name: the configuration's or the settings', else the default.
std::vector<std::string> UpsNames(Checked& c) {
    std::vector<uint32_t> ids;
    for (std::size_t k = 0; k < c.count; ++k)
        ids.push_back(jx3engine::DataIdOf(c.config.data_ids, c.config.first_data_id, k));
    c.config.ups_names = jx3engine::ReadUpsNames(c.settings, ids, c.config.ups_names);
    std::vector<std::string> names;
    for (std::size_t k = 0; k < c.count; ++k)
        names.push_back(jx3engine::UpsNameOr(c.config.ups_names[k], ids[k]));
    return names;
}

// A configuration file that names no UPS is a mistake, never a wish for
// the simulator: the simulator is always on line, so the UPS clients would
// never be told of an outage. Last: the file's own problems come first,
// each at its place.
void RequirePorts(const Options& o) {
    if (!o.ports.empty() || o.config_path.empty()) return;
    throw ConfigProblem(o.config_path, 0, 0, jx3app::kNoPortsText);
}

// Every check of the configuration, in order: the start, a reload and
// --check-config run this one list, so none of them takes what another
// refuses. What is left to the start is what only trying tells: binding the
// listeners, opening the database and the ports.
using CheckStep = void (*)(Options& o, Checked& c);
constexpr CheckStep kChecks[] = {
    [](Options& o, Checked&) { CheckPortsDiffer(o.ports); },
    [](Options& o, Checked& c) {
        c.settings = SettingsOf(o);
        c.config.low = jx3engine::LowLevelsOf(c.settings);
    },
    [](Options& o, Checked& c) { CheckExports(CheckAt::Settings, o, c, {}); },
    [](Options& o, Checked& c) { TakeHostConfig(o, c); },
    [](Options& o, Checked& c) { CheckExports(CheckAt::Names, o, c, UpsNames(c)); },
    [](Options& o, Checked&) { RequirePorts(o); },
};

}  // namespace

Checked Check(Options& o) {
    Checked c;
    for (const CheckStep step : kChecks) step(o, c);
    return c;
}

std::string CreateDevices(const Options& o, const Checked& checked, jx3engine::Host& host) {
    try {
        host.CreateDevices(checked.count);
    } catch (const jx3engine::PluginError& e) {
        return e.what();
    } catch (const std::exception& e) {
        return PluginRefused(o, e);
    }
    return "";
}

namespace {

void Reload(jx3engine::Host& host, const Options& running, const Reread& reread);

// Standard output carries only JSON lines: they keep the original
// descriptor, returned in `json_fd`. The plug-in's diagnostic lines on
// std::cout ("rvSize is 0" every round) go nowhere, or with --plugin-output
// to standard error with the host's log. 0, or the exit status.
int SetUpOutput(const Options& o, int* json_fd) {
    *json_fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    const int plugin_fd = o.plugin_output ? -1 : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (!o.plugin_output && plugin_fd < 0)
        return Error(std::string("cannot open /dev/null: ") + std::strerror(errno), 1);
    const int plugin_target = o.plugin_output ? STDERR_FILENO : plugin_fd;
    if (*json_fd < 0 || ::dup2(plugin_target, STDOUT_FILENO) < 0)
        return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
    if (plugin_fd >= 0) ::close(plugin_fd);
    // Dropped lines cost no write at all: the stream has nowhere to put
    // them (what the plug-in prints another way still goes to /dev/null).
    if (!o.plugin_output) std::cout.rdbuf(nullptr);
    // A service whose standard output is the journal would put every
    // record there (1.5 kB each, every interval); the database has them.
    if (jx3common::IsJournalStream(*json_fd)) {
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0 || ::dup3(null_fd, *json_fd, O_CLOEXEC) < 0)
            return Error(std::string("cannot set up standard output: ") + std::strerror(errno), 1);
        ::close(null_fd);
        JX3_LOG(
            "standard output is the journal: no JSON lines are written there (the records "
            "are in the database: jx3-host history)");
    }
    return 0;
}

// The exports started at one point of the start, registered with the host
// in that order; destroyed in the reverse one, before the host.
class StartedExports {
  public:
    StartedExports() = default;
    StartedExports(const StartedExports&) = delete;
    StartedExports& operator=(const StartedExports&) = delete;
    ~StartedExports() {
        while (!started_.empty()) started_.pop_back();
    }

    // 0, or the exit status of the first that could not start.
    int Start(StartAt at, const ExportStart& s, jx3engine::Host& host) {
        for (const ExportModule& m : ExportModules()) {
            if (m.start_at != at) continue;
            std::unique_ptr<jx3engine::HostObserver> observer;
            try {
                observer = m.start(s);
            } catch (const std::exception& e) {
                return Error(e.what(), kBadInput);
            }
            if (!observer) continue;
            host.AddObserver(observer.get());
            started_.push_back({&m, std::move(observer)});
        }
        return 0;
    }

    void Reloading() {
        for (auto& [m, observer] : started_)
            if (m->reloading != nullptr) m->reloading(*observer);
    }
    void Reloaded() {
        for (auto& [m, observer] : started_)
            if (m->reloaded != nullptr) m->reloaded(*observer);
    }

  private:
    std::vector<std::pair<const ExportModule*, std::unique_ptr<jx3engine::HostObserver>>> started_;
};

// "--port builtin" (or "path": "builtin"), or no port and no configuration
// file (the check refuses a file without ports): the built-in simulator,
// one per such port, each port replaced by its simulator's. 0, or the exit
// status.
int StartBuiltinSims(std::vector<std::string>& ports,
                     std::vector<std::unique_ptr<jx3engine::BuiltinSim>>& sims) {
    const bool none_given = ports.empty();
    if (none_given) ports.push_back(kBuiltinPort);
    for (std::string& port : ports) {
        if (port != kBuiltinPort) continue;
        try {
            sims.push_back(std::make_unique<jx3engine::BuiltinSim>());
        } catch (const std::exception& e) {
            return Error(std::string("cannot start the built-in simulator: ") + e.what(), 1);
        }
        port = sims.back()->path();
        JX3_LOG((none_given ? "no --port and no configuration file: " : "port builtin: ")
                << "polling the built-in UPS simulator on " << port);
    }
    return 0;
}

// From the devices made to the end of polling.
int Run(Options& o, const Reread& reread, const Checked& checked, jx3engine::Host& host) {
    const ExportStart s{o, checked, host};
    StartedExports before_store;
    if (const int status = before_store.Start(StartAt::BeforeStore, s, host)) return status;

    std::unique_ptr<jx3store::Store> store;
    try {
        store = std::make_unique<jx3store::Store>(o.db, checked.config.low);
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    StartedExports after_store;
    if (const int status = after_store.Start(StartAt::AfterStore, s, host)) return status;

    std::vector<std::unique_ptr<jx3engine::BuiltinSim>> sims;
    if (const int status = StartBuiltinSims(o.ports, sims)) return status;
    StartedExports polling;
    if (const int status = polling.Start(StartAt::Polling, s, host)) return status;
    // A request to clear FSD left for a host that has stopped is not this
    // one's: FSD starts clear.
    if (!jx3app::TakeClearFsdRequest(o.db).empty())
        JX3_LOG("dropped a forced shutdown clear left from before the start ("
                << jx3app::ClearFsdRequestPath(o.db) << ")");
    host.SetReloadHandler([&] {
        // Taken whatever the configuration: a file that cannot be read
        // must not keep the site down.
        for (const std::string& ups : jx3app::TakeClearFsdRequest(o.db))
            host.ClearForcedShutdown(ups);
        polling.Reloading();
        Reload(host, o, reread);
        // The listeners' certificates are read again whatever the file
        // says: a renewal replaces them in place.
        before_store.Reloaded();
        polling.Reloaded();
    });
    JX3_LOG("polling " << checked.count << (checked.count == 1 ? " device" : " devices")
                       << " every " << o.interval << " s, database " << o.db);
    const int status = host.Run(*store, o.ports);
    JX3_LOG("stopped" << (status == 0 ? "" : " with errors"));
    return status;
}

// The options and ports that changed from `running` to `fresh` and that only
// a restart takes, ", " between them; "" none.
std::string TakenAtRestart(const Options& running, const Options& fresh) {
    static const char* const kLive[] = {"interval", "round-timeout", "settings", "fsd-clear-after"};
    std::string later;
    for (const auto& [name, values] : fresh.given) {
        if (std::find(std::begin(kLive), std::end(kLive), name) != std::end(kLive)) continue;
        const auto was = running.given.find(name);
        if (was == running.given.end() || was->second != values)
            later += (later.empty() ? "" : ", ") + name;
    }
    if (fresh.ports_json != running.ports_json)
        later += (later.empty() ? "" : ", ") + std::string("ports");
    return later;
}

// SIGHUP: the file and the command line again. What the running host can
// take without losing data (interval, round timeout, settings) it takes; the
// rest is named as needing a restart. A bad file changes nothing.
void Reload(jx3engine::Host& host, const Options& running, const Reread& reread) {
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
            host.Reconfigure(c.config.interval, c.config.round_timeout, c.settings, c.config.low,
                             c.config.fsd_clear_after);
        } catch (const jx3engine::PluginError& e) {
            // Its text says the plug-in did not take them; the place is ours.
            throw BadInput((fresh.settings_place.empty() ? "" : fresh.settings_place + ": ") +
                           e.what());
        }
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("reload failed, the configuration in use is kept: " << Placed(fresh, e));
        return;
    }
    const std::string later = TakenAtRestart(running, fresh);
    JX3_LOG("reloaded " << (fresh.config_path.empty() ? "the options" : fresh.config_path)
                        << ": interval, round timeout, fsd-clear-after and settings applied"
                        << (later.empty()
                                ? ""
                                : "; changed, taking effect at the next restart: " + later));
}

}  // namespace

int Poll(Options o, const Reread& reread) {
    Checked checked;
    try {
        checked = Check(o);
    } catch (const std::exception& e) {
        return Error(Placed(o, e), kBadInput);
    }
    int json_fd = -1;
    if (const int status = SetUpOutput(o, &json_fd)) return status;
    jx3common::JsonOut out(json_fd);

    std::unique_ptr<jx3engine::Plugin> plugin;
    try {
        plugin = std::make_unique<jx3engine::Plugin>(PluginPath(o));
    } catch (const std::exception& e) {
        return Error(e.what(), kBadInput);
    }

    jx3engine::Host host(checked.config, *plugin, out);
    const std::string problem = CreateDevices(o, checked, host);
    if (!problem.empty()) return Error(problem, kBadInput);
    return Run(o, reread, checked, host);
}

int CheckConfig(Options o) {
    if (o.config_path.empty())
        return Error("no configuration file: " JX3_DEFAULT_CONFIG
                     " does not exist (another one: --config FILE)",
                     kBadInput);
    Checked checked;
    try {
        checked = Check(o);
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
        // The devices the start would make, with what it would hand them.
        jx3engine::Plugin plugin(PluginPath(o));
        jx3common::JsonOut out(-1);  // nothing is published
        jx3engine::Host host(checked.config, plugin, out);
        problem = CreateDevices(o, checked, host);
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

}  // namespace jx3app
