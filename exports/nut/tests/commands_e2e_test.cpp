// Commands through the UPS network server with the real upscmd and upsrw
// (nut-client) against the host polling the simulator: what reaches the
// line (the simulator's log), the effect the clients then read, and every
// refusal keeping the line untouched.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"
#include "tests/e2e/e2e_support.h"

namespace nuttest {
namespace {

using e2e::TempDir;

constexpr const char* kUpsc = "/bin/upsc";
constexpr const char* kUpscmd = "/bin/upscmd";
constexpr const char* kUpsrw = "/bin/upsrw";
// The poll commands; every other command in the simulator's log came from
// a client.
bool IsPoll(const std::string& c) {
    return c == "RT" || c == "Q1" || c == "Q6";
}

class Commands : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {kUpsc, kUpscmd, kUpsrw})
            ASSERT_EQ(::access(p, X_OK), 0)
                << p << " missing: install nut-client (scripts/deps.sh)";
    }

    // The simulator (minutes of `minute` seconds, commands taken as `mode`)
    // and the host polling it with `extra` options; users "admin" (every
    // command, shutdown.return by name, and "set") and "mon" (none).
    void Start(const std::vector<std::string>& extra, const std::string& mode = "ack",
               const std::string& minute = "6") {
        e2e::WriteFile(dir / "scenario.json", Scenario());
        sim_log = dir / "sim.log";
        sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", sim_log, "--commands",
                             mode, "--minute-seconds", minute});
        e2e::WriteFile(dir / "settings.json",
                       R"({"nutUsers": [{"name": "admin", "passwordHash": ")" + HashOf("pw") +
                           R"(", "upses": ["jx3-1"], "instcmds": ["all", "shutdown.return"],)"
                           R"( "actions": ["set"]}, {"name": "mon", "passwordHash": ")" +
                           HashOf("mon-pw") + R"(", "upses": ["jx3-1"]}]})");
        std::vector<std::string> args = {
            "--port", sim.port,     "--interval", kServedInterval,
            "--db",   dir / "h.db", "--settings", dir / "settings.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        host = StartHost(dir, args);
        ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
        ups = host.at("jx3-1");
    }

    Ran Cmd(const std::vector<std::string>& args, const std::string& user = "admin",
            const std::string& pw = "pw") {
        // upscmd takes its options before the UPS.
        std::vector<std::string> argv = {kUpscmd, "-u", user, "-p", pw};
        std::size_t k = 0;
        for (; k < args.size() && args[k] == "-w"; ++k) argv.push_back(args[k]);
        argv.push_back(ups);
        argv.insert(argv.end(), args.begin() + static_cast<std::ptrdiff_t>(k), args.end());
        return RunProgram(argv);
    }
    std::string Var(const std::string& var) {
        Ran r = RunProgram({kUpsc, ups, var});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }
    // The commands of the clients that reached the line, in order.
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
            if (!IsPoll(a.command)) out.push_back(a.command);
        return out;
    }
    bool Logged(const std::string& text) { return host.process->WaitForStderr(text, kLong); }
    bool WaitSent(std::size_t n) {
        return WaitUntil([&] { return Sent().size() >= n; });
    }

    TempDir dir;
    e2e::Sim sim;
    std::string sim_log;
    Host host;
    std::string ups;
};

TEST_F(Commands, UpscmdAndUpsrwReachTheUnitAndItsStatusShowsTheEffect) {
    Start({"--allow-commands"});
    Ran list = RunProgram({kUpscmd, "-l", ups});
    ASSERT_EQ(list.status, 0) << list.err;
    for (const char* c :
         {"test.battery.start.quick - Start a quick battery test", "test.battery.start.deep",
          "test.battery.start", "test.battery.stop", "beeper.toggle", "beeper.enable",
          "beeper.disable", "shutdown.stayoff", "shutdown.return", "shutdown.stop"})
        EXPECT_NE(list.out.find(c), std::string::npos) << c << "\n" << list.out;

    // The beeper: with tracking, upscmd waits for the UPS's "(ACK".
    ASSERT_EQ(Var("ups.beeper.status"), "enabled");
    Ran toggle = Cmd({"-w", "beeper.toggle"});
    EXPECT_EQ(toggle.status, 0) << toggle.out << toggle.err;
    EXPECT_NE((toggle.out + toggle.err).find("SUCCESS"), std::string::npos) << toggle.out;
    EXPECT_TRUE(WaitUntil([&] { return Var("ups.beeper.status") == "disabled"; }));
    // beeper.disable now has nothing to do and sends nothing; enable sends "Q".
    EXPECT_EQ(Cmd({"beeper.disable"}).status, 0);
    EXPECT_EQ(Cmd({"beeper.enable"}).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return Var("ups.beeper.status") == "enabled"; }));

    // A test of 1 minute (6 s here): the test bit shows as CAL.
    EXPECT_EQ(Cmd({"test.battery.start", "1"}).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return Var("ups.status").find("CAL") != std::string::npos; }));
    EXPECT_EQ(Cmd({"test.battery.stop"}).status, 0);
    EXPECT_TRUE(WaitUntil([&] { return Var("ups.status").find("CAL") == std::string::npos; }));

    // The delays, as upsrw lists and sets them; the shutdown sends them.
    Ran rw = RunProgram({kUpsrw, ups});
    EXPECT_NE(rw.out.find("[ups.delay.shutdown]"), std::string::npos) << rw.out << rw.err;
    EXPECT_NE(rw.out.find("Value: 30"), std::string::npos) << rw.out;
    Ran set = RunProgram({kUpsrw, "-s", "ups.delay.shutdown=60", "-u", "admin", "-p", "pw", ups});
    EXPECT_EQ(set.status, 0) << set.out << set.err;
    Ran set2 = RunProgram({kUpsrw, "-s", "ups.delay.start=120", "-u", "admin", "-p", "pw", ups});
    EXPECT_EQ(set2.status, 0) << set2.out << set2.err;
    EXPECT_EQ(Var("ups.delay.shutdown"), "60");
    EXPECT_EQ(Cmd({"-w", "shutdown.return"}).status, 0);
    // A second shutdown while this one is pending is refused.
    Ran second = Cmd({"shutdown.return"});
    EXPECT_NE(second.status, 0);
    EXPECT_NE(second.err.find("ERR INVALID-ARGUMENT"), std::string::npos) << second.err;
    EXPECT_EQ(Cmd({"shutdown.stop"}).status, 0);

    ASSERT_TRUE(WaitSent(6));
    const std::vector<std::string> sent = Sent();
    EXPECT_EQ(sent, (std::vector<std::string>{"Q", "Q", "T01", "CT", "S01R0002", "C"}))
        << ::testing::PrintToString(sent);
    EXPECT_TRUE(Logged("\"beeper.toggle\" from admin at UPS network client 127.0.0.1"));
    EXPECT_TRUE(Logged("confirmed, by the status bit"));
}

TEST_F(Commands, EveryRefusalIsTheClientsErrorAndNothingReachesTheLine) {
    Start({"--allow-commands"});
    const struct {
        std::vector<std::string> args;
        const char* user;
        const char* pw;
        const char* error;
    } cases[] = {
        {{"beeper.toggle"}, "mon", "mon-pw", "ERR ACCESS-DENIED"},   // no instcmds
        {{"beeper.toggle"}, "admin", "wrong", "ERR ACCESS-DENIED"},  // wrong password
        {{"shutdown.stayoff"}, "admin", "pw", "ERR ACCESS-DENIED"},  // not listed by name
        {{"test.battery.start", "100"}, "admin", "pw", "ERR INVALID-VALUE"},
        {{"test.battery.start", "abc"}, "admin", "pw", "ERR INVALID-VALUE"},
        {{"beeper.toggle", "1"}, "admin", "pw", "ERR INVALID-VALUE"},
        {{"load.off"}, "admin", "pw", "ERR CMD-NOT-SUPPORTED"},
    };
    for (const auto& c : cases) {
        const Ran r = Cmd(c.args, c.user, c.pw);
        EXPECT_NE(r.status, 0) << ::testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.error), std::string::npos)
            << ::testing::PrintToString(c.args) << " " << c.user << ": " << r.err;
    }
    const struct {
        const char* assignment;
        const char* user;
        const char* pw;
        const char* error;
    } sets[] = {
        {"ups.delay.shutdown=60", "mon", "mon-pw", "ERR ACCESS-DENIED"},
        {"ups.delay.shutdown=61", "admin", "pw", "ERR INVALID-VALUE"},
        {"ups.delay.start=30", "admin", "pw", "ERR INVALID-VALUE"},
        {"input.voltage=230", "admin", "pw", "ERR READONLY"},
    };
    for (const auto& s : sets) {
        const Ran r = RunProgram({kUpsrw, "-s", s.assignment, "-u", s.user, "-p", s.pw, ups});
        EXPECT_NE(r.status, 0) << s.assignment;
        EXPECT_NE((r.out + r.err).find(s.error), std::string::npos)
            << s.assignment << ": " << r.out << r.err;
    }
    EXPECT_EQ(Var("ups.delay.shutdown"), "30");
    // A command that is taken goes out after all of them: it alone.
    EXPECT_EQ(Cmd({"-w", "test.battery.start.quick"}).status, 0);
    ASSERT_TRUE(WaitSent(1));
    EXPECT_EQ(Sent(), std::vector<std::string>{"T"});
    EXPECT_TRUE(Logged("INSTCMD jx3-1 beeper.toggle from mon at 127.0.0.1 refused"));
    EXPECT_TRUE(Logged("refused: \"test.battery.start\" takes minutes from 1 to 99"));
}

// A UPS whose line stopped answering is stale: a command for it is
// refused, and none is left to reach it when it comes back.
TEST_F(Commands, AStaleUpsTakesNoCommand) {
    Start({"--allow-commands"});
    sim.process->Kill(SIGSTOP);
    EXPECT_TRUE(WaitUntil([&] {
        return RunProgram({kUpsc, ups, "ups.status"}).err.find("stale") != std::string::npos;
    }));
    const Ran r = Cmd({"beeper.toggle"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ERR DATA-STALE"), std::string::npos) << r.err;
    EXPECT_TRUE(Logged("refused: the UPS's data are stale"));
    sim.process->Kill(SIGCONT);
    EXPECT_TRUE(WaitUntil([&] { return Var("ups.status") == "OL"; }));
    EXPECT_TRUE(host.WaitRecords(host.RecordCount() + 2));
    EXPECT_TRUE(Sent().empty());
}

TEST_F(Commands, RefusedUnlessTheHostAllowsCommands) {
    Start({});
    Ran list = RunProgram({kUpscmd, "-l", ups});
    EXPECT_EQ(list.out.find("beeper.toggle"), std::string::npos) << list.out;
    const Ran r = Cmd({"beeper.toggle"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("ERR ACCESS-DENIED"), std::string::npos) << r.err;
    EXPECT_TRUE(host.WaitRecords(host.RecordCount() + 2));
    EXPECT_TRUE(Sent().empty());
    EXPECT_TRUE(Logged("commands are not enabled"));
}

TEST_F(Commands, AUnitThatRefusesACommand) {
    // "(NAK": upscmd's tracking prints that it failed (its status stays 0).
    Start({"--allow-commands"}, "nak");
    const Ran r = Cmd({"-w", "beeper.toggle"});
    EXPECT_NE((r.out + r.err).find("ERR FAILED"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(Logged("refused by the UPS, \"(NAK\""));
    EXPECT_EQ(Var("ups.beeper.status"), "enabled");
}

TEST_F(Commands, AUnitThatIgnoresACommandLeavesItUnconfirmed) {
    Start({"--allow-commands"}, "ignore");
    // Nothing comes back: taken as older firmware's silence, then not
    // confirmed by the beeper bit.
    EXPECT_EQ(Cmd({"-w", "beeper.toggle"}).status, 0);
    EXPECT_TRUE(Logged("not confirmed, the status bit did not show it"));
    EXPECT_EQ(Var("ups.beeper.status"), "enabled");
}

}  // namespace
}  // namespace nuttest
