#include "exports/snmp/ups_control.h"

#include <climits>

#include "common/log.h"
#include "driver/jx3_50m_commands.h"
#include "exports/snmp/ups_mib.h"

namespace jx3snmp {

namespace {

enum class Obj : uint8_t {
    TestId,
    SpinLock,
    ShutdownType,
    ShutdownAfter,
    StartupAfter,
    AutoRestart
};

struct Writable {
    Obj obj;
    uint32_t group;  // upsTest (7) or upsControl (8)
    uint32_t leaf;
    const char* name;
    ValueType type;
};

// The objects a set may write, each a scalar (instance .0).
constexpr Writable kWritable[] = {
    {Obj::TestId, 7, 1, "upsTestId", ValueType::ObjectIdentifier},
    {Obj::SpinLock, 7, 2, "upsTestSpinLock", ValueType::Integer},
    {Obj::ShutdownType, 8, 1, "upsShutdownType", ValueType::Integer},
    {Obj::ShutdownAfter, 8, 2, "upsShutdownAfterDelay", ValueType::Integer},
    {Obj::StartupAfter, 8, 3, "upsStartupAfterDelay", ValueType::Integer},
    {Obj::AutoRestart, 8, 5, "upsAutoRestart", ValueType::Integer},
};

Oid Instance(uint32_t group, uint32_t leaf) {
    Oid o = UpsObject({group, leaf});
    o.push_back(0);
    return o;
}

const Writable* WritableNamed(const Oid& name) {
    for (const Writable& w : kWritable)
        if (name == Instance(w.group, w.leaf)) return &w;
    return nullptr;
}

// The well-known tests that are commands of the UPS.
struct TestCommand {
    WellKnownTest test;
    const char* name;     // as logged
    const char* command;  // the host's
};
constexpr TestCommand kTestCommands[] = {
    {WellKnownTest::QuickBatteryTest, "upsTestQuickBatteryTest", "test.battery.start.quick"},
    {WellKnownTest::DeepBatteryCalibration, "upsTestDeepBatteryCalibration",
     "test.battery.start.deep"},
    {WellKnownTest::AbortTestInProgress, "upsTestAbortTestInProgress", "test.battery.stop"},
};

const TestCommand* TestCommandOf(WellKnownTest t) {
    for (const TestCommand& c : kTestCommands)
        if (c.test == t) return &c;
    return nullptr;
}

// The test a command begins; a timed test is a quick one of its own length.
std::optional<WellKnownTest> TestOfCommand(const std::string& command) {
    if (command == "test.battery.start.quick" || command == "test.battery.start")
        return WellKnownTest::QuickBatteryTest;
    if (command == "test.battery.start.deep") return WellKnownTest::DeepBatteryCalibration;
    return std::nullopt;
}

std::string ValueText(const Value& v) {
    switch (v.type) {
        case ValueType::Integer:
            return std::to_string(v.AsInt());
        case ValueType::ObjectIdentifier:
            for (const TestCommand& c : kTestCommands)
                if (v.oid == TestOid(c.test)) return c.name;
            return OidText(v.oid);
        case ValueType::OctetString:
            return "an octet string";
        default:
            return "(type " + std::to_string(static_cast<unsigned>(v.type)) + ")";
    }
}

const char* ErrorWord(uint16_t e) {
    switch (e) {
        case kWrongType:
            return "wrongType";
        case kWrongValue:
            return "wrongValue";
        case kInconsistentValue:
            return "inconsistentValue";
        case kResourceUnavailable:
            return "resourceUnavailable";
        case kNotWritable:
            return "notWritable";
        case kCommitFailed:
            return "commitFailed";
        case kUndoFailed:
            return "undoFailed";
        default:
            return "genErr";
    }
}

int32_t SecondsUntil(const std::optional<UpsControl::Clock::time_point>& at,
                     UpsControl::Clock::time_point now) {
    if (!at || *at <= now) return -1;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*at - now).count();
    return static_cast<int32_t>((ms + 999) / 1000);
}

// Hundredths of a second between two wall-clock times, 0 when backwards.
uint32_t Hundredths(std::time_t from, std::time_t to) {
    if (to <= from) return 0;
    const long long d = static_cast<long long>(to - from) * 100;
    return d > INT32_MAX ? static_cast<uint32_t>(INT32_MAX) : static_cast<uint32_t>(d);
}

}  // namespace

TestStatus TestStatusOf(const jx3engine::SelfTestStatus& s) {
    using R = jx3engine::SelfTestResult;
    static constexpr std::pair<R, TestSummary> kSummaries[] = {
        {R::NoTest, TestSummary::NoTestsInitiated}, {R::InProgress, TestSummary::InProgress},
        {R::Passed, TestSummary::DonePass},         {R::Warning, TestSummary::DoneWarning},
        {R::Error, TestSummary::DoneError},         {R::Aborted, TestSummary::Aborted},
    };
    TestStatus t;
    for (const auto& [result, summary] : kSummaries)
        if (s.result == result) t.summary = summary;
    t.detail = s.detail;
    t.started = s.started;
    t.ended = s.ended;
    t.command = s.command;
    return t;
}

Oid TestOid(WellKnownTest t) {
    return UpsObject({7, 7, static_cast<uint32_t>(t)});
}

std::optional<int> ShutdownDelayFor(int32_t seconds) {
    if (seconds < 0 || seconds > jx3driver::kShutdownDelayHigh) return std::nullopt;
    // Below a minute the unit counts tenths of one (6 s), from a minute on
    // whole minutes: the next step, never sooner than asked.
    int s = seconds < jx3driver::kShutdownDelayLow ? jx3driver::kShutdownDelayLow : seconds;
    s = s < 60 ? (s + 5) / 6 * 6 : (s + 59) / 60 * 60;
    if (!jx3driver::ShutdownDelayFits(s)) return std::nullopt;
    return s;
}

std::optional<int> StartDelayFor(int32_t seconds) {
    if (seconds < 0 || seconds > jx3driver::kStartDelayHigh) return std::nullopt;
    int s = seconds < jx3driver::kStartDelayLow ? jx3driver::kStartDelayLow : seconds;
    s = (s + 59) / 60 * 60;
    if (!jx3driver::StartDelayFits(s)) return std::nullopt;
    return s;
}

std::optional<SentShutdown> ShutdownOfBytes(const std::string& bytes) {
    // "S" n ["R" mmmm] "\r"; n ".2" to ".9" or "01" to "10".
    if (bytes.size() < 4 || bytes[0] != 'S' || bytes.back() != '\r') return std::nullopt;
    auto digit = [&](std::size_t k) { return bytes[k] >= '0' && bytes[k] <= '9'; };
    SentShutdown s;
    if (bytes[1] == '.' && digit(2)) {
        s.shutdown = (bytes[2] - '0') * 6;
    } else if (digit(1) && digit(2)) {
        s.shutdown = ((bytes[1] - '0') * 10 + (bytes[2] - '0')) * 60;
    } else {
        return std::nullopt;
    }
    if (bytes.size() == 4) return s;
    if (bytes.size() != 9 || bytes[3] != 'R') return std::nullopt;
    int m = 0;
    for (std::size_t k = 4; k < 8; ++k) {
        if (!digit(k)) return std::nullopt;
        m = m * 10 + (bytes[k] - '0');
    }
    s.start = m * 60;
    return s;
}

const std::vector<Oid>& ControlObjects() {
    static const std::vector<Oid> objects = {
        UpsObject({7, 1}), UpsObject({7, 2}), UpsObject({7, 3}), UpsObject({7, 4}),
        UpsObject({7, 5}), UpsObject({7, 6}), UpsObject({8, 1}), UpsObject({8, 2}),
        UpsObject({8, 3}), UpsObject({8, 5}),
    };
    return objects;
}

bool IsControlInstance(const Oid& oid) {
    return WritableNamed(oid) != nullptr;
}

UpsControl::UpsControl(uint32_t data_id, std::string name, int32_t spin_lock)
    : data_id_(data_id), name_(std::move(name)), spin_lock_(spin_lock < 0 ? 0 : spin_lock) {}

SetAnswer UpsControl::Refuse(uint16_t error, std::size_t index, const std::string& what,
                             const std::string& why, const std::string& where) {
    JX3_LOG_WARN("snmp: " << name_ << ": set " << what << " from snmp in " << where << " refused ("
                          << ErrorWord(error) << "): " << why);
    plan_.reset();
    return SetAnswer{error, static_cast<uint16_t>(index)};
}

SetAnswer UpsControl::Test(const std::vector<VarBind>& binds, const ControlHost& host,
                           const UpsNow& now, const std::string& where) {
    plan_.reset();
    Plan p;
    p.where = where;
    std::size_t test_at = 0, command_at = 0;
    unsigned seen = 0;
    for (std::size_t k = 0; k < binds.size(); ++k) {
        const std::size_t index = k + 1;
        const VarBind& b = binds[k];
        const Writable* w = WritableNamed(b.name);
        const std::string what = (w != nullptr ? std::string(w->name) + ".0" : OidText(b.name)) +
                                 " = " + ValueText(b.value);
        if (!p.text.empty()) p.text += ", ";
        p.text += what;
        if (w == nullptr) return Refuse(kNotWritable, index, what, "not a writable object", where);
        if (!host.commands)
            return Refuse(kNotWritable, index, what,
                          "SNMP commands are off (--snmp-commands and --allow-commands)", where);
        if (b.value.type != w->type) return Refuse(kWrongType, index, what, "wrong type", where);
        const unsigned bit = 1u << static_cast<unsigned>(w->obj);
        if ((seen & bit) != 0)
            return Refuse(kInconsistentValue, index, what, "named twice in one set", where);
        seen |= bit;
        const int32_t v = b.value.AsInt();
        switch (w->obj) {
            case Obj::TestId: {
                for (const TestCommand& c : kTestCommands)
                    if (b.value.oid == TestOid(c.test)) p.test = c.test;
                if (!p.test)
                    return Refuse(kWrongValue, index, what,
                                  "the UPS runs upsTestQuickBatteryTest, "
                                  "upsTestDeepBatteryCalibration and upsTestAbortTestInProgress",
                                  where);
                test_at = command_at = index;
                break;
            }
            case Obj::SpinLock:
                if (v < 0) return Refuse(kWrongValue, index, what, "below 0", where);
                if (v != spin_lock_)
                    return Refuse(kInconsistentValue, index, what,
                                  "upsTestSpinLock is " + std::to_string(spin_lock_), where);
                p.spin_lock = v;
                break;
            case Obj::ShutdownType:
                // The UPS turns its output off; the system it cannot.
                if (v != 1) return Refuse(kWrongValue, index, what, "only output(1)", where);
                break;
            case Obj::ShutdownAfter:
                if (v == -1) {
                    p.cancel = true;
                } else if (const std::optional<int> s = ShutdownDelayFor(v)) {
                    p.shutdown = true;
                    p.shutdown_delay = s;
                } else {
                    return Refuse(kWrongValue, index, what,
                                  "the UPS takes 0 to " +
                                      std::to_string(jx3driver::kShutdownDelayHigh) +
                                      " seconds, or -1 to cancel",
                                  where);
                }
                command_at = index;
                break;
            case Obj::StartupAfter:
                if (const std::optional<int> s = StartDelayFor(v)) {
                    p.start_delay = s;
                } else {
                    return Refuse(kWrongValue, index, what,
                                  "the UPS takes 0 to " +
                                      std::to_string(jx3driver::kStartDelayHigh) + " seconds",
                                  where);
                }
                break;
            case Obj::AutoRestart:
                if (v != static_cast<int32_t>(AutoRestart::On) &&
                    v != static_cast<int32_t>(AutoRestart::Off))
                    return Refuse(kWrongValue, index, what, "on(1) or off(2)", where);
                p.auto_restart = v == static_cast<int32_t>(AutoRestart::On);
                break;
        }
    }
    if (p.test && !p.spin_lock)
        return Refuse(kInconsistentValue, test_at, p.text,
                      "upsTestId needs upsTestSpinLock in the same set", where);
    if (p.test && (p.shutdown || p.cancel))
        return Refuse(kInconsistentValue, command_at, p.text, "one command to the UPS per set",
                      where);
    const bool command = p.test || p.shutdown || p.cancel;
    if (command && !now.fresh)
        return Refuse(kResourceUnavailable, command_at, p.text, "the UPS's data are stale", where);
    if (p.test && *p.test != WellKnownTest::AbortTestInProgress && now.testing)
        return Refuse(kInconsistentValue, test_at, p.text, "a test is in progress", where);
    if (p.shutdown && now.shutting_down)
        return Refuse(kInconsistentValue, command_at, p.text,
                      "a shutdown is pending already (-1 cancels it)", where);
    plan_ = std::move(p);
    return {};
}

void UpsControl::RestoreDelays(const ControlHost& host, const Plan& p) {
    if (!p.old_delays) return;
    if (p.start_delay)
        host.set_delay(data_id_, "ups.delay.start", std::to_string(p.old_delays->start), "snmp",
                       "snmpd (" + p.where + ")");
    if (p.shutdown_delay)
        host.set_delay(data_id_, "ups.delay.shutdown", std::to_string(p.old_delays->shutdown),
                       "snmp", "snmpd (" + p.where + ")");
}

SetAnswer UpsControl::Commit(const ControlHost& host) {
    if (!plan_ || plan_->committed) return {kCommitFailed, 0};
    Plan& p = *plan_;
    p.committed = true;
    p.old_delays = host.delays ? host.delays(data_id_) : std::nullopt;
    p.old_auto_restart = auto_restart_;
    auto fail = [&](const std::string& why) {
        RestoreDelays(host, p);
        auto_restart_ = p.old_auto_restart;
        JX3_LOG_WARN("snmp: " << name_ << ": set " << p.text << " from snmp in " << p.where
                              << " failed: " << why);
        p.committed = false;
        return SetAnswer{kCommitFailed, 0};
    };
    if (p.auto_restart) auto_restart_ = *p.auto_restart;
    const std::pair<const char*, std::optional<int>> delays[] = {
        {"ups.delay.start", p.start_delay}, {"ups.delay.shutdown", p.shutdown_delay}};
    for (const auto& [var, seconds] : delays) {
        if (!seconds) continue;
        const jx3engine::CommandError e = host.set_delay(data_id_, var, std::to_string(*seconds),
                                                         "snmp", "snmpd (" + p.where + ")");
        if (e != jx3engine::CommandError::None)
            return fail(std::string(var) + " not set (" + jx3engine::CommandErrorCode(e) + ")");
    }
    std::string command;
    if (p.test) command = TestCommandOf(*p.test)->command;
    if (p.shutdown) command = auto_restart_ ? "shutdown.return" : "shutdown.stayoff";
    if (p.cancel) command = "shutdown.stop";
    if (!command.empty()) {
        jx3engine::CommandRequest r;
        r.data_id = data_id_;
        r.command = command;
        r.who = "snmp";
        r.where = "snmpd (" + p.where + ")";
        // snmpd's access control let the set through; --snmp-commands is
        // the administrator's consent to shutdowns by SNMP.
        r.may_shutdown = true;
        const jx3engine::CommandSubmitted s = host.submit(r, nullptr);
        if (s.id == 0)
            return fail(command + " refused by the host (" + jx3engine::CommandErrorCode(s.error) +
                        "): " + s.why);
        p.sent = true;
        if (p.test && *p.test != WellKnownTest::AbortTestInProgress) last_test_ = p.test;
        // The delays as the UPS counts them, which may be past those asked.
        if (p.shutdown) {
            const jx3engine::CommandDelays d =
                host.delays ? host.delays(data_id_).value_or(jx3engine::CommandDelays{})
                            : jx3engine::CommandDelays{};
            command += " in " + std::to_string(d.shutdown) + " s";
            if (auto_restart_) command += ", back " + std::to_string(d.start) + " s later";
        }
        command = ": " + command + ", command " + std::to_string(s.id);
    }
    if (p.spin_lock) spin_lock_ = spin_lock_ == INT32_MAX ? 0 : spin_lock_ + 1;
    JX3_LOG("snmp: " << name_ << ": set " << p.text << " from snmp in " << p.where << command);
    return {};
}

SetAnswer UpsControl::Undo(const ControlHost& host) {
    if (!plan_ || !plan_->committed) return {};
    Plan& p = *plan_;
    RestoreDelays(host, p);
    auto_restart_ = p.old_auto_restart;
    if (p.spin_lock) spin_lock_ = spin_lock_ == 0 ? INT32_MAX : spin_lock_ - 1;
    p.committed = false;
    if (p.sent) {
        JX3_LOG_WARN("snmp: " << name_ << ": set " << p.text << " from snmp in " << p.where
                              << " undone but for its command, which is on its way");
        return {kUndoFailed, 0};
    }
    JX3_LOG("snmp: " << name_ << ": set " << p.text << " from snmp in " << p.where << " undone");
    return {};
}

void UpsControl::OnCommand(const jx3engine::CommandEvent& e, Clock::time_point now) {
    const std::string& c = e.request.command;
    using jx3engine::CommandOutcome;
    if (const std::optional<WellKnownTest> t = TestOfCommand(c)) {
        if (e.outcome == CommandOutcome::Taken || e.outcome == CommandOutcome::Confirmed)
            last_test_ = t;
        return;
    }
    if (c == "shutdown.stayoff" || c == "shutdown.return") {
        if (e.outcome == CommandOutcome::Taken && !e.final) {
            if (const std::optional<SentShutdown> s = ShutdownOfBytes(e.bytes)) {
                off_at_ = now + std::chrono::seconds(s->shutdown);
                if (s->start > 0)
                    on_at_ = *off_at_ + std::chrono::seconds(s->start);
                else
                    on_at_.reset();
            }
        } else if (e.outcome == CommandOutcome::RefusedByUps ||
                   e.outcome == CommandOutcome::Dropped) {
            off_at_.reset();
            on_at_.reset();
        }
        return;
    }
    if (c == "shutdown.stop" &&
        (e.outcome == CommandOutcome::Taken || e.outcome == CommandOutcome::Confirmed)) {
        off_at_.reset();
        on_at_.reset();
    }
}

bool UpsControl::CountingDown(Clock::time_point now) const {
    return off_at_ && *off_at_ > now;
}

void UpsControl::OnTest(const TestStatus& test, uint32_t master_ticks, std::time_t wall_now) {
    if (test.started == 0 || test.started == start_of_) return;
    start_of_ = test.started;
    // Whole seconds on both sides: within one of now, the test is this moment's.
    const uint32_t ago = wall_now - test.started <= 1 ? 0 : Hundredths(test.started, wall_now);
    start_ticks_ = master_ticks > ago ? master_ticks - ago : 0;
}

void UpsControl::AddTo(MibView* view, const TestStatus& test, uint32_t master_ticks,
                       Clock::time_point now, std::time_t wall_now) {
    auto scalar = [&](uint32_t group, uint32_t leaf, Value v) {
        view->Add(Instance(group, leaf), std::move(v));
    };
    const bool none = test.summary == TestSummary::NoTestsInitiated;
    // The test the host's status names, else the last one a client began;
    // none while the host says no test ran (a start the UPS refused began
    // none).
    std::optional<WellKnownTest> id = TestOfCommand(test.command);
    if (!id) id = last_test_;
    if (none) id.reset();
    scalar(7, 1, Value::Object(TestOid(id.value_or(WellKnownTest::NoTestsInitiated))));
    scalar(7, 2, Value::Integer(spin_lock_));
    scalar(7, 3, Value::Integer(static_cast<int32_t>(test.summary)));
    scalar(7, 4, Value::Text(test.detail.substr(0, 255)));
    uint32_t start = 0, elapsed = 0;
    if (!none && test.started != 0) {
        // sysUpTime when it began: the master's clock now, less the time since.
        const uint32_t ago = Hundredths(test.started, wall_now);
        OnTest(test, master_ticks, wall_now);
        start = start_ticks_;
        elapsed = test.summary == TestSummary::InProgress || test.ended == 0
                      ? ago
                      : Hundredths(test.started, test.ended);
    }
    scalar(7, 5, Value::Ticks(start));
    scalar(7, 6, Value::Integer(static_cast<int32_t>(elapsed)));
    scalar(8, 1, Value::Integer(1));  // output(1)
    scalar(8, 2, Value::Integer(SecondsUntil(off_at_, now)));
    scalar(8, 3, Value::Integer(SecondsUntil(on_at_, now)));
    scalar(
        8, 5,
        Value::Integer(static_cast<int32_t>(auto_restart_ ? AutoRestart::On : AutoRestart::Off)));
}

}  // namespace jx3snmp
