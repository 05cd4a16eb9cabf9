#include "engine/bench_host.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/log.h"
#include "common/seconds.h"
#include "engine/bench_device.h"
#include "engine/naming.h"
#include "engine/plugin.h"
#include "engine/store_access.h"
#include "model/record_json.h"
#include "store/store.h"
#include "store/store_retention.h"
#include "store/store_state_file.h"
#include "store/store_writer.h"

namespace jx3host {

namespace {
// Lines still queued for standard output when the host stops are written
// while the reader takes them, given up after this long without progress.
constexpr double kFinishIdle = 1.0;
// The first retention batch waits this long after polling begins.
constexpr double kRetentionFirst = 5.0;
}  // namespace

BenchHost::BenchHost(HostConfig config, const Plugin& plugin, JsonOut& out)
    : config_(std::move(config)),
      plugin_(plugin),
      out_(out),
      signals_(io_),
      store_timer_(io_),
      retention_timer_(io_),
      store_access_(std::make_unique<StoreAccess>(config_.db)) {
    // SIGINT and SIGTERM stop the host; SIGHUP reloads, SIGUSR1 asks for
    // the devices' state in the log. All come into the loop as events.
    for (const int signo : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) signals_.add(signo);
}

BenchHost::~BenchHost() {
    out_.Finish(0.0);  // lets go of the loop before it goes
    out_.on_error = nullptr;
    // The devices' code lives in the plug-in: they go while it is loaded.
    by_device_.clear();
    devices_.clear();
}

HistoryReader& BenchHost::History() { return store_access_->history(); }
OutboxAccess& BenchHost::Outbox() { return store_access_->outbox(); }

BenchHost::Device* BenchHost::Find(const ZRNVDevice& dev) {
    const auto it = by_device_.find(&dev);
    return it == by_device_.end() ? nullptr : it->second;
}

void BenchHost::CreateDevices(std::size_t count) {
    SetDefaultHostSink(this);
    struct Restore {
        ~Restore() { SetDefaultHostSink(nullptr); }
    } restore;
    for (std::size_t k = 0; k < count; ++k) {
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
        auto d = std::make_unique<Device>(*this, io_);
        d->dev.reset(raw);
        raw->host_sink_ = this;
        d->data_id = DataIdOf(config_.data_ids, config_.first_data_id, k);
        d->info.data_id = d->data_id;
        d->info.name =
            UpsNameOr(k < config_.ups_names.size() ? config_.ups_names[k] : "", d->data_id);
        raw->data_id_ = d->data_id;
        by_device_[raw] = d.get();
        devices_.push_back(std::move(d));
    }
    for (auto& d : devices_) {
        try {
            d->dev->InitSetting(config_.settings);
        } catch (const std::exception&) {
            throw;
        } catch (...) {
            throw PluginError("it threw something that is not a std::exception");
        }
    }
}

std::vector<UpsInfo> BenchHost::Upses() const {
    std::vector<UpsInfo> out;
    for (const auto& d : devices_) out.push_back(d->info);
    return out;
}

void BenchHost::Reconfigure(double interval, double round_timeout, const Json::Value& settings,
                            const jx3::LowLevels& low, double fsd_clear_after) {
    {
        // The scratch device is no device of this host: its calls of the
        // host's reader find nothing to fill.
        std::unique_ptr<ZRNSPDevice, DeviceDelete> scratch(plugin_.Create());
        if (!scratch) throw PluginError("the plug-in's provider created no device");
        scratch->host_sink_ = this;
        try {
            scratch->InitSetting(settings);
        } catch (const std::exception& e) {
            throw PluginError(std::string("the plug-in did not take the settings: ") + e.what());
        }
    }
    config_.interval = interval;
    config_.round_timeout = round_timeout;
    config_.settings = settings;
    config_.low = low;
    config_.fsd_clear_after = fsd_clear_after;
    // Every export shows the new low-battery levels and age limit at once.
    if (states_) {
        states_->Retune(StateConfigOf(), Clock::now());
        ScheduleStale();
    }
    for (auto& d : devices_) ReloadSignals(*d);
}

// --- the run ------------------------------------------------------------------

int BenchHost::Run(Store& store, const std::vector<std::string>& ports) {
    OpenStore(store);
    struct Release {
        BenchHost& host;
        ~Release() { host.CloseStore(); }
    } release{*this};
    out_.on_error = [this](int error) {
        JX3_LOG_ERROR("cannot write standard output: " << std::strerror(error)
                                                       << "; stopping (every record is stored)");
        status_ = 1;
        Stop(1);
    };
    out_.Attach(io_);
    struct Finish {
        JsonOut& out;
        ~Finish() { out.Finish(kFinishIdle); }
    } finish{out_};
    NameDevices(ports);
    if (!LoadAlarmStates()) return 1;
    if (!RestoreAll()) return status_;
    if (!LogRaisedAlarms()) return 1;

    WaitForSignal();
    OpenPorts();
    if (!stopping_) {
        AnnounceReady();
        ScheduleRetention(kRetentionFirst);
        PollLoop();
    }
    WriteHeldAtStop();
    Notify([](HostObserver& o) { o.OnStopping(); });
    ClosePorts();
    out_.Finish(kFinishIdle);
    return status_;
}

void BenchHost::NameDevices(const std::vector<std::string>& ports) {
    for (std::size_t k = 0; k < devices_.size() && k < ports.size(); ++k) {
        Device& d = *devices_[k];
        d.path = ports[k];
        d.name = "data id " + std::to_string(d.data_id) + " on " + d.path;
        d.info.port = d.path;
        d.rounds.SetPort(d.path, d.name);
    }
    states_ = std::make_unique<jx3state::UpsStates>(
        StateConfigOf(),
        [this](const UpsInfo& u, const UpsState& s) {
            Notify([&](HostObserver& o) { o.OnState(u, s); });
        },
        [this](const UpsInfo& u, const PowerEvent& ev) { TellPowerEvent(u, ev); });
    states_->SetUpses(Upses());
}

bool BenchHost::LoadAlarmStates() {
    try {
        for (auto& d : devices_)
            for (auto& [key, sig] : d->signals) sig.raised = store_->AlarmRaised(d->data_id, key);
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        return false;
    }
    return true;
}

// Each device's cached record, published as restored; false when that
// stopped the host.
bool BenchHost::RestoreAll() {
    for (auto& d : devices_) {
        Restore(*d);
        FlushLines();
        if (stopping_) return false;
    }
    return true;
}

// What is still raised after the restored records' checks: an operator
// restarting the host sees what it is already alarmed about.
bool BenchHost::LogRaisedAlarms() {
    try {
        for (auto& d : devices_)
            for (const AlarmRow& a : store_->RaisedAlarms(d->data_id))
                JX3_LOG_WARN("data id " << d->data_id
                                        << ": alarm still raised: " << AlarmSummary(a));
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        return false;
    }
    return true;
}

void BenchHost::OpenPorts() {
    for (auto& d : devices_) d->rounds.Open(true);
}

// The exports learn the devices, and the alarms still raised from before.
void BenchHost::AnnounceReady() {
    const std::vector<UpsInfo> upses = Upses();
    Notify([&](HostObserver& o) { o.OnReady(upses); });
    for (auto& d : devices_)
        for (const auto& [key, sig] : d->signals)
            if (sig.raised) {
                const ThresholdEvent event{key, sig.config.field->name, true, sig.config.below};
                Notify([&](HostObserver& o) { o.OnThreshold(d->info, event); });
            }
}

void BenchHost::ClosePorts() {
    for (auto& d : devices_) d->rounds.Close();
}

void BenchHost::Restore(Device& d) {
    std::optional<CachedRecord> cached;
    try {
        cached = store_->LoadCache(d.data_id);
    } catch (const DbError& e) {
        JX3_LOG_ERROR(e.what());
        Stop(1);
        return;
    }
    if (!cached) return;
    const std::string bytes(cached->record.begin(), cached->record.end());
    d.restoring = true;
    d.restored_record = cached->record;
    d.restored_saved_at = cached->saved_at;
    d.restored_annex = cached->annex;
    d.record_time.reset();
    int taken = 0;
    if (!PluginCall(d, "restoring its cached record",
                    [&] { taken = d.dev->LoadFromCache(bytes); })) {
        d.restoring = false;
        return;
    }
    TakePending(d);
    d.restoring = false;
    d.restored_record.clear();
    d.restored_annex.reset();
    if (taken != 0) {
        JX3_LOG("data id " << d.data_id << ": restored the cached record saved at "
                           << cached->saved_at);
    } else {
        JX3_LOG_WARN("data id " << d.data_id << ": the plug-in refused the cached record ("
                                << bytes.size() << " bytes, saved at " << cached->saved_at
                                << "); polling without it");
    }
}

// --- the loop -----------------------------------------------------------------

void BenchHost::WaitForSignal() {
    signals_.async_wait([this](const boost::system::error_code& ec, int signo) {
        if (ec) return;
        if (signo == SIGHUP) {
            if (reload_) {
                JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): reloading");
                reload_();
            } else {
                JX3_LOG("signal " << signo << " (" << strsignal(signo)
                                  << "): nothing to reload; polling on");
            }
        } else if (signo == SIGUSR1) {
            LogStatus();
        } else {
            JX3_LOG("signal " << signo << " (" << strsignal(signo) << "): stopping");
            Stop(status_);
            return;
        }
        if (!stopping_) WaitForSignal();
    });
}

void BenchHost::LogStatus() {
    for (const auto& d : devices_) {
        const PortRounds::State state = d->rounds.state();
        const char* port = state == PortRounds::State::Closed    ? "closed"
                           : state == PortRounds::State::InRound ? "open, in a round"
                                                                 : "open, between rounds";
        JX3_LOG(d->name << ": status: port " << port << ", " << d->rounds.round_no()
                        << " rounds started, " << d->published << " records published");
    }
    const StoreState& st = store_state_;
    JX3_LOG("database: status: " << (st.failing ? "writes failing (" + st.error + ")"
                                                : std::string("writes succeed"))
                                 << ", " << (writer_ ? writer_->held() : 0)
                                 << " records waiting in memory, " << st.failures
                                 << " failed writes and " << st.dropped
                                 << " records dropped since the start");
}

// The event loop. It only ever sleeps in the kernel's wait for the ports,
// sockets and timers; after each pass it commits what the pass wrote and
// prints the lines of it (FlushLines). While an answer trickles in, its
// port's read is not armed until the rest should be in (PortRounds), so a
// port costs one wake-up per answer rather than one per byte, and nothing
// else waits on the line's pace.
void BenchHost::PollLoop() {
    while (!stopping_ && !io_.stopped()) {
        if (io_.run_one() == 0) break;
        io_.poll();  // what else is ready shares the commit below
        FlushLines();
    }
    FlushLines();
    PrintHeldLines();
}

void BenchHost::Stop(int status) {
    if (stopping_) return;
    stopping_ = true;
    status_ = status;
    io_.stop();
}

// --- the exports' state -------------------------------------------------------

void BenchHost::PortChanged(Device& d, bool open) {
    Notify([&](HostObserver& o) { o.OnPortState(d.info, open); });
    if (!states_) return;
    states_->PortState(d.info, open, Clock::now());
    ScheduleStale();
}

jx3state::StateConfig BenchHost::StateConfigOf() const {
    jx3state::StateConfig c;
    c.interval = config_.interval;
    c.low = config_.low;
    c.fsd_clear_after = config_.fsd_clear_after;
    return c;
}

bool BenchHost::ForceShutdown(uint32_t data_id) {
    if (!states_ || !states_->ForceShutdown(data_id, Clock::now())) return false;
    ScheduleStale();  // when FSD may clear
    return true;
}

void BenchHost::ClearForcedShutdown(const std::string& ups) {
    if (!states_) return;
    bool found = false;
    for (const auto& d : devices_) {
        if (!ups.empty() && d->info.name != ups) continue;
        found = true;
        using C = jx3state::UpsStates::Cleared;
        if (states_->ClearForcedShutdown(d->data_id, Clock::now()) == C::NotSet)
            JX3_LOG_INFO(d->info.name << ": no forced shutdown to clear");
    }
    if (!found)
        JX3_LOG_WARN("forced shutdown clear asked for " << ups
                                                        << ", which this host does not poll");
    ScheduleStale();
}

// The one place that logs the power events, each once, with the UPS's name.
void BenchHost::TellPowerEvent(const UpsInfo& u, PowerEvent ev) {
    ev.at = std::time(nullptr);
    // "jx3-1: communication lost: port failed", "jx3-1: forced shutdown
    // cleared after 60 s on line".
    const char* sep = ev.kind == PowerEventKind::CommLost ? ": " : " ";
    const std::string line =
        u.name + ": " + PowerEventName(ev.kind) + (ev.detail.empty() ? "" : sep + ev.detail);
    if (ev.warning)
        JX3_LOG_WARN(line);
    else
        JX3_LOG_INFO(line);
    Notify([&](HostObserver& o) { o.OnPowerEvent(u, ev); });
}

const UpsState* BenchHost::State(uint32_t data_id) const {
    return states_ ? states_->Find(data_id) : nullptr;
}

}  // namespace jx3host
