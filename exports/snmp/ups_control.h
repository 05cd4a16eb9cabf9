// The UPS MIB's test and control groups (upsTest, upsControl) of one UPS:
// what they read as, and the master's set requests on them, checked in
// full before anything is done, so that a set refused never reaches the
// line. A set of these objects becomes a UPS command of the host's table
// (a battery test, a shutdown, its cancel) or one of the host's delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/snmp/agentx_pdu.h"
#include "exports/snmp/mib_view.h"

namespace jx3snmp {

// upsWellKnownTests (upsTest.7).
enum class WellKnownTest : uint32_t {
    NoTestsInitiated = 1,
    AbortTestInProgress = 2,
    GeneralSystemsTest = 3,
    QuickBatteryTest = 4,
    DeepBatteryCalibration = 5,
};
Oid TestOid(WellKnownTest t);

// upsTestResultsSummary
enum class TestSummary : int32_t {
    DonePass = 1,
    DoneWarning = 2,
    DoneError = 3,
    Aborted = 4,
    InProgress = 5,
    NoTestsInitiated = 6,
};

// upsAutoRestart
enum class AutoRestart : int32_t { On = 1, Off = 2 };

// The seconds a UPS's shutdown takes for `seconds` of upsShutdownAfterDelay:
// the first of its steps at or after them (0 and anything below its
// shortest delay: the shortest), none past its longest or below 0.
std::optional<int> ShutdownDelayFor(int32_t seconds);
// The same for upsStartupAfterDelay and the start delay of a shutdown that
// returns.
std::optional<int> StartDelayFor(int32_t seconds);

// The delays in the bytes of a shutdown command ("S.5R0002\r"), in
// seconds; none when the bytes are no shutdown. `start` is 0 for one that
// stays off.
struct SentShutdown {
    int shutdown = 0;
    int start = 0;
};
std::optional<SentShutdown> ShutdownOfBytes(const std::string& bytes);

// How the UPS's last battery test went, as the host tells it.
struct TestStatus {
    TestSummary summary = TestSummary::NoTestsInitiated;
    std::string detail;
    std::time_t started = 0;  // 0: never
    std::time_t ended = 0;    // 0: running or never
    std::string command;      // the command that began it
};

// The host's self-test status in the MIB's terms.
TestStatus TestStatusOf(const jx3engine::SelfTestStatus& s);

// What the host lets a set do to a UPS; every call on the loop thread.
struct ControlHost {
    // --snmp-commands and the host's --allow-commands.
    bool commands = false;
    std::function<jx3engine::CommandSubmitted(const jx3engine::CommandRequest&,
                                              jx3engine::CommandDone)>
        submit;
    std::function<std::optional<jx3engine::CommandDelays>(uint32_t)> delays;
    std::function<jx3engine::CommandError(uint32_t, const std::string&, const std::string&,
                                          const std::string&, const std::string&)>
        set_delay;
};

// What the UPS shows now, for the checks of a set.
struct UpsNow {
    bool fresh = false;          // the host's state takes its data as current
    bool testing = false;        // a battery test runs
    bool shutting_down = false;  // a shutdown is counting down or on its way
};

struct SetAnswer {
    uint16_t error = kNoError;
    uint16_t index = 0;  // the varbind at fault, from 1
    bool operator==(const SetAnswer& o) const { return error == o.error && index == o.index; }
};

// The control objects' instances a set may name.
bool IsControlInstance(const Oid& oid);
// Every object of the two groups, for IsUpsMibInstance.
const std::vector<Oid>& ControlObjects();

class UpsControl {
  public:
    using Clock = std::chrono::steady_clock;

    // `spin_lock`: upsTestSpinLock's first value.
    UpsControl(uint32_t data_id, std::string name, int32_t spin_lock);

    // The master's TestSet: every check of every varbind; the set is kept
    // for Commit when all pass. `where` names the context for the logs.
    SetAnswer Test(const std::vector<VarBind>& binds, const ControlHost& host, const UpsNow& now,
                   const std::string& where);
    // Does what Test kept: the settings first, the UPS command last, so
    // that a command the host refuses leaves nothing changed.
    SetAnswer Commit(const ControlHost& host);
    // Takes back what Commit did; a command on its way cannot be.
    SetAnswer Undo(const ControlHost& host);
    void Cleanup() { plan_.reset(); }
    // The UPS's name for the logs, once the host has named it.
    void Rename(std::string name) { name_ = std::move(name); }

    // A command to the UPS from any client: its tests and shutdowns are
    // what upsTestId and the countdowns read.
    void OnCommand(const jx3engine::CommandEvent& e, Clock::time_point now);

    // The objects of both groups into `view`; `test` is the host's status of
    // the battery test, `master_ticks` the master's sysUpTime now.
    // upsTestStartTime is worked out once per test, so that it reads the
    // same every time.
    void AddTo(MibView* view, const TestStatus& test, uint32_t master_ticks, Clock::time_point now,
               std::time_t wall_now);
    // The host's status of the test as it changes: a test seen as it
    // begins starts at the master's sysUpTime now, exactly.
    void OnTest(const TestStatus& test, uint32_t master_ticks, std::time_t wall_now);
    // A new master: its sysUpTime began after every test so far.
    void ResetTimes() { start_of_ = 0; }

    // Whether a shutdown this export knows of is counting down.
    bool CountingDown(Clock::time_point now) const;
    bool auto_restart() const { return auto_restart_; }
    int32_t spin_lock() const { return spin_lock_; }

  private:
    struct Plan {
        std::string where;
        std::optional<int32_t> spin_lock;  // the value given, equal to the current one
        std::optional<WellKnownTest> test;
        std::optional<bool> auto_restart;
        std::optional<int> start_delay;     // seconds, a step the UPS takes
        std::optional<int> shutdown_delay;  // seconds; with `shutdown`
        bool shutdown = false;              // send a shutdown
        bool cancel = false;                // upsShutdownAfterDelay -1
        std::string text;                   // the set as logged
        // What Commit changed, for Undo.
        bool committed = false;
        std::optional<jx3engine::CommandDelays> old_delays;
        bool old_auto_restart = true;
        bool sent = false;
    };

    SetAnswer Refuse(uint16_t error, std::size_t index, const std::string& what,
                     const std::string& why, const std::string& where);
    void RestoreDelays(const ControlHost& host, const Plan& p);

    uint32_t data_id_;
    std::string name_;
    int32_t spin_lock_;
    bool auto_restart_ = true;
    std::optional<Plan> plan_;
    // The last test a client began, for upsTestId.
    std::optional<WellKnownTest> last_test_;
    // A shutdown taken by the UPS: when its output goes off and comes back.
    std::optional<Clock::time_point> off_at_;
    std::optional<Clock::time_point> on_at_;
    // The test whose upsTestStartTime is known (its start), and that value.
    std::time_t start_of_ = 0;
    uint32_t start_ticks_ = 0;
};

}  // namespace jx3snmp
