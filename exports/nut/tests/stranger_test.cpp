// The UPS network server as a stranger on the site's network meets it: a
// LOGIN does not tell which users exist, guessing is slowed, logged and
// counted and does not hold up the monitor, a flood past the client limit
// is one line of the log, and UPS names are ones the clients can address.
// Every bound on time here is a lower one, or far above what is measured
// on the same machine just before: a busy machine only makes it safer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <sstream>

#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"

namespace nuttest {
namespace {

using Clock = std::chrono::steady_clock;

const std::vector<std::string> kOk = {"OK"};
const std::vector<std::string> kDenied = {"ERR ACCESS-DENIED"};

// Two users: the first with a cheap hash, the second with yescrypt at its
// default cost, the costliest.
std::string TwoUsers() {
    return R"({"nutUsers": [
        {"name": "cheap", "passwordHash": ")" +
           HashOf("pw-cheap") + R"(", "upses": ["jx3-1"]},
        {"name": "monuser", "passwordHash": ")" +
           HashOf("pw-right", "$y$", 0) + R"(", "upses": ["jx3-1"]}]})";
}

struct Served {
    Host host;
    unsigned short metrics = 0;
};

// The host polling its built-in simulator, with the server, the metrics and
// `settings`.
Served Start(const e2e::TempDir& dir, const std::string& settings,
             std::vector<std::string> more = {}) {
    e2e::WriteFile(dir / "settings.json", settings);
    std::vector<std::string> args = {"--settings",       dir / "settings.json", "--db",
                                     dir / "h.db",       "--interval",          kServedInterval,
                                     "--metrics-listen", "127.0.0.1:0"};
    args.insert(args.end(), more.begin(), more.end());
    Served s{StartHost(dir, args), 0};
    const std::string mark = "serving http://127.0.0.1:";
    if (!s.host.process->WaitForStderr(mark, kLong))
        throw std::runtime_error("no metrics: " + s.host.process->Err());
    const std::string& err = s.host.process->Err();
    s.metrics = static_cast<unsigned short>(std::stoul(err.substr(err.find(mark) + mark.size())));
    return s;
}

// A sample of the metrics page, by its whole name with labels; nullopt when
// the page lacks it.
std::optional<double> Metric(unsigned short port, const std::string& sample) {
    Client c(port);
    if (!c.Send("GET /metrics HTTP/1.0\r\n\r\n")) return std::nullopt;
    for (;;) {
        const std::string l = c.Line();
        if (c.closed() && l.empty()) return std::nullopt;
        if (l.rfind(sample + " ", 0) == 0) return std::stod(l.substr(sample.size() + 1));
    }
}

const std::string kFailures = "jx3host_login_failures_total{server=\"nut\"}";
const std::string kRefused = "jx3host_connections_refused_total{server=\"nut\"}";

struct Login {
    std::vector<std::string> answer;
    double seconds = 0;
};

// USERNAME and PASSWORD on a fresh connection from `from`, then LOGIN timed.
Login TryLogin(const Host& host, const char* from, const std::string& user,
               const std::string& password) {
    Client c(host.port, from);
    if (Ask(c, "USERNAME " + user) != kOk || Ask(c, "PASSWORD " + password) != kOk)
        throw std::runtime_error("USERNAME or PASSWORD refused");
    const auto start = Clock::now();
    Login l;
    l.answer = Ask(c, "LOGIN jx3-1");
    l.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return l;
}

// The fastest of `tries` logins, each from an address of its own (no
// address gathers failures); every answer must be `expect`.
double Fastest(const Host& host, int first_address, const std::string& user,
               const std::string& password, const std::vector<std::string>& expect) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        const std::string from = "127.0.2." + std::to_string(first_address + i);
        const Login l = TryLogin(host, from.c_str(), user, password);
        EXPECT_EQ(l.answer, expect) << user;
        best = std::min(best, l.seconds);
    }
    return best;
}

TEST(Strangers, EveryLoginTakesAsLongAsTheCostliestHash) {
    e2e::TempDir dir;
    Served s = Start(dir, TwoUsers());
    const double costly = Fastest(s.host, 1, "monuser", "pw-right", kOk);
    // A user that does not exist is checked against the costliest hash
    // (not the first user's, a cheap one), and a user with a cheap hash is
    // answered no sooner: neither tells itself apart by its speed. The
    // fastest of each against the fastest right login, with room for noise.
    struct Case {
        const char* what;
        int address;
        std::string user, password;
        std::vector<std::string> answer;
    };
    const Case cases[] = {
        {"unknown user", 11, "nobody", "pw-right", kDenied},
        {"costly user, wrong password", 21, "monuser", "pw-wrong", kDenied},
        {"cheap user, wrong password", 31, "cheap", "pw-wrong", kDenied},
        {"cheap user, right password", 41, "cheap", "pw-cheap", kOk},
    };
    for (const Case& c : cases) {
        const double t = Fastest(s.host, c.address, c.user, c.password, c.answer);
        EXPECT_GE(t, 0.3 * costly) << c.what << ": " << t * 1e3 << " ms against " << costly * 1e3
                                   << " ms for the costly right login";
    }
}

TEST(Strangers, GuessingFromOneAddressIsSlowedLoggedAndCounted) {
    e2e::TempDir dir;
    Served s = Start(dir, TwoUsers());
    // One connection after another, each answered before the next: the
    // first three failures are free, then 1, 2, 4 s pass before a check.
    std::vector<double> took;
    for (int i = 0; i < 5; ++i) {
        const Login l = TryLogin(s.host, "127.0.3.1", "monuser", "guess-" + std::to_string(i));
        EXPECT_EQ(l.answer, kDenied);
        took.push_back(l.seconds);
    }
    {
        // The sixth waits 4 s, with a request sent behind it: the wait is
        // the server's, so the connection is kept and both are answered.
        Client c(s.host.port, "127.0.3.1");
        ASSERT_EQ(Ask(c, "USERNAME monuser"), kOk);
        ASSERT_EQ(Ask(c, "PASSWORD guess-5"), kOk);
        const auto start = Clock::now();
        ASSERT_TRUE(c.Send("LOGIN jx3-1\nNETVER\n"));
        EXPECT_EQ(c.Line(), kDenied[0]);
        took.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        EXPECT_EQ(c.Line(), "1.3");
    }
    EXPECT_GE(took[3], 0.8) << "the fourth guess was not held back";
    EXPECT_GE(took[4], 1.6);
    EXPECT_GE(took[5], 3.2);
    // Another address is not held back by those failures.
    EXPECT_EQ(TryLogin(s.host, "127.0.3.2", "monuser", "pw-right").answer, kOk);

    EXPECT_EQ(Metric(s.metrics, kFailures), 6.0);
    ASSERT_TRUE(s.host.process->WaitForStderr("failed login", kLong));
    const std::string& err = s.host.process->Err();
    const std::vector<std::string> lines = e2e::LinesWith(err, "failed login");
    ASSERT_FALSE(lines.empty()) << err;
    EXPECT_NE(
        lines[0].find(
            "notice: UPS network server: failed login as \"monuser\" to jx3-1 from 127.0.3.1"),
        std::string::npos)
        << lines[0];
    EXPECT_EQ(err.find("guess-"), std::string::npos) << "a password in the log";
    EXPECT_EQ(err.find("pw-right"), std::string::npos) << "a password in the log";
}

TEST(Strangers, AGuessingFloodDoesNotHoldUpTheMonitor) {
    e2e::TempDir dir;
    Served s = Start(dir, TwoUsers());
    ASSERT_TRUE(s.host.WaitRecords(1)) << s.host.process->Err();
    const double alone = std::min(TryLogin(s.host, nullptr, "monuser", "pw-right").seconds,
                                  TryLogin(s.host, nullptr, "monuser", "pw-right").seconds);

    // 60 connections from another address, each asking for 20 checks of
    // the costly user (a LOGIN refused may be sent again).
    std::vector<std::unique_ptr<Client>> guessers;
    for (int i = 0; i < 60; ++i) {
        guessers.push_back(std::make_unique<Client>(s.host.port, "127.0.0.2"));
        std::string burst = "USERNAME monuser\nPASSWORD guess-" + std::to_string(i) + "\n";
        for (int k = 0; k < 20; ++k) burst += "LOGIN jx3-1\n";
        ASSERT_TRUE(guessers.back()->Send(burst));
    }
    // The server has taken in the guesses.
    ASSERT_TRUE(WaitUntil([&] { return Metric(s.metrics, kFailures).value_or(0) >= 60; }))
        << s.host.process->Err();

    const Login monitor = TryLogin(s.host, "127.0.0.1", "monuser", "pw-right");
    EXPECT_EQ(monitor.answer, kOk);
    // Served ahead of the queue: at most a check under way and its own
    // (some 2 x `alone`); behind the 60 it would take 60 x `alone`.
    EXPECT_LT(monitor.seconds, 0.5 + 8 * alone)
        << "the monitor's login took " << monitor.seconds * 1e3 << " ms; one alone " << alone * 1e3
        << " ms";

    // A few lines say so, not one per guess.
    ASSERT_TRUE(s.host.process->WaitForStderr("failed login", kLong));
    const std::string err = s.host.process->Err();
    EXPECT_LE(e2e::LinesWith(err, "failed login").size(), 3u) << err;
    EXPECT_EQ(e2e::LinesWith(err, "warning:").size(), 0u) << err;
}

// One address holds at most half of the clients: 64 connections from it,
// each asking now and then, do not lock out upsc from elsewhere.
TEST(Strangers, OneAddressHoldsAtMostHalfOfTheClients) {
    e2e::TempDir dir;
    Served s = Start(dir, "{}");
    ASSERT_TRUE(s.host.WaitRecords(1)) << s.host.process->Err();
    std::vector<std::unique_ptr<Client>> pollers;
    for (int i = 0; i < 64; ++i)
        pollers.push_back(std::make_unique<Client>(s.host.port, "127.0.5.1"));
    for (int round = 0; round < 4; ++round) {
        std::size_t answered = 0;
        for (auto& c : pollers) {
            if (c->closed()) continue;
            if (!Ask(*c, "NETVER").empty()) ++answered;
        }
        // 32 of them (others made room for them; in the first round, one
        // may be answered before it makes room).
        if (round > 0) {
            EXPECT_EQ(answered, 32u) << "round " << round;
        }
        for (int k = 0; k < 4; ++k) {
            const Ran r = RunProgram({"/bin/upsc", s.host.at("jx3-1"), "ups.status"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "OL\n") << r.err;
        }
    }
    ASSERT_TRUE(s.host.process->WaitForStderr("its share of the client limit", kLong));
    EXPECT_NE(
        s.host.process->Err().find("32 clients from 127.0.5.1, its share of the client limit"),
        std::string::npos)
        << s.host.process->Err();
}

// The real upsmon logs in beside 60 guessers from its own address (one
// host, or one NAT): they guess at another user, whose queue and delays
// are not the monitor's, and the monitor's connection takes the place of a
// guesser's when the address is at its share of the clients.
TEST(Strangers, UpsmonLogsInBesideSixtyGuessersFromItsOwnAddress) {
    e2e::TempDir dir;
    Served s = Start(dir, R"({"nutUsers": [
        {"name": "admin", "passwordHash": ")" +
                              HashOf("pw-admin") +
                              R"(", "upses": ["jx3-1"], "primary": true},
        {"name": "monuser", "passwordHash": ")" +
                              HashOf("mon-pass", "$y$", 0) + R"(", "upses": ["jx3-1"]}]})");
    ASSERT_TRUE(s.host.WaitRecords(1)) << s.host.process->Err();

    std::vector<std::unique_ptr<Client>> guessers;
    for (int i = 0; i < 60; ++i) {
        guessers.push_back(std::make_unique<Client>(s.host.port, "127.0.0.1"));
        std::string burst = "USERNAME admin\nPASSWORD guess-" + std::to_string(i) + "\n";
        for (int k = 0; k < 20; ++k) burst += "LOGIN jx3-1\n";
        guessers.back()->Send(burst);  // may fail: an older one made room
    }
    ASSERT_TRUE(WaitUntil([&] { return Metric(s.metrics, kFailures).value_or(0) >= 60; }))
        << s.host.process->Err();

    std::string conf = "MONITOR " + s.host.at("jx3-1") +
                       " 1 monuser mon-pass secondary\nMINSUPPLIES 1\nPOLLFREQ 1\n"
                       "POLLFREQALERT 1\nDEADTIME 3\nFINALDELAY 0\nSHUTDOWNCMD \"" +
                       dir / "shutdown.sh" + "\"\nPOWERDOWNFLAG " + dir / "killpower" + "\n";
    e2e::WriteFile(dir / "shutdown.sh", "#!/bin/sh\necho down >> " + dir / "shutdown.log" + "\n");
    ::chmod((dir / "shutdown.sh").c_str(), 0755);
    e2e::WriteFile(dir / "upsmon.conf", conf);
    ::chmod((dir / "upsmon.conf").c_str(), 0640);
    bool isolated = false;
    const std::vector<std::string> argv = UpsmonArgv(dir.path(), &isolated);
    const UpsmonTurn turn(isolated);
    if (!isolated) {
        const std::string pid = LiveUpsmonPid();
        ASSERT_TRUE(pid.empty()) << "another upsmon runs on this machine (pid " << pid << ")";
    }
    const auto start = Clock::now();
    e2e::Process upsmon(argv);
    // Its monitoring child outlives the parent's SIGTERM: both are told.
    struct Stop {
        e2e::Process& p;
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
    } stop{upsmon};
    Client probe(s.host.port, "127.0.6.1");
    const bool in = WaitUntil(
        [&] {
            return Ask(probe, "GET NUMLOGINS jx3-1") ==
                   std::vector<std::string>{"NUMLOGINS jx3-1 1"};
        },
        20);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    ASSERT_TRUE(in) << upsmon.Err() << s.host.process->Err();
    // upsmon's start and its first poll; the guessers' checks wait behind
    // their delays, not in its way.
    EXPECT_LT(took, 5.0) << "upsmon logged in after " << took << " s";
    std::printf("upsmon logged in %.3f s after its start, beside the guessers\n", took);
    EXPECT_EQ(e2e::LinesWith(s.host.process->Err(), "failed login as \"monuser\"").size(), 0u);
}

TEST(Strangers, AFloodPastTheClientLimitIsOneNoticeThenACount) {
    e2e::TempDir dir;
    Served s = Start(dir, "{}", {"--nut-max-clients", "4"});
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(std::make_unique<Client>(s.host.port, i % 2 ? "127.0.0.2" : "127.0.0.1"));
        ASSERT_EQ(Ask(*held.back(), "NETVER"), std::vector<std::string>{"1.3"});
    }
    for (int i = 0; i < 500; ++i) Client c(s.host.port, "127.0.0.3");
    ASSERT_TRUE(WaitUntil([&] { return Metric(s.metrics, kRefused).value_or(0) >= 500; }))
        << Metric(s.metrics, kRefused).value_or(-1);
    EXPECT_EQ(Metric(s.metrics, kRefused), 500.0);
    EXPECT_EQ(Ask(*held[0], "NETVER"), std::vector<std::string>{"1.3"});

    ASSERT_TRUE(s.host.process->WaitForStderr("clients connected, the limit", kLong));
    const std::vector<std::string> said =
        e2e::LinesWith(s.host.process->Err(), "clients connected, the limit");
    ASSERT_EQ(said.size(), 1u) << s.host.process->Err();
    EXPECT_NE(said[0].find("notice: "), std::string::npos) << said[0];
    // The count is written when the period ends, or at the stop.
    s.host.process->Kill(SIGTERM);
    EXPECT_EQ(s.host.process->Wait(kLong), 0);
    EXPECT_NE(s.host.process->Err().find("connections closed at once at the client limit: 499 "
                                         "more in the last"),
              std::string::npos)
        << s.host.process->Err();
}

TEST(Strangers, UpsNamesTheClientsCannotAddressAreRefusedAtStartAndReload) {
    e2e::TempDir dir;
    // At start: bad input, nothing written.
    {
        e2e::WriteFile(dir / "bad.json", R"({"upsNames": {"1": "rack@a"}})");
        e2e::Process p(e2e::HostArgs({"--settings", dir / "bad.json", "--db", dir / "bad.db",
                                      "--nut-listen", "127.0.0.1:0"}));
        EXPECT_EQ(p.Wait(kLong), 2) << p.Err();
        EXPECT_NE(p.Err().find("upsNames.1 is not a UPS name"), std::string::npos) << p.Err();
        EXPECT_FALSE(e2e::Exists(dir / "bad.db"));
    }
    // At a reload: refused, the names in use kept.
    const auto config = [&](const std::string& name) {
        return R"({"ports": [{"path": "builtin"}], "db": ")" + dir / "h.db" +
               R"(", "interval": 1, "settings": {"upsNames": {"1": ")" + name + R"("}}})";
    };
    e2e::WriteFile(dir / "host.json", config("rack-a"));
    Host host = StartHost(dir, {"--config", dir / "host.json"});
    Client c(host.port);
    EXPECT_EQ(Ask(c, "LIST UPS").at(1).rfind("UPS rack-a ", 0), 0u);
    WriteAtomically(dir / "host.json", config("rack@b"));
    host.process->Kill(SIGHUP);
    ASSERT_TRUE(host.process->WaitForStderr("reload failed", kLong)) << host.process->Err();
    EXPECT_NE(e2e::LinesWith(host.process->Err(), "reload failed")[0].find("upsNames.1"),
              std::string::npos);
    EXPECT_EQ(Ask(c, "LIST UPS").at(1).rfind("UPS rack-a ", 0), 0u);
}

}  // namespace
}  // namespace nuttest
