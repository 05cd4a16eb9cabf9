#include "exports/snmp/snmp_export.h"

#include <algorithm>
#include <ctime>
#include <random>

#include "common/log.h"

namespace jx3snmp {

namespace {

// How often freshness is looked at without an event: a UPS that stops
// answering is shown so within this much of its third missed interval.
constexpr std::chrono::seconds kTick{1};
// A view is built again at most this old, for upsSecondsOnBattery.
constexpr std::chrono::seconds kViewAge{1};

// Picks a log name by the last number of an OID below UpsObject({6, 3}). The empty test guards
// back(), and a value outside the switch gets the plain name.
const char* AlarmName(const Oid& descr) {
    if (descr.empty() || !OidStartsWith(descr, UpsObject({6, 3}))) return "alarm";
    switch (static_cast<WellKnownAlarm>(descr.back())) {
        case WellKnownAlarm::BatteryBad:
            return "upsAlarmBatteryBad";
        case WellKnownAlarm::OnBattery:
            return "upsAlarmOnBattery";
        case WellKnownAlarm::LowBattery:
            return "upsAlarmLowBattery";
        case WellKnownAlarm::DepletedBattery:
            return "upsAlarmDepletedBattery";
        case WellKnownAlarm::TempBad:
            return "upsAlarmTempBad";
        case WellKnownAlarm::InputBad:
            return "upsAlarmInputBad";
        case WellKnownAlarm::OutputBad:
            return "upsAlarmOutputBad";
        case WellKnownAlarm::OutputOverload:
            return "upsAlarmOutputOverload";
        case WellKnownAlarm::GeneralFault:
            return "upsAlarmGeneralFault";
        case WellKnownAlarm::CommunicationsLost:
            return "upsAlarmCommunicationsLost";
    }
    return "alarm";
}

}  // namespace

SnmpExport::SnmpExport(boost::asio::io_context& io, ExportConfig config)
    : io_(io), config_(std::move(config)), tick_(io), started_(Clock::now()) {}

SnmpExport::~SnmpExport() = default;

SnmpExport::Ups& SnmpExport::Find(const jx3engine::UpsInfo& u) {
    for (auto& p : upses_)
        if (p->info.data_id == u.data_id) return *p;
    upses_.push_back(std::make_unique<Ups>());
    upses_.back()->info = u;
    // TestAndIncr's first value is best not guessable from the last start.
    std::random_device seed;
    upses_.back()->control =
        std::make_unique<UpsControl>(u.data_id, u.name, static_cast<int32_t>(seed() & 0x7fffffffu));
    return *upses_.back();
}

SnmpExport::Ups* SnmpExport::FindContext(const Context& c) {
    if (upses_.empty()) return nullptr;
    if (!c || c->empty()) return upses_.front().get();
    for (auto& p : upses_)
        if (p->info.name == *c) return p.get();
    return nullptr;
}

// The first UPS is served under its name as well, but its notifications go out in the default
// context.
Context SnmpExport::ContextOf(const Ups& u) const {
    if (!upses_.empty() && upses_.front().get() == &u) return std::nullopt;
    return u.info.name;
}

void SnmpExport::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    // In the host's order: the first UPS is the default context's.
    for (const jx3engine::UpsInfo& u : upses) {
        Ups& known = Find(u);
        known.info = u;
        known.control->Rename(u.name);
    }
    std::vector<std::unique_ptr<Ups>> ordered;
    for (const jx3engine::UpsInfo& u : upses)
        for (auto& p : upses_)
            if (p && p->info.data_id == u.data_id) ordered.push_back(std::move(p));
    upses_ = std::move(ordered);
    started_ = Clock::now();

    SessionConfig sc;
    sc.socket_path = config_.socket_path;
    sc.subtree = kUpsMib;
    sc.contexts.push_back(std::nullopt);
    for (const auto& p : upses_) sc.contexts.push_back(p->info.name);
    sc.description = "jx3-host UPS-MIB";
    sc.first_retry = config_.first_retry;
    sc.max_retry = config_.max_retry;
    sc.view = [this](const Context& c) { return View(c); };
    sc.is_instance = IsUpsMibInstance;
    sc.sets = this;
    sc.on_ready = [this] { OnSession(); };
    session_ = std::make_unique<AgentxSession>(io_, std::move(sc));
    session_->Start();
    Tick();
}

bool SnmpExport::Fresh(const Ups& u) const {
    return u.have && u.host_fresh;
}

// The record waits for the state the host computes from it (OnState comes
// right after), so that a record never shows with a stale state's alarms.
void SnmpExport::OnPublished(const jx3engine::UpsInfo& info,
                             const jx3engine::PublishedRecord& rec) {
    Ups& u = Find(info);
    u.rec = rec;
    u.have = true;
    u.dirty = true;
}

void SnmpExport::OnState(const jx3engine::UpsInfo& info, const jx3engine::UpsState& state) {
    Ups& u = Find(info);
    u.host_fresh = state.fresh;
    Evaluate(u, Clock::now());
}

void SnmpExport::OnPortState(const jx3engine::UpsInfo& info, bool open) {
    Ups& u = Find(info);
    u.port_failed = !open;
    Evaluate(u, Clock::now());
}

void SnmpExport::OnThreshold(const jx3engine::UpsInfo& info,
                             const jx3engine::ThresholdEvent& event) {
    Ups& u = Find(info);
    const std::optional<WellKnownAlarm> alarm = ThresholdAlarm(event.field, event.below);
    if (event.raised && alarm)
        u.thresholds[event.signal] = AlarmOid(*alarm);
    else
        u.thresholds.erase(event.signal);
    Evaluate(u, Clock::now());
}

void SnmpExport::OnCommandEvent(const jx3engine::UpsInfo& info, const jx3engine::CommandEvent& e) {
    Ups& u = Find(info);
    u.control->OnCommand(e, Clock::now());
    u.dirty = true;
}

void SnmpExport::OnSelfTest(const jx3engine::UpsInfo& info, const jx3engine::SelfTestStatus& s) {
    Ups& u = Find(info);
    u.control->OnTest(TestStatusOf(s), session_ ? session_->MasterUptime() : 0, std::time(nullptr));
    u.dirty = true;
}

TestStatus SnmpExport::TestOf(const Ups& u) const {
    return config_.test_status ? config_.test_status(u.info.data_id) : TestStatus{};
}

namespace {

// A Q1 status bit of the record (jx3model::StatusBit), false when unknown.
bool RecordBit(const jx3engine::PublishedRecord& rec, jx3model::StatusBit bit) {
    const std::size_t k = static_cast<std::size_t>(bit);
    return rec.annex && rec.annex->q1_status.size() > k && rec.annex->q1_status[k] == '1';
}

std::string WhereOf(const Context& c) {
    return c && !c->empty() ? "context \"" + *c + "\"" : std::string("the default context");
}

}  // namespace

std::pair<uint16_t, uint16_t> SnmpExport::TestSet(const Context& context,
                                                  const std::vector<VarBind>& binds) {
    setting_ = FindContext(context);
    if (setting_ == nullptr) return {kNotWritable, binds.empty() ? 0 : 1};
    Ups& u = *setting_;
    const Clock::time_point now = Clock::now();
    Evaluate(u, now);
    UpsNow state;
    state.fresh = u.fresh;
    state.testing = TestOf(u).summary == TestSummary::InProgress ||
                    (u.fresh && RecordBit(u.rec, jx3model::StatusBit::SelfTest));
    state.shutting_down = u.control->CountingDown(now) ||
                          (u.fresh && RecordBit(u.rec, jx3model::StatusBit::ShutdownActive));
    const SetAnswer a = u.control->Test(binds, config_.control, state, WhereOf(context));
    return {a.error, a.index};
}

std::pair<uint16_t, uint16_t> SnmpExport::CommitSet() {
    if (setting_ == nullptr) return {kCommitFailed, 0};
    const SetAnswer a = setting_->control->Commit(config_.control);
    setting_->dirty = true;
    return {a.error, a.index};
}

std::pair<uint16_t, uint16_t> SnmpExport::UndoSet() {
    if (setting_ == nullptr) return {kUndoFailed, 0};
    const SetAnswer a = setting_->control->Undo(config_.control);
    setting_->dirty = true;
    return {a.error, a.index};
}

void SnmpExport::CleanupSet() {
    if (setting_ != nullptr) setting_->control->Cleanup();
    setting_ = nullptr;
}

void SnmpExport::OnStopping() {
    // The flag stops a tick whose handler was already queued with success, which cancel can no
    // longer reach.
    stopping_ = true;
    tick_.cancel();
    if (session_) session_->Stop();
}

void SnmpExport::OnSession() {
    // A sysUpTime well below what the last one seen has grown to since: a
    // new master, whose clock began after every alarm now raised.
    const uint32_t uptime = session_->MasterUptime();
    const Clock::time_point now = Clock::now();
    if (master_uptime_at_ != Clock::time_point{}) {
        const auto since =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - master_uptime_at_).count();
        const uint64_t expected = uint64_t{master_uptime_} + static_cast<uint64_t>(since) / 10;
        if (uint64_t{uptime} + 100 < expected)
            for (auto& p : upses_) {
                p->alarms.ResetTimes();
                p->control->ResetTimes();
                p->dirty = true;
            }
    }
    master_uptime_ = uptime;
    master_uptime_at_ = now;
}

void SnmpExport::Tick() {
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    // Taken just while the session is ready, so that after a break OnSession still has the value
    // seen before it to compare with.
    if (session_ && session_->ready()) {
        master_uptime_ = session_->MasterUptime();
        master_uptime_at_ = now;
    }
    for (auto& p : upses_) Evaluate(*p, now);
    tick_.expires_after(kTick);
    tick_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) Tick();
    });
}

void SnmpExport::Evaluate(Ups& u, Clock::time_point now) {
    const bool fresh = Fresh(u);
    const double interval = config_.interval ? config_.interval() : 5.0;
    const jx3model::LowLevels low =
        config_.low_levels ? config_.low_levels() : jx3model::LowLevels{};
    if (fresh) {
        const std::optional<bool> battery = OnBattery(u.rec);
        if (battery.value_or(false) && !u.on_battery.value_or(false)) {
            u.battery_since = now;
            ++u.line_bads;
        } else if (!battery.value_or(false)) {
            u.battery_since.reset();
        }
        u.on_battery = battery;
        u.record_alarms = RecordAlarms(u.rec, low);
    }
    // No answer for three intervals, since the last record or the start;
    // a port found failed is lost at once. A record restored from the
    // cache is not served when old, but it is no loss before the UPS was
    // asked.
    const auto max_age =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3.0 * interval));
    const bool comm_lost = !fresh && (u.port_failed || now - started_ > max_age);
    std::vector<std::pair<Oid, std::string>> wanted = u.record_alarms;
    for (const auto& [signal, descr] : u.thresholds) wanted.emplace_back(descr, signal);
    if (comm_lost)
        wanted.emplace_back(AlarmOid(WellKnownAlarm::CommunicationsLost), "no fresh record");
    const uint32_t ticks = session_ ? session_->MasterUptime() : 0;
    const std::vector<AlarmTable::Change> changes = u.alarms.Set(wanted, ticks);
    if (fresh != u.fresh || comm_lost != u.comm_lost || !changes.empty()) u.dirty = true;
    u.fresh = fresh;
    u.comm_lost = comm_lost;
    for (const AlarmTable::Change& c : changes) {
        JX3_LOG("snmp: " << u.info.name << ": " << AlarmName(c.entry.descr) << " (" << c.entry.cause
                         << ") " << (c.added ? "raised" : "cleared") << ", alarm id "
                         << c.entry.id);
        if (!session_) continue;
        std::vector<VarBind> binds = AlarmTrapBinds(c.entry, c.added);
        Oid name = UpsObject({1, 5, 0});
        binds.push_back({std::move(name), Value::Text(u.info.name)});
        if (!session_->Notify(ContextOf(u), std::move(binds)))
            JX3_LOG_WARN(
                "snmp: " << u.info.name << ": no master to send the "
                         << (c.added ? "upsTrapAlarmEntryAdded" : "upsTrapAlarmEntryRemoved")
                         << " notification to");
    }
}

const MibView* SnmpExport::View(const Context& context) {
    Ups* u = FindContext(context);
    if (u == nullptr) return nullptr;
    const Clock::time_point now = Clock::now();
    if (!u->dirty && now - u->built_at < kViewAge) return &u->view;
    UpsMibState s;
    s.name = u->info.name;
    s.ident = u->info.ident;
    s.agent_version = config_.agent_version;
    s.published = u->fresh ? &u->rec : nullptr;
    s.low = config_.low_levels ? config_.low_levels() : jx3model::LowLevels{};
    if (u->fresh && u->battery_since)
        s.seconds_on_battery = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(now - *u->battery_since).count());
    s.input_line_bads = u->line_bads;
    s.alarms = &u->alarms.entries();
    BuildUpsMib(s, &u->view);
    u->control->AddTo(&u->view, TestOf(*u), session_ ? session_->MasterUptime() : 0, now,
                      std::time(nullptr));
    u->view.Finish();
    u->dirty = false;
    u->built_at = now;
    return &u->view;
}

}  // namespace jx3snmp
