// The battery self-test as the real upsc reads it (ups.test.result and
// ups.test.date), with tests begun by the real upscmd or by the host's
// schedule, against the host polling the simulator with its minutes
// shortened; and what reaches the simulator's line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/time_text.h"
#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace nuttest {
namespace {

using e2e::TempDir;

constexpr const char* kUpsc = "/bin/upsc";
constexpr const char* kUpscmd = "/bin/upscmd";
constexpr const char* kOnLine = "00000001";
constexpr const char* kOnBattery = "10000001";

// "HH:MM:SS" of the local time `seconds` from now.
std::string ClockIn(int seconds) {
    const std::time_t t = std::time(nullptr) + seconds;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
    return buf;
}

class SelfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {kUpsc, kUpscmd})
            ASSERT_EQ(::access(p, X_OK), 0)
                << p << " missing: install nut-client (scripts/deps.sh)";
    }

    // The simulator: minutes of `minute` seconds, its tests showing
    // `outcome`, commands taken as `mode`, Q1's status bits `bits`.
    void StartSim(const std::string& outcome = "pass", const std::string& minute = "30",
                  const std::string& mode = "ack", const std::string& bits = kOnLine) {
        e2e::WriteFile(*tmp / "scenario.json", Scenario(bits));
        sim_log = *tmp / "sim.log";
        sim = e2e::StartSim({"--scenario", *tmp / "scenario.json", "--log", sim_log, "--commands",
                             mode, "--minute-seconds", minute, "--test-outcome", outcome});
    }
    // The host polling it, its port configured with `self_test` (a JSON
    // object, "" none); user "admin" may send every command.
    void StartHost(const std::string& self_test = "") {
        e2e::WriteFile(*tmp / "settings.json",
                       R"({"nutUsers": [{"name": "admin", "passwordHash": ")" + HashOf("pw") +
                           R"(", "upses": ["jx3-1"], "instcmds": ["all"]}]})");
        e2e::WriteFile(*tmp / "host.json",
                       R"({"ports": [{"path": ")" + sim.port + "\"" +
                           (self_test.empty() ? "" : ", \"self-test\": " + self_test) + "}]}");
        host = nuttest::StartHost(
            *tmp, {"--config", *tmp / "host.json", "--interval", kServedInterval, "--db",
                   *tmp / "h.db", "--settings", *tmp / "settings.json", "--allow-commands"});
        ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
        ups = host.at("jx3-1");
    }
    void StopHost() {
        host.process->Kill(SIGTERM);
        EXPECT_EQ(host.process->Wait(kLong), 0) << host.process->Err();
    }

    Ran Cmd(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {kUpscmd, "-u", "admin", "-p", "pw", ups};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }
    std::string Var(const std::string& var) {
        Ran r = RunProgram({kUpsc, ups, var});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    bool WaitResult(const std::string& result, double timeout_s = kLong) {
        return WaitUntil([&] { return Var("ups.test.result") == result; }, timeout_s);
    }
    // The commands of the clients and the schedule that reached the line.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
            if (a.command != "RT" && a.command != "Q1" && a.command != "Q6")
                out.push_back(a.command);
        return out;
    }

    std::unique_ptr<TempDir> tmp = std::make_unique<TempDir>();
    e2e::Sim sim;
    std::string sim_log;
    Host host;
    std::string ups;
};

// ups.test.date is the local time the test began, in the form upsc shows.
void ExpectDateBetween(const std::string& date, std::time_t from, std::time_t to) {
    const std::optional<std::time_t> t = jx3common::LocalSecondsOf(date);
    ASSERT_TRUE(t.has_value()) << "ups.test.date \"" << date << "\"";
    EXPECT_GE(*t, from) << date;
    EXPECT_LE(*t, to) << date;
}

TEST_F(SelfTest, ATestBegunByUpscmdEndsAsItsBitsAndReadingsSay) {
    const struct {
        const char* what;
        const char* outcome;  // the simulator's --test-outcome
        const char* minute;
        const char* mode;
        std::vector<std::string> command;
        bool stop;  // test.battery.stop once it is in progress
        const char* result;
        const char* logged;  // why, in the host's log
    } cases[] = {
        {"a quick test",
         "pass",
         "30",
         "ack",
         {"test.battery.start.quick"},
         false,
         "Done and passed",
         "self-test (test.battery.start.quick): Done and passed"},
        {"the battery low bit during a quick test",
         "battery-low",
         "30",
         "ack",
         {"test.battery.start.quick"},
         false,
         "Done and warning",
         "the battery went low during the test"},
        {"a weak battery's voltage",
         "weak",
         "30",
         "ack",
         {"test.battery.start.quick"},
         false,
         "Done and warning",
         "battery.voltage fell to 163.4 V from 217.9 V"},
        {"the UPS failed bit",
         "ups-failed",
         "6",
         "ack",
         {"test.battery.start", "1"},
         false,
         "Done and error",
         "its UPS failed bit"},
        // The charge runs down to the simulator's 25 % with the low bit up:
        // a deep test's course.
        {"a deep test to a low battery",
         "battery-low",
         "3",
         "ack",
         {"test.battery.start.deep"},
         false,
         "Done and passed",
         "self-test (test.battery.start.deep): Done and passed"},
        {"stopped by a client",
         "pass",
         "30",
         "ack",
         {"test.battery.start.quick"},
         true,
         "Aborted",
         "stopped by test.battery.stop from admin at UPS network client 127.0.0.1"},
        {"a unit that takes no command",
         "pass",
         "30",
         "ignore",
         {"test.battery.start.quick"},
         false,
         "Done and error",
         "its test bit did not come up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = Host();
        sim = e2e::Sim();
        tmp = std::make_unique<TempDir>();
        StartSim(c.outcome, c.minute, c.mode);
        ASSERT_NO_FATAL_FAILURE(StartHost());
        EXPECT_EQ(Var("ups.test.result"), "No test initiated");
        EXPECT_EQ(Var("ups.test.date"), "") << "no date before the first test";
        const std::time_t before = std::time(nullptr);
        const Ran r = Cmd(c.command);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(WaitResult("In progress", 20.0));
        if (c.stop) {
            EXPECT_EQ(Cmd({"test.battery.stop"}).status, 0);
        }
        EXPECT_TRUE(WaitResult(c.result)) << Var("ups.test.result");
        EXPECT_TRUE(host.process->WaitForStderr(c.logged, kLong)) << host.process->Err();
        ExpectDateBetween(Var("ups.test.date"), before, std::time(nullptr));
        StopHost();
    }
}

// Q1 and Q6 as real units send them (docs of captured answers): a unit
// that reports its own failure ("00110000": bypass, UPS failed) errs in
// its test; one with only phase 1 wired, placeholders and all, passes.
TEST_F(SelfTest, RealUnitsAnswersTellTheResultToo) {
    const std::string q6 =
        R"(["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",)"
        R"( "---", "027.1", "---.-", "26.5", "02293", "100", "82", "00000000", "00000000", "11"])";
    const struct {
        const char* what;
        const char* q1;
        const char* result;
    } cases[] = {
        {"a failed unit",
         R"(["208.4", "140.0", "208.4", "034", "59.9", "2.05", "35.0", "00110000"])",
         "Done and error"},
        {"a sound unit",
         R"(["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "00000001"])",
         "Done and passed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = Host();
        sim = e2e::Sim();
        tmp = std::make_unique<TempDir>();
        e2e::WriteFile(*tmp / "scenario.json",
                       R"({"drift": false, "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90",)"
                       R"( "220", "50.0", "32", "76"], "Q1": )" +
                           std::string(c.q1) + R"(, "Q6": )" + q6 + "}");
        sim_log = *tmp / "sim.log";
        sim = e2e::StartSim(
            {"--scenario", *tmp / "scenario.json", "--log", sim_log, "--minute-seconds", "30"});
        ASSERT_NO_FATAL_FAILURE(StartHost());
        ASSERT_EQ(Var("battery.voltage"), "27.1");
        ASSERT_EQ(Cmd({"test.battery.start.quick"}).status, 0);
        EXPECT_TRUE(WaitResult("In progress", 20.0));
        EXPECT_TRUE(WaitResult(c.result)) << Var("ups.test.result");
        StopHost();
    }
}

// A start the unit refuses began no test: the result stays as it was.
TEST_F(SelfTest, AStartTheUnitRefusesLeavesTheResult) {
    StartSim("pass", "30", "nak");
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_EQ(Cmd({"test.battery.start.quick"}).status, 0);
    ASSERT_TRUE(host.process->WaitForStderr(
        "\"test.battery.start.quick\" from admin at UPS network client 127.0.0.1 (\"T\\r\"): "
        "refused by the UPS, \"(NAK\"",
        kLong))
        << host.process->Err();
    const std::size_t seen = host.RecordCount();
    ASSERT_TRUE(host.WaitRecords(seen + 2));
    EXPECT_EQ(Var("ups.test.result"), "No test initiated");
    EXPECT_EQ(Var("ups.test.date"), "");
}

TEST_F(SelfTest, TheResultAndItsDateSurviveARestart) {
    StartSim();
    ASSERT_NO_FATAL_FAILURE(StartHost());
    ASSERT_EQ(Cmd({"test.battery.start.quick"}).status, 0);
    ASSERT_TRUE(WaitResult("Done and passed"));
    const std::string date = Var("ups.test.date");
    StopHost();
    ASSERT_NO_FATAL_FAILURE(StartHost());
    EXPECT_EQ(Var("ups.test.result"), "Done and passed");
    EXPECT_EQ(Var("ups.test.date"), date);
    // And the status line the host logs on SIGUSR1.
    host.process->Kill(SIGUSR1);
    EXPECT_TRUE(host.process->WaitForStderr("records published, self-test Done and passed", kLong))
        << host.process->Err();
}

TEST_F(SelfTest, TheScheduleSendsItsTestAtItsTime) {
    StartSim();
    const std::time_t before = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(
        StartHost(R"({"every-days": 14, "at": ")" + ClockIn(4) + R"(", "kind": "quick"})"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(WaitResult("In progress", 20.0));
    EXPECT_TRUE(WaitResult("Done and passed"));
    ExpectDateBetween(Var("ups.test.date"), before + 3, std::time(nullptr));
    EXPECT_EQ(Sent(), std::vector<std::string>{"T"});
    EXPECT_TRUE(host.process->WaitForStderr(
        "\"test.battery.start.quick\" from schedule at host (\"T\\r\"): confirmed", kLong))
        << host.process->Err();
}

TEST_F(SelfTest, TheScheduleSendsNothingWhileOnBattery) {
    StartSim("pass", "30", "ack", kOnBattery);
    ASSERT_NO_FATAL_FAILURE(StartHost(R"({"every-days": 1, "at": ")" + ClockIn(3) + R"("})"));
    EXPECT_TRUE(host.process->WaitForStderr(
        "scheduled self-test skipped: the UPS is on battery; tried again at ", kLong))
        << host.process->Err();
    // Polled on for a while after the slot: nothing is sent.
    const std::size_t seen = host.RecordCount();
    ASSERT_TRUE(host.WaitRecords(seen + 3));
    EXPECT_TRUE(Sent().empty()) << ::testing::PrintToString(Sent());
    EXPECT_EQ(Var("ups.test.result"), "No test initiated");
}

// The slot passes while the host is down: the host back tests once, not
// once per slot missed, and not again until the next one.
TEST_F(SelfTest, AHostDownAtTheSlotTestsOnceWhenBack) {
    StartSim();
    const std::string at = ClockIn(5);
    ASSERT_NO_FATAL_FAILURE(StartHost(R"({"every-days": 1, "at": ")" + at + R"("})"));
    StopHost();
    ASSERT_TRUE(Sent().empty()) << "the host stopped before the slot";
    std::this_thread::sleep_for(std::chrono::seconds(6));  // past the slot, the host down
    ASSERT_NO_FATAL_FAILURE(StartHost(R"({"every-days": 1, "at": ")" + at + R"("})"));
    EXPECT_TRUE(WaitResult("Done and passed"));
    const std::size_t seen = host.RecordCount();
    ASSERT_TRUE(host.WaitRecords(seen + 3));
    EXPECT_EQ(Sent(), std::vector<std::string>{"T"});
    EXPECT_TRUE(
        host.process->WaitForStderr("scheduled self-test (test.battery.start.quick) "
                                    "queued as command 1; next due at ",
                                    kLong))
        << host.process->Err();
}

}  // namespace
}  // namespace nuttest
