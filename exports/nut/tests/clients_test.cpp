// jx3-host's UPS network server read by the real clients of Debian's
// nut-client package: upsc, upsmon and upslog.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "driver/jx3_50m_fields.h"
#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"
#include "http/tests/http_client.h"
#include "model/jx3_50m_readings.h"
#include "tests/e2e/e2e_support.h"

namespace nuttest {
namespace {

using e2e::Process;
using e2e::TempDir;

constexpr const char* kUpsc = "/bin/upsc";
constexpr const char* kUpslog = "/bin/upslog";
// Debian's /sbin/upsmon is a wrapper that wants a system configuration.
constexpr const char* kUpsmon = "/lib/nut/upsmon";

// "name: value" lines of upsc, by name.
std::map<std::string, std::string> VarsOf(const std::string& out) {
    std::map<std::string, std::string> vars;
    std::size_t at = 0;
    for (std::size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = out.substr(at, nl - at);
        const std::size_t colon = line.find(": ");
        if (colon != std::string::npos) vars[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return vars;
}

// The fields of the last answer of each kind in the simulator's log.
std::map<jx3driver::Answer, std::vector<std::string>> LastAnswers(const std::string& log) {
    std::map<jx3driver::Answer, std::vector<std::string>> out;
    const std::pair<const char*, jx3driver::Answer> kinds[] = {{"RT", jx3driver::Answer::RT},
                                                               {"Q1", jx3driver::Answer::Q1},
                                                               {"Q6", jx3driver::Answer::Q6}};
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(log)) {
        for (const auto& [name, kind] : kinds) {
            if (a.command != name || a.answer.size() < 3) continue;
            std::vector<std::string> fields;
            // "(" and the fields, less the byte before the CR, which the driver drops.
            const std::string body = a.answer.substr(1, a.answer.size() - 3);
            std::size_t at = 0;
            for (std::size_t sp; (sp = body.find(' ', at)) != std::string::npos; at = sp + 1)
                fields.push_back(body.substr(at, sp - at));
            fields.push_back(body.substr(at));
            out[kind] = fields;
        }
    }
    return out;
}

class Clients : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* p : {kUpsc, kUpslog, kUpsmon})
            ASSERT_EQ(::access(p, X_OK), 0)
                << p << " missing: install nut-client (scripts/deps.sh)";
    }
};

TEST_F(Clients, UpscListsReadsAndRefusesAsItExpects) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim a = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", dir / "a.log"});
    e2e::Sim b = e2e::StartSim({});
    e2e::WriteFile(dir / "settings.json",
                   R"({"upsNames": {"2": "rack-b"}, "batteryChargeLow": 25})");
    Host host = StartHost(dir, {"--port", a.port, "--port", b.port, "--interval", kServedInterval,
                                "--db", dir / "h.db", "--settings", dir / "settings.json"});
    // Both UPSes have published.
    ASSERT_TRUE(host.WaitRecords(4)) << host.process->Err();

    const Ran list = RunProgram({kUpsc, "-l", "127.0.0.1:" + std::to_string(host.port)});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(list.out, "jx3-1\nrack-b\n");

    const Ran all = RunProgram({kUpsc, host.at("jx3-1")});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::map<std::string, std::string> vars = VarsOf(all.out);
    // Every reading as the simulator sent it, from its log.
    const auto sent = LastAnswers(dir / "a.log");
    ASSERT_EQ(sent.size(), 3u);
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        const jx3driver::FieldRow& f = jx3model::FieldOf(r);
        ASSERT_TRUE(vars.count(r.name)) << r.name << " missing in:\n" << all.out;
        EXPECT_EQ(vars.at(r.name), sent.at(f.answer).at(f.index)) << r.name;
    }
    const std::map<std::string, std::string> fixed = {
        {"ups.status", "OL"},
        {"battery.charge.low", "25"},
        {"battery.runtime.low", "180"},
        {"input.phases", "3"},
        {"output.phases", "3"},
        {"device.type", "ups"},
        {"driver.name", "jx3_50m"},
        {"ups.beeper.status", "enabled"},
        {"ups.test.result", "No test initiated"},
    };
    for (const auto& [name, value] : fixed) EXPECT_EQ(vars.count(name) ? vars.at(name) : "", value);
    // The driver's version is the host's own.
    const Ran version = RunProgram({e2e::HostPath(), "--version"});
    EXPECT_EQ(
        version.out,
        "jx3-host " + (vars.count("driver.version") ? vars.at("driver.version") : "?") + "\n");
    EXPECT_EQ(vars.count("driver.parameter.port"), 1u);
    EXPECT_EQ(vars.count("driver.parameter.pollinterval"), 1u);
    std::size_t rt = 0;
    for (const jx3driver::FieldRow& f : jx3driver::kFields)
        rt += f.answer == jx3driver::Answer::RT ? 1 : 0;
    // ups.test.date only once a test has begun.
    EXPECT_EQ(vars.count("ups.test.date"), 0u);
    EXPECT_EQ(vars.size(), jx3model::kReadingCount + 12 + rt) << all.out;

    const Ran one = RunProgram({kUpsc, host.at("jx3-1"), "input.L2-N.voltage"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(one.out, "222.1\n");
    const Ran other = RunProgram({kUpsc, host.at("rack-b"), "device.type"});
    EXPECT_EQ(other.out, "ups\n") << other.err;

    struct Refusal {
        std::vector<std::string> args;
        const char* error;
    };
    const Refusal refusals[] = {
        {{host.at("jx3-9")}, "Error: Unknown UPS"},
        {{host.at("jx3-9"), "ups.status"}, "Error: Unknown UPS"},
        {{host.at("jx3-1"), "no.such.variable"}, "Error: Variable not supported by UPS"},
        // The clients logged in are told to their users only.
        {{"-c", host.at("jx3-1")}, "Error: Access denied"},
    };
    for (const Refusal& r : refusals) {
        std::vector<std::string> argv{kUpsc};
        argv.insert(argv.end(), r.args.begin(), r.args.end());
        const Ran got = RunProgram(argv);
        EXPECT_NE(got.status, 0) << ::testing::PrintToString(r.args);
        EXPECT_NE(got.err.find(r.error), std::string::npos)
            << ::testing::PrintToString(r.args) << ": " << got.err;
    }
}

TEST_F(Clients, UpscSaysDataStaleForAUpsNotRead) {
    TempDir dir;
    // The port is not there: nothing is ever published.
    Host host =
        StartHost(dir, {"--port", dir / "no-port", "--interval", "0.3", "--db", dir / "h.db"});
    ASSERT_TRUE(host.process->WaitForStderr("cannot open the port", kLong));
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{kUpsc, host.at("jx3-1")},
          std::vector<std::string>{kUpsc, host.at("jx3-1"), "ups.status"}}) {
        const Ran r = RunProgram(args);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Error: Data stale"), std::string::npos) << r.err;
    }
    const Ran list = RunProgram({kUpsc, "-l", "127.0.0.1:" + std::to_string(host.port)});
    EXPECT_EQ(list.out, "jx3-1\n") << list.err;
}

// After a restart the record restored from the cache is served while it is
// fresh by the time it was polled, then no more: here the UPS answers
// nothing after the restart, so no newer record comes.
TEST_F(Clients, ARestoredRecordIsServedOnlyWhileFresh) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario("00000001", "77"));
    {
        e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
        Process first(e2e::HostArgs(
            {"--port", sim.port, "--interval", "0.3", "--rounds", "2", "--db", dir / "h.db"}));
        ASSERT_EQ(first.Wait(kLong), 0) << first.Err();
    }
    // Rounds every 4 s: the restored record is fresh for 12 s after it was polled.
    e2e::Sim silent = e2e::StartSim({"--silent-every", "1"});
    Host host = StartHost(dir, {"--port", silent.port, "--interval", "4", "--db", dir / "h.db"});
    ASSERT_TRUE(host.process->WaitForStderr("port open", kLong)) << host.process->Err();
    const Ran now = RunProgram({kUpsc, host.at("jx3-1"), "battery.charge"});
    EXPECT_EQ(now.out, "77\n") << now.err;
    EXPECT_TRUE(WaitUntil([&] {
        return RunProgram({kUpsc, host.at("jx3-1"), "battery.charge"})
                   .err.find("Error: Data stale") != std::string::npos;
    }));
}

TEST_F(Clients, UpslogWritesTheReadings) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario("00000001", "87"));
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host =
        StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db", dir / "h.db"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
    Process log({kUpslog, "-s", host.at("jx3-1"), "-l", "-", "-i", "1", "-f",
                 "%VAR input.voltage% %VAR ups.status% %VAR battery.charge% %VAR "
                 "output.L3.power.percent%"});
    // After its own first line, a line per second; the readings are fixed,
    // so every line from the first record on holds them.
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) {
        const std::optional<std::string> line = log.ReadLine(kLong);
        ASSERT_TRUE(line) << log.Err();
        lines.push_back(*line);
        if (*line == "221.3 OL 87 21") break;
    }
    EXPECT_EQ(lines.back(), "221.3 OL 87 21") << ::testing::PrintToString(lines) << log.Err();
}

// upsmon as a secondary monitor: logs in, then follows the UPS from line
// to battery and back, through a lost serial port, and down to low battery,
// where it calls its shutdown command.
// A unit with only phase 1 wired ("---.-" for the others), an input voltage
// too large for its field and a temperature below zero.
TEST_F(Clients, ReadingsTheUpsDidNotGiveAreNoVariables) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
  "Q1": ["6600.0", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "00000000"],
  "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
         "---", "027.1", "---.-", "-05.0", "02293", "100", "82", "00000000", "00000000", "11"]})");
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host =
        StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db", dir / "h.db"});
    // The first record is served once the second round has said the same.
    ASSERT_TRUE(host.WaitRecords(2)) << host.process->Err();

    const Ran all = RunProgram({kUpsc, host.at("jx3-1")});
    ASSERT_EQ(all.status, 0) << all.err;
    const std::map<std::string, std::string> vars = VarsOf(all.out);
    for (const char* absent :
         {"input.voltage", "input.L2-N.voltage", "input.L3-N.voltage", "output.L2-N.voltage",
          "output.L3-N.voltage", "output.L2.power.percent", "output.L3.power.percent",
          "battery.voltage.negative", "ups.alarm"}) {
        EXPECT_EQ(vars.count(absent), 0u) << absent << " in:\n" << all.out;
        if (std::string(absent) == "ups.alarm") continue;
        const Ran one = RunProgram({kUpsc, host.at("jx3-1"), absent});
        EXPECT_NE(one.status, 0) << absent;
        EXPECT_NE(one.err.find("Variable not supported by UPS"), std::string::npos)
            << absent << ": " << one.err;
    }
    const std::map<std::string, std::string> shown = {{"input.phases", "1"},
                                                      {"output.phases", "1"},
                                                      {"input.L1-N.voltage", "225.4"},
                                                      {"ups.temperature", "-5.0"},
                                                      {"battery.runtime", "2293"},
                                                      {"ups.status", "OL"},
                                                      {"ups.beeper.status", "disabled"}};
    for (const auto& [name, value] : shown)
        EXPECT_EQ(vars.count(name) ? vars.at(name) : "(none)", value) << name;
    // The host says once what it was sent, however many rounds send it.
    const std::string said = "the UPS sent \"6600.0\" for input.voltage, too large for its field";
    EXPECT_TRUE(host.process->WaitForStderr(said, kLong)) << host.process->Err();
    ASSERT_TRUE(host.WaitRecords(3)) << host.process->Err();
    EXPECT_EQ(e2e::LinesWith(host.process->Err(), said).size(), 1u) << host.process->Err();
}

TEST_F(Clients, UpsmonFollowsPowerCommunicationAndLowBattery) {
    TempDir dir;
    const std::string scenario = dir / "scenario.json";
    const std::string link = dir / "ups";
    e2e::WriteFile(scenario, Scenario());
    auto start_sim = [&] {
        return std::make_unique<Process>(
            std::vector<std::string>{e2e::SimPath(), "--scenario", scenario, "--link", link});
    };
    std::unique_ptr<Process> sim = start_sim();
    ASSERT_TRUE(sim->ReadLine(kLong)) << sim->Err();  // the pty is there

    // upsmon sends the password as one unquoted word: no spaces in it.
    const std::string hash = HashOf("mon-pass");
    e2e::WriteFile(dir / "settings.json", R"({"nutUsers": [{"name": "monuser", "passwordHash": ")" +
                                              hash + R"(", "upses": ["jx3-1"]}]})");
    Host host = StartHost(dir, {"--port", link, "--interval", kServedInterval, "--db", dir / "h.db",
                                "--settings", dir / "settings.json"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();

    const std::string events = dir / "events.log";
    e2e::WriteFile(dir / "notify.sh",
                   "#!/bin/sh\necho \"$NOTIFYTYPE $UPSNAME\" >> " + events + "\n");
    e2e::WriteFile(dir / "shutdown.sh", "#!/bin/sh\necho down >> " + dir / "shutdown.log" + "\n");
    ::chmod((dir / "notify.sh").c_str(), 0755);
    ::chmod((dir / "shutdown.sh").c_str(), 0755);
    // The guide's MONITOR line as an admin copies it, with this test's
    // port and password in place of its own.
    const std::string guide = e2e::ReadFile(std::string(JX3_SOURCE_DIR) + "/docs/admin-guide.md");
    const std::string kGuideLine = "MONITOR jx3-1@127.0.0.1:3493 1 monuser PASSWORD secondary";
    ASSERT_NE(guide.find("`" + kGuideLine + "`"), std::string::npos)
        << "docs/admin-guide.md no longer gives the upsmon line this test runs";
    std::string monitor = kGuideLine;
    monitor.replace(monitor.find("jx3-1@127.0.0.1:3493"), std::strlen("jx3-1@127.0.0.1:3493"),
                    host.at("jx3-1"));
    monitor.replace(monitor.find("PASSWORD"), std::strlen("PASSWORD"), "mon-pass");
    std::string conf = monitor +
                       "\n"
                       "MINSUPPLIES 1\nPOLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 3\nFINALDELAY 0\n"
                       "NOTIFYCMD " +
                       dir / "notify.sh" + "\nSHUTDOWNCMD \"" + dir / "shutdown.sh" +
                       "\"\nPOWERDOWNFLAG " + dir / "killpower" + "\n";
    for (const char* e : {"ONLINE", "ONBATT", "LOWBATT", "COMMBAD", "COMMOK"})
        conf += std::string("NOTIFYFLAG ") + e + " EXEC\n";
    e2e::WriteFile(dir / "upsmon.conf", conf);
    ::chmod((dir / "upsmon.conf").c_str(), 0640);  // upsmon refuses one others can read

    bool isolated = false;
    const std::vector<std::string> argv = UpsmonArgv(dir.path(), &isolated);
    // Outside a namespace of its own, upsmon refuses to start beside a live
    // one: this test cannot then run twice at once on one machine, so say
    // that plainly.
    if (!isolated && e2e::Exists("/run/nut/upsmon.pid")) {
        const std::string pid = e2e::ReadFile("/run/nut/upsmon.pid");
        const std::string comm = "/proc/" + pid.substr(0, pid.find('\n')) + "/comm";
        ASSERT_FALSE(!pid.empty() && e2e::Exists(comm) && e2e::ReadFile(comm) == "upsmon\n")
            << "another upsmon runs on this machine (pid " << pid << ")";
    }
    Process upsmon(argv);
    // Stopped by SIGTERM whatever happens: killed outright, upsmon's
    // parent would leave its child spinning.
    struct Stop {
        Process& p;
        ~Stop() {
            p.Kill(SIGTERM);
            try {
                p.Wait(kLong);
            } catch (const std::exception&) {
            }
        }
    } stop{upsmon};

    // Logged in as a secondary: the server counts the login.
    Client probe(host.port);
    ASSERT_TRUE(WaitUntil([&] {
        return Ask(probe, "GET NUMLOGINS jx3-1") == std::vector<std::string>{"NUMLOGINS jx3-1 1"};
    })) << upsmon.Err();
    // Who is logged in is for a user of the UPS only.
    EXPECT_EQ(Ask(probe, "LIST CLIENT jx3-1"), std::vector<std::string>{"ERR ACCESS-DENIED"});
    EXPECT_EQ(Ask(probe, "USERNAME monuser"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(probe, "PASSWORD mon-pass"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(probe, "LOGIN jx3-1"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(probe, "LIST CLIENT jx3-1"),
              (std::vector<std::string>{"BEGIN LIST CLIENT jx3-1", "CLIENT jx3-1 127.0.0.1",
                                        "CLIENT jx3-1 127.0.0.1", "END LIST CLIENT jx3-1"}));
    ASSERT_EQ(Ask(probe, "LOGOUT"), std::vector<std::string>{"OK Goodbye"});

    auto lines_of = [&] {
        std::vector<std::string> out;
        if (!e2e::Exists(events)) return out;
        const std::string text = e2e::ReadFile(events);
        std::size_t at = 0;
        for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            out.push_back(text.substr(at, nl - at));
        return out;
    };
    const std::string ups = host.at("jx3-1");
    auto wait_event = [&](const std::string& event) {
        const std::string want = event + " " + ups;
        return WaitUntil([&] {
            const auto l = lines_of();
            return std::find(l.begin(), l.end(), want) != l.end();
        });
    };
    auto switch_to = [&](const std::string& q1_status, const std::string& charge) {
        WriteAtomically(scenario, Scenario(q1_status, charge));
        sim->Kill(SIGHUP);
    };

    switch_to("10000001", "80");
    ASSERT_TRUE(wait_event("ONBATT")) << upsmon.Err();
    switch_to("00000001", "90");
    ASSERT_TRUE(wait_event("ONLINE")) << upsmon.Err();

    // The serial port is lost (the simulator and its pty go), then back
    // behind the same path.
    sim->Kill(SIGTERM);
    EXPECT_EQ(sim->Wait(kLong), 0);
    ASSERT_TRUE(wait_event("COMMBAD")) << upsmon.Err();
    sim = start_sim();
    ASSERT_TRUE(wait_event("COMMOK")) << upsmon.Err() << host.process->Err();

    // On battery at the low level (20 %): low battery, and the shutdown.
    switch_to("10000001", "20");
    ASSERT_TRUE(wait_event("LOWBATT")) << upsmon.Err();
    ASSERT_TRUE(WaitUntil([&] { return e2e::Exists(dir / "shutdown.log"); })) << upsmon.Err();
    EXPECT_EQ(e2e::ReadFile(dir / "shutdown.log"), "down\n");

    // Each event came once, as it happened: ONBATT again on the way down to
    // low battery, that last pair in either order (upsmon starts the notify
    // commands of one poll side by side).
    std::vector<std::string> got;
    for (const std::string& l : lines_of()) got.push_back(l.substr(0, l.find(' ')));
    ASSERT_EQ(got.size(), 6u) << ::testing::PrintToString(got);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"ONBATT", "ONLINE", "COMMBAD", "COMMOK"}));
    std::sort(got.begin() + 4, got.end());
    EXPECT_EQ(got[4], "LOWBATT");
    EXPECT_EQ(got[5], "ONBATT");
}

// The settings of two monitors' users: "monuser" ("mon-pass") and the
// primary "admin" ("admin-pass"), each for jx3-1.
void WriteMonitorUsers(const std::string& path) {
    e2e::WriteFile(path, R"({"nutUsers": [{"name": "monuser", "passwordHash": ")" +
                             HashOf("mon-pass") +
                             R"(", "upses": ["jx3-1"]}, {"name": "admin", "passwordHash": ")" +
                             HashOf("admin-pass") + R"(", "upses": ["jx3-1"], "primary": true}]})");
}

// A primary and a secondary upsmon on one UPS, each in a namespace of its
// own: at low battery on battery the primary sets FSD, the server shows it
// in ups.status, and the secondary shuts down on it (well before it would
// give up waiting for the primary); a client without primary rights may
// not set it.
TEST_F(Clients, APrimarysForcedShutdownReachesTheSecondary) {
    const std::string problem = MountNamespaceProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    TempDir dir;
    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario("00000001", "90"));
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    WriteMonitorUsers(dir / "settings.json");
    Host host = StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db",
                                dir / "h.db", "--settings", dir / "settings.json"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();

    // Each monitor's configuration, events and shutdown in a folder of its own.
    auto monitor = [&](const std::string& role, const std::string& user, const std::string& pw) {
        const std::string d = dir / role;
        ::mkdir(d.c_str(), 0700);
        e2e::WriteFile(d + "/notify.sh",
                       "#!/bin/sh\necho \"$NOTIFYTYPE $UPSNAME\" >> " + d + "/events.log\n");
        e2e::WriteFile(d + "/shutdown.sh", "#!/bin/sh\necho down >> " + d + "/shutdown.log\n");
        ::chmod((d + "/notify.sh").c_str(), 0755);
        ::chmod((d + "/shutdown.sh").c_str(), 0755);
        // HOSTSYNC: how long each waits for the other; a secondary that
        // saw no FSD by then would give up on the primary.
        std::string conf = "MONITOR " + host.at("jx3-1") + " 1 " + user + " " + pw + " " + role +
                           "\nMINSUPPLIES 1\nPOLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 5\n"
                           "FINALDELAY 0\nHOSTSYNC 15\nNOTIFYCMD " +
                           d + "/notify.sh\nSHUTDOWNCMD \"" + d + "/shutdown.sh\"\nPOWERDOWNFLAG " +
                           d + "/killpower\n";
        for (const char* e : {"ONBATT", "LOWBATT", "FSD", "SHUTDOWN"})
            conf += std::string("NOTIFYFLAG ") + e + " EXEC\n";
        e2e::WriteFile(d + "/upsmon.conf", conf);
        ::chmod((d + "/upsmon.conf").c_str(), 0640);
        return d;
    };
    const std::string primary_dir = monitor("primary", "admin", "admin-pass");
    const std::string secondary_dir = monitor("secondary", "monuser", "mon-pass");
    struct Stop {
        Process& p;
        ~Stop() {
            p.Kill(SIGTERM);
            try {
                p.Wait(kLong);
            } catch (const std::exception&) {
            }
        }
    };
    Process primary(UpsmonArgv(primary_dir));
    Stop stop_primary{primary};
    Process secondary(UpsmonArgv(secondary_dir));
    Stop stop_secondary{secondary};

    Client probe(host.port);
    ASSERT_TRUE(WaitUntil([&] {
        return Ask(probe, "GET NUMLOGINS jx3-1") == std::vector<std::string>{"NUMLOGINS jx3-1 2"};
    })) << primary.Err()
        << secondary.Err();
    // Neither a client that is not logged in nor a secondary may set it.
    EXPECT_EQ(Ask(probe, "FSD jx3-1"), std::vector<std::string>{"ERR ACCESS-DENIED"});
    Client other(host.port);
    EXPECT_EQ(Ask(other, "USERNAME monuser"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(other, "PASSWORD mon-pass"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(other, "LOGIN jx3-1"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(other, "FSD jx3-1"), std::vector<std::string>{"ERR ACCESS-DENIED"});
    EXPECT_EQ(Ask(probe, "GET VAR jx3-1 ups.status"),
              std::vector<std::string>{"VAR jx3-1 ups.status \"OL\""});

    // On battery at 15 %, below the limit of 20 %.
    WriteAtomically(scenario, Scenario("10000001", "15"));
    sim.process->Kill(SIGHUP);
    auto has_event = [](const std::string& d, const std::string& line) {
        const std::string path = d + "/events.log";
        return e2e::Exists(path) && e2e::ReadFile(path).find(line + "\n") != std::string::npos;
    };
    ASSERT_TRUE(WaitUntil([&] { return has_event(secondary_dir, "FSD " + host.at("jx3-1")); }))
        << primary.Err() << secondary.Err() << host.process->Err();
    EXPECT_EQ(Ask(probe, "GET VAR jx3-1 ups.status"),
              std::vector<std::string>{"VAR jx3-1 ups.status \"FSD OB LB\""});
    ASSERT_TRUE(WaitUntil([&] { return e2e::Exists(secondary_dir + "/shutdown.log"); }))
        << secondary.Err();
    ASSERT_TRUE(WaitUntil([&] { return e2e::Exists(primary_dir + "/shutdown.log"); }))
        << primary.Err();
    EXPECT_EQ(primary.Err().find("ACCESS-DENIED"), std::string::npos) << primary.Err();
    EXPECT_EQ(secondary.Err().find("Giving up on the primary"), std::string::npos)
        << secondary.Err();
    EXPECT_TRUE(host.process->WaitForStderr("forced shutdown set by a primary client", kLong))
        << host.process->Err();
    // FSD is held after the line is back, for the host's fsd-clear-after
    // (a minute by default).
    WriteAtomically(scenario, Scenario("00000001", "90"));
    sim.process->Kill(SIGHUP);
    const std::size_t now = host.RecordCount();
    ASSERT_TRUE(host.WaitRecords(now + 2));
    EXPECT_EQ(Ask(probe, "GET VAR jx3-1 ups.status"),
              std::vector<std::string>{"VAR jx3-1 ups.status \"FSD OL\""});
}

// How many times `text` is in `in`.
std::size_t Count(const std::string& in, const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
    return n;
}

// An outage from start to end with the real upsmon as primary and as
// secondary: on battery, low battery, the primary's FSD, both shut down;
// the line comes back, FSD clears after the host's fsd-clear-after, and a
// secondary that boots then stays up. The host's journal has each power
// event once. Then an administrator's clear-fsd, which clears FSD on
// battery at the host's next reload.
TEST_F(Clients, AnOutageShutsTheSiteDownAndLetsItComeBack) {
    const std::string problem = MountNamespaceProblem();
    if (!problem.empty()) GTEST_SKIP() << problem;
    TempDir dir;
    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario("00000001", "90"));
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    WriteMonitorUsers(dir / "settings.json");
    const std::string db = dir / "h.db";
    Host host = StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db", db,
                                "--settings", dir / "settings.json", "--fsd-clear-after", "3"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
    const std::string ups = host.at("jx3-1");

    auto monitor = [&](const std::string& name, const std::string& role, const std::string& user,
                       const std::string& pw) {
        const std::string d = dir / name;
        ::mkdir(d.c_str(), 0700);
        e2e::WriteFile(d + "/shutdown.sh", "#!/bin/sh\necho down >> " + d + "/shutdown.log\n");
        ::chmod((d + "/shutdown.sh").c_str(), 0755);
        const std::string conf = "MONITOR " + ups + " 1 " + user + " " + pw + " " + role +
                                 "\nMINSUPPLIES 1\nPOLLFREQ 1\nPOLLFREQALERT 1\nDEADTIME 5\n"
                                 "FINALDELAY 0\nHOSTSYNC 15\nSHUTDOWNCMD \"" +
                                 d + "/shutdown.sh\"\nPOWERDOWNFLAG " + d + "/killpower\n";
        e2e::WriteFile(d + "/upsmon.conf", conf);
        ::chmod((d + "/upsmon.conf").c_str(), 0640);
        return d;
    };
    // A running upsmon's monitoring child outlives its parent's SIGTERM by
    // a long while, holding the parent's standard error: both are told.
    struct Stop {
        Process& p;
        ~Stop() {
            std::vector<pid_t> children;
            const std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task/" +
                                      std::to_string(p.pid()) + "/children";
            if (e2e::Exists(tasks)) {
                std::istringstream in(e2e::ReadFile(tasks));
                for (pid_t c; in >> c;) children.push_back(c);
            }
            p.Kill(SIGTERM);
            for (pid_t c : children) ::kill(c, SIGTERM);
            try {
                p.Wait(kLong);
            } catch (const std::exception&) {
            }
        }
    };
    Client probe(host.port);
    auto status = [&] {
        const std::vector<std::string> a = Ask(probe, "GET VAR jx3-1 ups.status");
        return a.size() == 1 ? a[0] : ::testing::PrintToString(a);
    };
    auto status_is = [&](const std::string& words) {
        return WaitUntil([&] { return status() == "VAR jx3-1 ups.status \"" + words + "\""; });
    };
    auto logins = [&](int n) {
        return WaitUntil([&] {
            return Ask(probe, "GET NUMLOGINS jx3-1") ==
                   std::vector<std::string>{"NUMLOGINS jx3-1 " + std::to_string(n)};
        });
    };
    auto switch_to = [&](const std::string& q1_status, const std::string& charge,
                         const std::string& runtime = "2293") {
        WriteAtomically(scenario, Scenario(q1_status, charge, runtime));
        sim.process->Kill(SIGHUP);
    };

    const std::string primary_dir = monitor("primary", "primary", "admin", "admin-pass");
    const std::string secondary_dir = monitor("secondary", "secondary", "monuser", "mon-pass");
    {
        Process primary(UpsmonArgv(primary_dir));
        Stop stop_primary{primary};
        Process secondary(UpsmonArgv(secondary_dir));
        Stop stop_secondary{secondary};
        ASSERT_TRUE(logins(2)) << primary.Err() << secondary.Err();

        switch_to("10000001", "80");
        ASSERT_TRUE(status_is("OB")) << status();
        // The charge is still high, the runtime at battery.runtime.low's
        // 180 s: low battery, as upsmon expects the server to say.
        switch_to("10000001", "60", "180");
        ASSERT_TRUE(WaitUntil([&] { return e2e::Exists(secondary_dir + "/shutdown.log"); }))
            << secondary.Err() << host.process->Err();
        ASSERT_TRUE(WaitUntil([&] { return e2e::Exists(primary_dir + "/shutdown.log"); }))
            << primary.Err();
        EXPECT_EQ(status(), "VAR jx3-1 ups.status \"FSD OB LB\"");
    }  // both servers are down

    // The power is back: FSD holds for a while, then clears.
    switch_to("00000001", "60");
    ASSERT_TRUE(status_is("FSD OL")) << status();
    ASSERT_TRUE(status_is("OL")) << status() << host.process->Err();

    // A secondary that boots now sees the line and stays up, poll after poll.
    const std::string again_dir = monitor("again", "secondary", "monuser", "mon-pass");
    {
        Process again(UpsmonArgv(again_dir));
        Stop stop_again{again};
        ASSERT_TRUE(logins(1)) << again.Err();
        const std::size_t records = host.RecordCount();
        ASSERT_TRUE(host.WaitRecords(records + 5)) << host.process->Err();
        EXPECT_FALSE(e2e::Exists(again_dir + "/shutdown.log")) << again.Err();
        EXPECT_EQ(status(), "VAR jx3-1 ups.status \"OL\"");
    }

    // Each power event once in the journal, with the UPS's name (what the
    // host wrote is read up to the last of them).
    ASSERT_TRUE(host.process->WaitForStderr("jx3-1 (data id 1): forced shutdown cleared", kLong))
        << host.process->Err();
    const std::string err = host.process->Err();
    for (const char* line : {"jx3-1 (data id 1): on battery\n", "jx3-1 (data id 1): low battery\n",
                             "jx3-1 (data id 1): forced shutdown set by a primary client\n",
                             "jx3-1 (data id 1): back on line\n",
                             "jx3-1 (data id 1): forced shutdown cleared after 3 s on line\n"})
        EXPECT_EQ(Count(err, line), 1u) << line << err;

    // An administrator clears FSD while the UPS is still on battery: a
    // primary's FSD (set by hand here) holds until the host's reload takes
    // the request.
    switch_to("10000001", "80");
    ASSERT_TRUE(status_is("OB")) << status();
    Client primary(host.port);
    EXPECT_EQ(Ask(primary, "USERNAME admin"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(primary, "PASSWORD admin-pass"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(primary, "LOGIN jx3-1"), std::vector<std::string>{"OK"});
    EXPECT_EQ(Ask(primary, "FSD jx3-1"), std::vector<std::string>{"OK FSD-SET"});
    ASSERT_TRUE(status_is("FSD OB")) << status();
    const Ran cleared = RunProgram({e2e::HostPath(), "clear-fsd", "--db", db, "--ups", "jx3-1"});
    ASSERT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_TRUE(e2e::Exists(db + ".clear-fsd"));
    const std::size_t records = host.RecordCount();
    ASSERT_TRUE(host.WaitRecords(records + 2));
    EXPECT_EQ(status(), "VAR jx3-1 ups.status \"FSD OB\"") << "held until the reload";
    host.process->Kill(SIGHUP);
    ASSERT_TRUE(status_is("OB")) << status() << host.process->Err();
    EXPECT_FALSE(e2e::Exists(db + ".clear-fsd")) << "taken once";
    ASSERT_TRUE(host.process->WaitForStderr(
        "jx3-1 (data id 1): forced shutdown cleared by the administrator", kLong))
        << host.process->Err();
    EXPECT_EQ(Count(host.process->Err(), "jx3-1 (data id 1): on battery\n"), 2u)
        << "a second outage";
}

// The scenario switches the tests above rely on: jx3-sim reads its file
// again on SIGHUP and answers from it from the next command on; a file it
// refuses leaves the answers as they were.
TEST(Simulator, SighupReadsTheScenarioAgain) {
    TempDir dir;
    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario("00000001", "100"));
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    const int fd = ::open(sim.port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    auto ask_q1 = [&] {
        if (::write(fd, "Q1\r", 3) != 3) return std::string("write failed");
        std::string answer;
        while (answer.empty() || answer.back() != '\r') {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(kLong * 1000)) <= 0) return answer + " (no more)";
            char c[256];
            const ssize_t n = ::read(fd, c, sizeof c);
            if (n <= 0) return answer + " (read failed)";
            answer.append(c, static_cast<std::size_t>(n));
        }
        return answer;
    };
    EXPECT_EQ(ask_q1(), "(221.3 219.8 220.4 23 49.9 2.27 28.5 00000001\r");

    WriteAtomically(scenario, Scenario("10000001", "40"));
    sim.process->Kill(SIGHUP);
    ASSERT_TRUE(sim.process->WaitForStderr("scenario read again", kLong)) << sim.process->Err();
    EXPECT_EQ(ask_q1(), "(221.3 219.8 220.4 23 49.9 2.27 28.5 10000001\r");

    WriteAtomically(scenario, R"({"Q1": ["too", "few"]})");
    sim.process->Kill(SIGHUP);
    ASSERT_TRUE(sim.process->WaitForStderr("scenario kept", kLong)) << sim.process->Err();
    EXPECT_EQ(ask_q1(), "(221.3 219.8 220.4 23 49.9 2.27 28.5 10000001\r");
    ::close(fd);
    sim.process->Kill(SIGTERM);
    EXPECT_EQ(sim.process->Wait(kLong), 0);
}

TEST_F(Clients, BadServerInputStopsTheHostBeforeAnythingIsWritten) {
    TempDir dir;
    // A port taken by another listener.
    Host first = StartHost(dir, {"--port", dir / "no-port", "--db", dir / "first.db"});
    const std::string taken = "127.0.0.1:" + std::to_string(first.port);
    const std::string good = HashOf("pw");
    struct Case {
        std::vector<std::string> args;
        std::string settings;
        const char* message;
    };
    const Case cases[] = {
        {{"--nut-listen", "localhost"}, "{}", "--nut-listen localhost"},
        {{"--nut-listen", "127.0.0.1:99999"}, "{}", "--nut-listen 127.0.0.1:99999"},
        {{"--nut-listen", taken}, "{}", "cannot listen on 127.0.0.1"},
        {{"--nut-max-clients", "0"}, "{}", "--nut-max-clients"},
        {{},
         R"({"nutUsers": [{"name": "m", "password": "pw", "upses": ["jx3-1"]}]})",
         "nutUsers[0].password"},
        {{},
         R"({"nutUsers": [{"name": "m", "passwordHash": ")" + good + R"(", "upses": ["x"]}]})",
         "nutUsers[0].upses"},
        {{}, R"({"upsNames": {"1": "two words"}})", "upsNames.1"},
    };
    for (const Case& c : cases) {
        e2e::WriteFile(dir / "s.json", c.settings);
        std::vector<std::string> args = {"--port",       dir / "no-port", "--db",
                                         dir / "bad.db", "--settings",    dir / "s.json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Process p(e2e::HostArgs(args));
        EXPECT_EQ(p.Wait(kLong), 2) << ::testing::PrintToString(c.args) << c.settings;
        EXPECT_EQ(e2e::LinesWith(p.Err(), "jx3-host: error:").size(), 1u) << p.Err();
        EXPECT_NE(p.Err().find(c.message), std::string::npos) << p.Err();
        EXPECT_EQ(p.Err().find("\"pw\""), std::string::npos) << p.Err();
        EXPECT_FALSE(e2e::Exists(dir / "bad.db"));
    }

    // An open address is allowed, with a warning.
    Process open(e2e::HostArgs(
        {"--port", dir / "no-port", "--db", dir / "open.db", "--nut-listen", "0.0.0.0:0"}));
    EXPECT_TRUE(open.WaitForStderr("warning: UPS network server listening on 0.0.0.0:", kLong))
        << open.Err();
}

}  // namespace
}  // namespace nuttest

namespace nuttest {
namespace {

// The port a host's HTTP listener says it serves on ("metrics: serving
// http://127.0.0.1:PORT/metrics"), 0 when it says none.
uint16_t ServedPort(const std::string& log, const std::string& what) {
    const std::string key = what + ": serving http://127.0.0.1:";
    const std::size_t at = log.find(key);
    return at == std::string::npos ? 0
                                   : static_cast<uint16_t>(std::stoul(log.substr(at + key.size())));
}

// The value after `key` in `text` up to the next `end`, or "".
std::string After(const std::string& text, const std::string& key, char end) {
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size();
    return text.substr(from, text.find(end, from) - from);
}

// One bit of the Q1 status on a line without parity turns "on line" into
// "on battery": the status is shown only once two rounds in a row say it,
// so a flip that the next round does not repeat reaches no export (the UPS
// network server, the metrics, the web page's API); its record is kept in
// history, marked.
TEST_F(Clients, AStatusBitFlippedOnTheLineNeverReachesTheClients) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
  "Q1": ["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "00000001"]})");
    // Byte 38 of "(225.8 225.8 226.3 014 49.9 2.25 26.5 00000001" is the
    // first status bit, utility fail: "0" and "1" differ in bit 0.
    e2e::Sim sim =
        e2e::StartSim({"--scenario", dir / "scenario.json", "--faults-on", "Q1", "--flip-every",
                       "3", "--flip-at", "38.0", "--log", dir / "sim.log"});
    Host host = StartHost(dir, {"--port", sim.port, "--interval", "0.3", "--db", dir / "h.db",
                                "--metrics-listen", "0", "--http-listen", "0"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
    ASSERT_TRUE(host.process->WaitForStderr("web: serving", kLong)) << host.process->Err();
    const uint16_t metrics = ServedPort(host.process->Err(), "metrics");
    const uint16_t web = ServedPort(host.process->Err(), "web");
    ASSERT_NE(metrics, 0) << host.process->Err();
    ASSERT_NE(web, 0) << host.process->Err();
    std::set<std::string> served, on_battery, shown;
    for (int i = 0; i < 40; ++i) {
        const Ran status = RunProgram({kUpsc, host.at("jx3-1"), "ups.status"});
        if (status.status == 0) served.insert(status.out);
        if (const auto page = http_test::Get(metrics, "/metrics", kLong))
            on_battery.insert(After(page->body, "\nups_on_battery{ups=\"jx3-1\"} ", '\n'));
        if (const auto api = http_test::Get(web, "/api/ups", kLong))
            shown.insert(After(api->body, "\"status\":\"", '"'));
        ::usleep(50 * 1000);
    }
    EXPECT_EQ(served, std::set<std::string>{"OL\n"});
    EXPECT_EQ(on_battery, std::set<std::string>{"0"});
    EXPECT_EQ(shown, std::set<std::string>{"OL"});
    // The simulator did flip some: each was seen, held and dropped.
    std::size_t flipped = 0;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(dir / "sim.log"))
        if (a.command == "Q1" && a.answer.compare(38, 1, "1") == 0) ++flipped;
    EXPECT_GE(flipped, 2u);
    host.process->Kill(SIGTERM);
    EXPECT_EQ(host.process->Wait(kLong), 0) << host.process->Err();
    EXPECT_EQ(e2e::LinesWith(host.process->Err(), "was not said again").size(), flipped)
        << host.process->Err();
    for (const std::string& line : host.process->OutLines())
        EXPECT_EQ(line.find("\"OB"), std::string::npos) << line;
    const Ran marks = RunProgram({"/usr/bin/sqlite3", dir / "h.db",
                                  "SELECT count(*) FROM history WHERE look = 'contradicted'"});
    EXPECT_EQ(marks.out, std::to_string(flipped) + "\n") << marks.err;
}

}  // namespace
}  // namespace nuttest
