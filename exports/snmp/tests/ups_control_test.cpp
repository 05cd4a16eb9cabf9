// The test and control groups of one UPS against a host of the test's own:
// the seconds the UPS's steps make of the MIB's, a commit the host refuses
// leaving nothing changed, an undo, and the test results' times from the
// master's sysUpTime.
#include "exports/snmp/ups_control.h"

#include <gtest/gtest.h>

#include <map>

#include "exports/snmp/ups_mib.h"

namespace jx3snmp {
namespace {

using jx3engine::CommandError;

TEST(UpsControl, SecondsBecomeTheUnitsStepsNeverSoonerThanAsked) {
    const struct {
        int32_t asked;
        std::optional<int> shutdown;
        std::optional<int> start;
    } cases[] = {
        {0, 12, 60},  // at once: as soon as the unit can
        {1, 12, 60},
        {12, 12, 60},
        {13, 18, 60},  // tenths of a minute below one
        {54, 54, 60},
        {55, 60, 60},
        {60, 60, 60},
        {61, 120, 120},  // whole minutes from one on
        {600, 600, 600},
        {601, std::nullopt, 660},  // past the unit's ten minutes
        {599940, std::nullopt, 599940},
        {599941, std::nullopt, std::nullopt},  // past 9999 minutes
        {INT32_MAX, std::nullopt, std::nullopt},
        {-1, std::nullopt, std::nullopt},
        {INT32_MIN, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ShutdownDelayFor(c.asked), c.shutdown) << c.asked;
        EXPECT_EQ(StartDelayFor(c.asked), c.start) << c.asked;
    }
}

TEST(UpsControl, TheDelaysOfAShutdownAreReadFromItsBytes) {
    const struct {
        const char* bytes;
        std::optional<std::pair<int, int>> want;  // shutdown, start
    } cases[] = {
        {"S.5R0002\r", std::pair{30, 120}},
        {"S.2\r", std::pair{12, 0}},
        {"S01\r", std::pair{60, 0}},
        {"S10R9999\r", std::pair{600, 599940}},
        {"T\r", std::nullopt},
        {"S.5R02\r", std::nullopt},
        {"S.5R0002", std::nullopt},  // no end
        {"SxxR0002\r", std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<SentShutdown> got = ShutdownOfBytes(c.bytes);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.bytes;
        if (got) {
            EXPECT_EQ(got->shutdown, c.want->first) << c.bytes;
            EXPECT_EQ(got->start, c.want->second) << c.bytes;
        }
    }
}

// A host that keeps the delays and takes or refuses every command.
struct FakeHost {
    jx3engine::CommandDelays delays{30, 180};
    bool refuse = false;
    std::vector<std::string> commands;
    ControlHost Control() {
        ControlHost h;
        h.commands = true;
        h.submit = [this](const jx3engine::CommandRequest& r, jx3engine::CommandDone) {
            jx3engine::CommandSubmitted s;
            if (refuse) {
                s.error = CommandError::QueueFull;
                s.why = "full";
                return s;
            }
            commands.push_back(r.command + " by " + r.who +
                               (r.may_shutdown ? " may shut down" : ""));
            s.id = commands.size();
            return s;
        };
        h.delays = [this](uint32_t) { return std::optional<jx3engine::CommandDelays>(delays); };
        h.set_delay = [this](uint32_t, const std::string& var, const std::string& value,
                             const std::string&, const std::string&) {
            (var == "ups.delay.start" ? delays.start : delays.shutdown) = std::stoi(value);
            return CommandError::None;
        };
        return h;
    }
};

Oid Scalar(uint32_t group, uint32_t leaf) {
    Oid o = UpsObject({group, leaf});
    o.push_back(0);
    return o;
}

const UpsNow kFresh{true, false, false};

TEST(UpsControl, ACommitTheHostRefusesLeavesEverythingAsItWas) {
    FakeHost host;
    UpsControl c(1, "jx3-1", 5);
    const std::vector<VarBind> binds = {{Scalar(8, 5), Value::Integer(2)},
                                        {Scalar(8, 3), Value::Integer(600)},
                                        {Scalar(8, 2), Value::Integer(120)}};
    ASSERT_EQ(c.Test(binds, host.Control(), kFresh, "the default context"), SetAnswer{});
    host.refuse = true;
    EXPECT_EQ(c.Commit(host.Control()).error, kCommitFailed);
    EXPECT_EQ(host.delays.shutdown, 30);
    EXPECT_EQ(host.delays.start, 180);
    EXPECT_TRUE(c.auto_restart());
    c.Cleanup();

    // Taken: the delays stay as set and the shutdown stays off.
    host.refuse = false;
    ASSERT_EQ(c.Test(binds, host.Control(), kFresh, "the default context"), SetAnswer{});
    EXPECT_EQ(c.Commit(host.Control()), SetAnswer{});
    EXPECT_EQ(host.delays.shutdown, 120);
    EXPECT_EQ(host.delays.start, 600);
    EXPECT_FALSE(c.auto_restart());
    EXPECT_EQ(host.commands, std::vector<std::string>{"shutdown.stayoff by snmp may shut down"});
}

TEST(UpsControl, UndoTakesBackAllButACommandOnItsWay) {
    FakeHost host;
    UpsControl c(1, "jx3-1", INT32_MAX);
    // The spin lock wraps to 0 and back.
    ASSERT_EQ(
        c.Test({{Scalar(7, 2), Value::Integer(INT32_MAX)}, {Scalar(8, 3), Value::Integer(60)}},
               host.Control(), kFresh, "x"),
        SetAnswer{});
    EXPECT_EQ(c.Commit(host.Control()), SetAnswer{});
    EXPECT_EQ(c.spin_lock(), 0);
    EXPECT_EQ(host.delays.start, 60);
    EXPECT_EQ(c.Undo(host.Control()), SetAnswer{});
    EXPECT_EQ(c.spin_lock(), INT32_MAX);
    EXPECT_EQ(host.delays.start, 180);
    c.Cleanup();

    ASSERT_EQ(c.Test({{Scalar(7, 2), Value::Integer(INT32_MAX)},
                      {Scalar(7, 1), Value::Object(TestOid(WellKnownTest::QuickBatteryTest))}},
                     host.Control(), kFresh, "x"),
              SetAnswer{});
    EXPECT_EQ(c.Commit(host.Control()), SetAnswer{});
    EXPECT_EQ(c.Undo(host.Control()).error, kUndoFailed);
    EXPECT_EQ(c.spin_lock(), INT32_MAX);
    EXPECT_EQ(host.commands,
              std::vector<std::string>{"test.battery.start.quick by snmp may shut down"});
}

// What the state of the UPS refuses, whatever the values: each answer's
// index is the varbind at fault.
TEST(UpsControl, TheUpsStateRefusesWhatItCannotTakeNow) {
    FakeHost host;
    const Value quick = Value::Object(TestOid(WellKnownTest::QuickBatteryTest));
    const Value abort = Value::Object(TestOid(WellKnownTest::AbortTestInProgress));
    const struct {
        const char* what;
        UpsNow now;
        std::vector<VarBind> binds;
        SetAnswer want;
    } cases[] = {
        {"stale",
         {false, false, false},
         {{Scalar(8, 2), Value::Integer(30)}},
         {kResourceUnavailable, 1}},
        {"stale, a setting only", {false, false, false}, {{Scalar(8, 5), Value::Integer(2)}}, {}},
        {"a test running",
         {true, true, false},
         {{Scalar(7, 2), Value::Integer(9)}, {Scalar(7, 1), quick}},
         {kInconsistentValue, 2}},
        {"a test running, aborted",
         {true, true, false},
         {{Scalar(7, 2), Value::Integer(9)}, {Scalar(7, 1), abort}},
         {}},
        {"a shutdown counting down",
         {true, false, true},
         {{Scalar(8, 2), Value::Integer(30)}},
         {kInconsistentValue, 1}},
        {"a shutdown counting down, cancelled",
         {true, false, true},
         {{Scalar(8, 2), Value::Integer(-1)}},
         {}},
        {"named twice",
         {true, false, false},
         {{Scalar(8, 5), Value::Integer(1)}, {Scalar(8, 5), Value::Integer(2)}},
         {kInconsistentValue, 2}},
    };
    for (const auto& c : cases) {
        UpsControl control(1, "jx3-1", 9);
        EXPECT_EQ(control.Test(c.binds, host.Control(), c.now, "x"), c.want) << c.what;
    }
    EXPECT_EQ(host.commands, std::vector<std::string>{});
}

TEST(UpsControl, TestTimesComeFromTheMastersUptime) {
    UpsControl c(1, "jx3-1", 0);
    const auto now = UpsControl::Clock::now();
    const std::time_t wall = 1'800'000'000;
    auto read = [&](const TestStatus& t, uint32_t ticks) {
        MibView v;
        c.AddTo(&v, t, ticks, now, wall);
        v.Finish();
        std::map<uint32_t, Value> out;
        for (uint32_t leaf = 1; leaf <= 6; ++leaf) out[leaf] = v.Find(Scalar(7, leaf))->value;
        return out;
    };
    auto none = read(TestStatus{}, 10000);
    EXPECT_EQ(none[1], Value::Object(TestOid(WellKnownTest::NoTestsInitiated)));
    // A start the UPS refused: still no test, whoever asked for it.
    jx3engine::CommandEvent refused;
    refused.request.command = "test.battery.start.quick";
    refused.outcome = jx3engine::CommandOutcome::Taken;
    c.OnCommand(refused, now);
    EXPECT_EQ(read(TestStatus{}, 10000)[1],
              Value::Object(TestOid(WellKnownTest::NoTestsInitiated)));
    EXPECT_EQ(none[3], Value::Integer(6));
    EXPECT_EQ(none[5], Value::Ticks(0));
    EXPECT_EQ(none[6], Value::Integer(0));

    TestStatus running;
    running.summary = TestSummary::InProgress;
    running.started = wall - 30;
    running.command = "test.battery.start.deep";
    auto r = read(running, 10000);
    EXPECT_EQ(r[1], Value::Object(TestOid(WellKnownTest::DeepBatteryCalibration)));
    EXPECT_EQ(r[3], Value::Integer(5));
    EXPECT_EQ(r[5], Value::Ticks(7000));  // 30 s before sysUpTime 100 s
    EXPECT_EQ(r[6], Value::Integer(3000));
    // Read again later, the same start.
    EXPECT_EQ(read(running, 10150)[5], Value::Ticks(7000));
    // Begun before a new master's clock did: 0.
    c.ResetTimes();
    EXPECT_EQ(read(running, 2000)[5], Value::Ticks(0));
    c.ResetTimes();

    TestStatus done = running;
    done.summary = TestSummary::DoneWarning;
    done.ended = wall - 10;
    done.detail = "battery low after the test";
    auto d = read(done, 10000);
    EXPECT_EQ(d[3], Value::Integer(2));
    EXPECT_EQ(d[4], Value::Text("battery low after the test"));
    EXPECT_EQ(d[6], Value::Integer(2000));  // it took 20 s
}

}  // namespace
}  // namespace jx3snmp
