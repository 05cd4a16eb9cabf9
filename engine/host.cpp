#include "engine/host.h"

#include <csignal>
#include <cstring>
#include <memory>
#include <optional>

#include "common/log.h"
#include "common/time_text.h"
#include "engine/naming.h"
#include "engine/plugin.h"
#include "engine/serial_line.h"
#include "engine/store_access.h"
#include "model/record_json.h"
#include "store/store.h"
#include "store/store_check.h"
#include "store/store_writer.h"

namespace jx3engine {

namespace {
// Lines still queued for standard output when the host stops are written
// while the reader takes them, given up after this long without progress.
constexpr double kFinishIdle = 1.0;
// The first retention batch waits this long after polling begins.
constexpr double kRetentionFirst = 5.0;
}  // namespace

Host::Host(HostConfig config, const Plugin& plugin, jx3common::JsonOut& out)
    : config_(std::move(config)),
      plugin_(plugin),
      out_(out),
      signals_(io_),
      stopper_(io_),
      publisher_(io_, stopper_, out_),
      store_(io_, stopper_, *this),
      events_(store_),
      services_(config_, devices_, store_, publisher_, stopper_, events_),
      self_tests_(SelfTestBook::Hooks{
          [this](uint32_t id) { return publisher_.State(id); },
          [this](uint32_t id) {
              const Device* d = devices_.ByDataId(id);
              return d != nullptr && d->commands().ShutdownPending(d->status_bits());
          },
          [this](uint32_t id) {
              const Device* d = devices_.ByDataId(id);
              return d != nullptr && d->commands().TestPending();
          },
          [this](const CommandRequest& r) { return Submit(r, nullptr, true); },
          [this](const UpsInfo& u, const SelfTestStatus& s) {
              publisher_.Notify([&](HostObserver& o) { o.OnSelfTest(u, s); });
          }}),
      self_test_timer_(io_),
      store_access_(std::make_unique<StoreAccess>(config_.db, store_.writable())) {
    // SIGINT and SIGTERM stop the host; SIGHUP reloads, SIGUSR1 asks for
    // the devices' state in the log. All come into the loop as events.
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) signals_.add(signo);
    // First: the events are queued for the database before any export
    // hears of them.
    publisher_.AddObserver(&events_);
    publisher_.AddObserver(&self_test_watch_);
}

HistoryReader& Host::History() {
    return store_access_->history();
}
OutboxAccess& Host::Outbox() {
    return store_access_->outbox();
}

Host::~Host() {
    out_.Finish(0.0);  // lets go of the loop before it goes
    out_.on_error = nullptr;
    // The devices' code lives in the plug-in: they go while it is loaded.
    devices_.Clear();
}

void Host::CreateDevices(std::size_t count) {
    SetDefaultHostSink(&services_);
    struct Restore {
        ~Restore() { SetDefaultHostSink(nullptr); }
    } restore;
    DeviceEvents& events = *this;
    for (std::size_t k = 0; k < count; ++k) {
        PluggedDevice dev = NewPluginDevice();
        const uint32_t data_id = DataIdOf(config_.data_ids, config_.first_data_id, k);
        dev->host_sink_ = &services_;
        dev->data_id_ = data_id;
        devices_.Add(std::make_unique<Device>(
            io_, std::make_unique<TtyLine>(io_), events, stopper_, std::move(dev), data_id,
            UpsNameOr(k < config_.ups_names.size() ? config_.ups_names[k] : "", data_id),
            k < config_.ups_idents.size() ? config_.ups_idents[k] : UpsIdent{}));
    }
    for (const auto& d : devices_.all()) {
        try {
            d->plugin_device().InitSetting(config_.settings);
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            throw PluginError("it threw something that is not a std::exception");
        }
    }
}

PluggedDevice Host::NewPluginDevice() const {
    ZRNSPDevice* raw = nullptr;
    try {
        raw = plugin_.Create();
    } catch (const std::exception& e) {
        throw PluginError(std::string("the plug-in's provider failed to create a device: ") +
                          e.what());
    } catch (...) {
        throw PluginError(
            "the plug-in's provider failed to create a device: it threw something that is "
            "not a std::exception");
    }
    if (raw == nullptr) throw PluginError("the plug-in's provider created no device");
    return PluggedDevice(raw);
}

void Host::Reconfigure(double interval, double round_timeout, const Json::Value& settings,
                       const jx3model::LowLevels& low, double fsd_clear_after) {
    TrySettings(settings);
    config_.interval = interval;
    config_.round_timeout = round_timeout;
    config_.settings = settings;
    config_.low = low;
    config_.fsd_clear_after = fsd_clear_after;
    publisher_.Retune(StateConfigOf());
    for (const auto& d : devices_.all()) {
        const uint32_t data_id = d->data_id();
        d->ReloadSignals(config_.settings, [&](const std::string& key) -> std::optional<bool> {
            try {
                return store_.Read([&](jx3store::Store& s) -> std::optional<bool> {
                    if (!s.connected()) return std::nullopt;
                    return s.AlarmRaised(data_id, key);
                });
            } catch (const std::exception& e) {
                // Taken as cleared: the next reading over the threshold
                // raises it again.
                StoreLink::ReadFailed(e);
                return std::nullopt;
            }
        });
    }
}

// The scratch device is no device of this host: its calls of the host's
// reader find nothing to fill.
void Host::TrySettings(const Json::Value& settings) {
    PluggedDevice scratch(plugin_.Create());
    if (!scratch) throw PluginError("the plug-in's provider created no device");
    scratch->host_sink_ = &services_;
    try {
        scratch->InitSetting(settings);
    } catch (const std::exception& e) {
        throw PluginError(std::string("the plug-in did not take the settings: ") + e.what());
    }
}

// --- the run ------------------------------------------------------------------

int Host::Run(jx3store::Store& store, const std::vector<std::string>& ports) {
    store_.Open(store, config_.store_queue, config_.retention, config_.low);
    struct Release {
        StoreLink& store;
        ~Release() { store.Close(); }
    } release{store_};
    out_.on_error = [this](int error) {
        JX3_LOG_ERROR("cannot write standard output: " << std::strerror(error)
                                                       << "; stopping (every record is stored)");
        stopper_.Fail();
        stopper_.Stop(1);
    };
    out_.Attach(io_);
    struct Finish {
        jx3common::JsonOut& out;
        ~Finish() { out.Finish(kFinishIdle); }
    } finish{out_};
    NameDevices(ports);
    if (!LoadAlarmStates()) return 1;
    if (!RestoreAll()) return stopper_.status();
    if (!LogRaisedAlarms()) return 1;

    WaitForSignal();
    for (const auto& d : devices_.all()) d->rounds().Open(true);
    if (!stopper_.stopping()) {
        AnnounceReady();
        store_.ScheduleRetention(kRetentionFirst);
        PollLoop();
    }
    if (!store_.WriteAtStop()) stopper_.Fail();
    self_test_timer_.cancel();
    publisher_.Notify([](HostObserver& o) { o.OnStopping(); });
    for (const auto& d : devices_.all()) d->rounds().Close();
    out_.Finish(kFinishIdle);
    return stopper_.status();
}

void Host::NameDevices(const std::vector<std::string>& ports) {
    for (std::size_t k = 0; k < devices_.count() && k < ports.size(); ++k)
        devices_[k].SetPort(ports[k]);
    publisher_.StartStates(StateConfigOf(), Upses());
    self_tests_.Start(Upses(), config_.self_tests,
                      config_.db.empty() ? std::string() : SelfTestFilePath(config_.db),
                      std::time(nullptr));
}

namespace {
// A read at the start that a damaged file cannot answer: said, and the
// host polls on without what it would have read (the integrity check finds
// the damage too, and the writes wait). Any other failure of the database
// stops the start, as it did.
bool ReadOfDamage(const jx3common::DbError& e, const char* without) {
    if (!jx3store::IsDamage(e.code())) return false;
    JX3_LOG_ERROR(e.what() << "; polling goes on without " << without);
    return true;
}
}  // namespace

bool Host::LoadAlarmStates() {
    try {
        for (const auto& d : devices_.all()) {
            const uint32_t data_id = d->data_id();
            d->LoadAlarmStates([&](const std::string& key) {
                return store_.Read([&](jx3store::Store& s) { return s.AlarmRaised(data_id, key); });
            });
        }
    } catch (const jx3common::DbError& e) {
        if (ReadOfDamage(e, "the alarm states it holds")) return true;
        JX3_LOG_ERROR(e.what());
        return false;
    }
    return true;
}

// Each device's cached record, published as restored; false when that
// stopped the host.
bool Host::RestoreAll() {
    for (const auto& d : devices_.all()) {
        Restore(*d);
        FlushLines();
        if (stopper_.stopping()) return false;
    }
    return true;
}

void Host::Restore(Device& d) {
    std::optional<jx3store::CachedRecord> cached;
    try {
        cached = store_.Read([&](jx3store::Store& s) { return s.LoadCache(d.data_id()); });
    } catch (const jx3common::DbError& e) {
        if (ReadOfDamage(e, "the cached record")) return;
        JX3_LOG_ERROR(e.what());
        stopper_.Stop(1);
        return;
    }
    if (!cached) return;
    const std::string bytes(cached->record.begin(), cached->record.end());
    d.BeginRestore(*cached);
    int taken = 0;
    if (!d.Call("restoring its cached record",
                [&] { taken = d.plugin_device().LoadFromCache(bytes); })) {
        d.EndRestore();
        return;
    }
    services_.TakePending(d);
    d.EndRestore();
    if (taken != 0) {
        JX3_LOG(UpsLabel(d.info().name, d.data_id())
                << ": restored the cached record saved at " << cached->saved_at);
    } else {
        JX3_LOG_WARN(UpsLabel(d.info().name, d.data_id())
                     << ": the plug-in refused the cached record (" << bytes.size()
                     << " bytes, saved at " << cached->saved_at << "); polling without it");
    }
}

// What is still raised after the restored records' checks: an operator
// restarting the host sees what it is already alarmed about.
bool Host::LogRaisedAlarms() {
    try {
        for (const auto& d : devices_.all())
            for (const jx3model::AlarmRow& a :
                 store_.Read([&](jx3store::Store& s) { return s.RaisedAlarms(d->data_id()); }))
                JX3_LOG_WARN(UpsLabel(d->info().name, d->data_id())
                             << ": alarm still raised: " << jx3model::AlarmSummary(a));
    } catch (const jx3common::DbError& e) {
        if (ReadOfDamage(e, "the list of alarms still raised")) return true;
        JX3_LOG_ERROR(e.what());
        return false;
    }
    return true;
}

// The exports learn the devices, and the alarms still raised from before.
void Host::AnnounceReady() {
    const std::vector<UpsInfo> upses = Upses();
    publisher_.Notify([&](HostObserver& o) { o.OnReady(upses); });
    for (const auto& d : devices_.all())
        for (const ThresholdEvent& event : d->RaisedAlarmEvents())
            publisher_.Notify([&](HostObserver& o) { o.OnThreshold(d->info(), event); });
    for (const auto& d : devices_.all()) {
        const SelfTestStatus s = *self_tests_.Status(d->data_id());
        publisher_.Notify([&](HostObserver& o) { o.OnSelfTest(d->info(), s); });
    }
    // Without a schedule there is nothing to look at.
    if (self_tests_.scheduled()) ArmSelfTestTimer(self_tests_.Tick(std::time(nullptr)));
}

void Host::ArmSelfTestTimer(std::time_t next) {
    const std::time_t now = std::time(nullptr);
    self_test_timer_.expires_after(std::chrono::seconds(std::max<std::time_t>(next - now, 1)));
    self_test_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopper_.stopping()) return;
        ArmSelfTestTimer(self_tests_.Tick(std::time(nullptr)));
    });
}

// --- the loop -----------------------------------------------------------------

void Host::WaitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (signo == SIGHUP) {
            if (reload_) {
                JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): reloading");
                jx3common::RereadLocalZone();  // the zone may have changed too
                reload_();
            } else {
                JX3_LOG("signal " << signo << " (" << strsignal(signo)
                                  << "): nothing to reload; polling on");
            }
        } else if (signo == SIGUSR1) {
            LogStatus();
        } else {
            JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): stopping");
            stopper_.Stop(stopper_.status());
            return;
        }
        if (!stopper_.stopping()) WaitForSignal();
    });
}

void Host::LogStatus() {
    for (const auto& d : devices_.all()) {
        const PortRounds::State state = d->rounds().state();
        const char* port = state == PortRounds::State::Closed    ? "closed"
                           : state == PortRounds::State::InRound ? "open, in a round"
                                                                 : "open, between rounds";
        const std::optional<SelfTestStatus> test = SelfTest(d->data_id());
        JX3_LOG(d->name() << ": status: port " << port << ", " << d->rounds().round_no()
                          << " rounds started, " << d->published()
                          << " records published, self-test " << SelfTestResultText(test->result));
    }
    const jx3store::StoreState st = store_.state();
    JX3_LOG("database: status: " << (st.damaged    ? "damaged, not written (" + st.check + ")"
                                     : st.checking ? std::string("writes wait for the check")
                                     : st.failing  ? "writes failing (" + st.error + ")"
                                                   : std::string("writes succeed"))
                                 << ", " << store_.held() << " records waiting in memory, "
                                 << st.failures << " failed writes and " << st.dropped
                                 << " records dropped since the start");
}

// The event loop. It only ever sleeps in the kernel's wait for the ports,
// sockets and timers; after each pass it commits what the pass wrote and
// prints the lines of it (FlushLines). While an answer trickles in, its
// port's read is not armed until the rest should be in (PortRounds), so a
// port costs one wake-up per answer rather than one per byte, and nothing
// else waits on the line's pace.
void Host::PollLoop() {
    while (!stopper_.stopping() && !io_.stopped()) {
        if (io_.run_one() == 0) break;
        // What else is ready shares the commit below. A pass that left
        // nothing to commit or print does not look again: a look is one
        // more call of the kernel's wait, and most passes are a timer's.
        if (publisher_.pending() || (store_.open() && !store_.writer().empty())) io_.poll();
        FlushLines();
    }
    // The batches still out on the store's thread are waited for, and
    // their records shown, before the last write.
    do {
        store_.Drain();
        FlushLines();
    } while (store_.busy());
    publisher_.PrintHeldLines(devices_);
}

// Hands what the plug-in's calls queued since the last time to the store's
// thread, then publishes the records whose rows are written and prints
// their lines, in the order they came: the rest wait for their batch.
// A write that fails stops nothing: the rows stay held (StoreWriter) and
// the records go to the exports without a row (seq 0); once written they
// are handed over again (OnStoredLate).
void Host::FlushLines() {
    std::vector<jx3store::HeldHistory> written;
    const bool attempted = store_.Write(&written);
    std::map<uint64_t, int64_t> seq_of;
    publisher_.AnnounceStoredLate(written, devices_, config_.low, &seq_of);
    const uint64_t settled = store_.settled();
    publisher_.PublishPass(seq_of, settled);
    store_.Settle(attempted);
    publisher_.Notify([](HostObserver& o) { o.OnLoopPass(); });
    publisher_.PrintLines(settled);
}

// --- what the parts tell ----------------------------------------------------------

RoundTiming Host::Timing() const {
    RoundTiming t;
    t.interval = config_.interval;
    t.round_timeout = config_.round_timeout;
    t.answer_quiet = config_.answer_quiet;
    return t;
}

void Host::RoundStarted(const Device& d) {
    publisher_.Notify([&](HostObserver& o) { o.OnRoundStarted(d.info()); });
}

void Host::RoundEnded(const Device& d, RoundEnd how) {
    publisher_.Notify([&](HostObserver& o) { o.OnRoundEnded(d.info(), how); });
}

void Host::StoreStateChanged(const jx3store::StoreState& state) {
    publisher_.Notify([&](HostObserver& o) { o.OnStoreState(state); });
}

// --- commands ---------------------------------------------------------------------

namespace {
std::string Asker(const CommandRequest& r) {
    // What clients sent is quoted as printable text: a log line stays one line.
    return "\"" + Printable(r.command) + (r.value.empty() ? "" : " " + Printable(r.value)) +
           "\" from " + (r.who.empty() ? "(no user)" : Printable(r.who)) + " at " +
           Printable(r.where);
}
}  // namespace

CommandSubmitted Host::SubmitCommand(const CommandRequest& request, CommandDone done) {
    return Submit(request, std::move(done), false);
}

CommandSubmitted Host::Submit(const CommandRequest& request, CommandDone done, bool own) {
    Device* d = devices_.ByDataId(request.data_id);
    if (d == nullptr) {
        CommandSubmitted r;
        r.error = CommandError::UnknownUps;
        r.why = "no UPS of data id " + std::to_string(request.data_id) + " is polled";
        JX3_LOG_WARN("command " << Asker(request) << " refused: " << r.why);
        return r;
    }
    const UpsState* state = publisher_.State(request.data_id);
    CommandQueue::Context context;
    context.allowed = config_.allow_commands || own;
    context.fresh = state != nullptr && state->fresh && !stopper_.stopping();
    context.bits = d->status_bits();
    CommandSubmitted r =
        d->commands().Submit(last_command_id_ + 1, request, std::move(done), context);
    if (r.error != CommandError::None) {
        JX3_LOG_WARN(d->name() << ": command " << Asker(request) << " refused: " << r.why);
        events_.CommandRefused(d->info(), request, r.why);
        return r;
    }
    ++last_command_id_;
    JX3_LOG(d->name() << ": command " << r.id << " " << Asker(request) << " queued");
    events_.CommandQueued(d->info(), r.id, request);
    d->rounds().CommandQueued();
    return r;
}

void Host::CommandOutcome(const Device& d, const CommandEvent& e, const CommandDone& done) {
    const std::string line =
        d.name() + ": command " + std::to_string(e.id) + " " + Asker(e.request) +
        (e.bytes.empty() ? "" : " (\"" + Printable(e.bytes) + "\")") + ": " +
        CommandOutcomeName(e.outcome) + (e.detail.empty() ? "" : ", " + e.detail);
    if (e.outcome == CommandOutcome::Taken || e.outcome == CommandOutcome::Confirmed) {
        JX3_LOG(line);
    } else {
        JX3_LOG_WARN(line);
    }
    if (done) done(e);
    publisher_.Notify([&](HostObserver& o) { o.OnCommandEvent(d.info(), e); });
    self_tests_.OnCommand(d.info(), e);
}

std::optional<CommandDelays> Host::Delays(uint32_t data_id) const {
    const Device* d = devices_.ByDataId(data_id);
    if (d == nullptr) return std::nullopt;
    return d->commands().delays();
}

std::optional<SelfTestStatus> Host::SelfTest(uint32_t data_id) const {
    if (devices_.ByDataId(data_id) == nullptr) return std::nullopt;
    // Before the run has read what was kept: no test known yet.
    const std::optional<SelfTestStatus> s = self_tests_.Status(data_id);
    return s ? *s : SelfTestStatus{};
}

CommandError Host::SetDelay(uint32_t data_id, const std::string& var, const std::string& value,
                            const std::string& who, const std::string& where) {
    Device* d = devices_.ByDataId(data_id);
    const std::string asked = Printable(var) + " = \"" + Printable(value) + "\" from " +
                              (who.empty() ? "(no user)" : Printable(who)) + " at " +
                              Printable(where);
    if (d == nullptr) {
        JX3_LOG_WARN("setting " << asked << " refused: no UPS of data id " << data_id);
        return CommandError::UnknownUps;
    }
    std::string why;
    CommandDelays delays = d->commands().delays();
    CommandError e = ParseDelay(var, value, &delays, &why);
    if (e == CommandError::None && !config_.allow_commands) {
        e = CommandError::Disabled;
        why = "commands are not enabled (allow-commands)";
    }
    if (e != CommandError::None) {
        JX3_LOG_WARN(d->name() << ": setting " << asked << " refused: " << why);
        return e;
    }
    d->commands().delays() = delays;
    JX3_LOG(d->name() << ": " << asked << " set");
    return CommandError::None;
}

StateConfig Host::StateConfigOf() const {
    StateConfig c;
    c.interval = config_.interval;
    c.low = config_.low;
    c.fsd_clear_after = config_.fsd_clear_after;
    return c;
}

}  // namespace jx3engine
