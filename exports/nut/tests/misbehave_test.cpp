// Clients that misbehave: the server closes or answers them, the other
// clients go on being served and the host goes on polling. (The heavy
// version, with the drift of the rounds measured, is scripts/nut-load.sh.)
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <random>
#include <thread>

#include "exports/nut/tests/nut_e2e.h"

namespace nuttest {
namespace {

const std::vector<std::string> kStatus = {"VAR jx3-1 ups.status \"OL\""};

// The host still polls: its newest record is less than three intervals old
// (else the answer would be ERR DATA-STALE), and new records keep coming.
void ExpectPolling(const Host& host) {
    Client c(host.port);
    EXPECT_EQ(Ask(c, "GET VAR jx3-1 ups.status"), kStatus);
    EXPECT_TRUE(host.WaitRecords(host.RecordCount() + 2)) << host.process->Err();
}

TEST(Misbehaving, ClientsAreClosedAndTheRestServed) {
    e2e::TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host =
        StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db", dir / "h.db",
                        "--nut-max-clients", "16", "--nut-idle-timeout", "3"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
    const std::vector<std::string>& status = kStatus;

    // Connections opened and dropped at once, some after half a request.
    for (int i = 0; i < 300; ++i) {
        Client c(host.port);
        if (i % 3 == 0) c.Send("LIST VA");
    }

    // A line over the limit: an error, then the server closes.
    {
        Client c(host.port);
        c.Send(std::string(1 << 20, 'A') + "\n");  // may fail part way: the server closed
        EXPECT_EQ(c.Line(), "ERR TOO-LONG");
        EXPECT_TRUE(c.WaitClosed());
    }
    // 512 bytes are still a line.
    {
        Client c(host.port);
        EXPECT_EQ(Ask(c, "GET VAR jx3-1 ups.status" + std::string(512 - 24, ' ')), status);
    }

    // Binary bytes: errors, and the connection stays usable.
    {
        Client c(host.port);
        std::mt19937 rng(7);
        std::string junk;
        for (int i = 0; i < 400; ++i) junk += static_cast<char>(rng() % 256 == 10 ? 0 : rng());
        c.Send(junk + "\n");
        const std::string first = c.Line();
        EXPECT_EQ(first.rfind("ERR ", 0), 0u) << first;
        // Whatever else the junk held as lines is answered too; then a real request.
        EXPECT_TRUE(c.Send("VER\nNETVER\n"));
        std::string l;
        while ((l = c.Line()) != "1.3") ASSERT_FALSE(c.closed());
    }

    // A half-closed client still gets its answers, then the close.
    {
        Client c(host.port);
        c.Send("LIST UPS\nGET VAR jx3-1 ups.status\n");
        c.ShutdownWrite();
        EXPECT_EQ(c.Line(), "BEGIN LIST UPS");
        c.Line();
        EXPECT_EQ(c.Line(), "END LIST UPS");
        EXPECT_EQ(c.Line(), status[0]);
        EXPECT_TRUE(c.WaitClosed());
    }

    // A client that asks and never reads: its requests wait behind its
    // unread answers, and it is closed by the idle timeout (its sends then
    // fail), however much it sends.
    {
        Client c(host.port);
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += "LIST VAR jx3-1\n";
        bool refused = false;
        // 1000 bursts would be some 300 MB of answers.
        for (int i = 0; i < 1000 && !refused; ++i) refused = !c.Send(burst);
        EXPECT_TRUE(refused || c.WaitClosed());
    }
    // One that sends many requests at once and reads is answered in full.
    {
        Client c(host.port);
        std::string burst;
        for (int i = 0; i < 100; ++i) burst += "LIST VAR jx3-1\n";
        ASSERT_TRUE(c.Send(burst));
        int ends = 0;
        while (ends < 100) {
            const std::string l = c.Line();
            ASSERT_FALSE(c.closed()) << "closed after " << ends << " answers";
            if (l == "END LIST VAR jx3-1") ++ends;
        }
    }
    ExpectPolling(host);

    // The client limit: beyond it a connection is closed at once, without
    // an answer, and the clients within it are served.
    {
        // The clients above are all closed by now: each was answered or dropped.
        // From two addresses: one holds at most half of the places.
        std::vector<std::unique_ptr<Client>> many;
        while (many.size() < 16)
            many.push_back(
                std::make_unique<Client>(host.port, many.size() % 2 ? "127.0.0.2" : "127.0.0.1"));
        for (auto& c : many) ASSERT_EQ(Ask(*c, "NETVER"), std::vector<std::string>{"1.3"});
        Client extra(host.port, "127.0.0.3");
        extra.Send("NETVER\n");
        EXPECT_EQ(extra.Line(), "");
        EXPECT_TRUE(extra.closed());
        EXPECT_EQ(Ask(*many.back(), "GET VAR jx3-1 ups.status"), status);
    }

    // A silent client is closed after the idle timeout.
    {
        Client quiet(host.port);
        EXPECT_TRUE(quiet.WaitClosed());
    }

    // A monitor between its polls: once it has had a request answered, the
    // 2 s for a whole request no longer run, the idle time (3 s here) runs
    // from its last request, and a poll within it starts it again. Beside
    // it clients come and go, each with deadlines of its own.
    {
        Client monitor(host.port);
        Client quiet(host.port);
        ASSERT_EQ(Ask(monitor, "NETVER"), std::vector<std::string>{"1.3"});
        for (int poll = 0; poll < 2; ++poll) {
            for (int i = 0; i < 5; ++i) {
                Client passing(host.port);
                EXPECT_EQ(Ask(passing, "GET VAR jx3-1 ups.status"), status);
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
            }
            // 2.5 s since its last request: past the request time, within
            // the idle time.
            ASSERT_FALSE(monitor.closed()) << "poll " << poll;
            EXPECT_EQ(Ask(monitor, "GET VAR jx3-1 ups.status"), status) << "poll " << poll;
        }
        EXPECT_TRUE(quiet.closed() || quiet.WaitClosed()) << "no request: closed at 2 s";
        EXPECT_TRUE(monitor.WaitClosed()) << "idle: closed at 3 s";
    }

    // Through all of it the host kept polling.
    ExpectPolling(host);
}

// Connections that never send a whole request cannot hold the others out:
// at the client limit the longest connected of them makes room for a new
// client, and each is closed once it has sent no whole request for 2 s.
TEST(Misbehaving, SilentAndTricklingClientsMakeRoom) {
    e2e::TempDir dir;
    e2e::WriteFile(dir / "scenario.json", Scenario());
    e2e::Sim sim = e2e::StartSim({"--scenario", dir / "scenario.json"});
    Host host = StartHost(dir, {"--port", sim.port, "--interval", kServedInterval, "--db",
                                dir / "h.db", "--nut-max-clients", "16"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();

    std::vector<std::unique_ptr<Client>> silent;
    while (silent.size() < 16) silent.push_back(std::make_unique<Client>(host.port));
    // Renewed as fast as they go: the real client is served each time.
    for (int round = 0; round < 3; ++round) {
        Client real(host.port);
        EXPECT_EQ(Ask(real, "GET VAR jx3-1 ups.status"), kStatus) << "round " << round;
        silent.push_back(std::make_unique<Client>(host.port));
    }
    EXPECT_TRUE(host.process->WaitForStderr("closed to make room", kLong)) << host.process->Err();

    // One that begins a request and never ends it is closed too.
    Client trickle(host.port);
    ASSERT_TRUE(trickle.Send("GET VAR jx3-1 ups.sta"));
    EXPECT_TRUE(trickle.WaitClosed());
    for (auto& c : silent) EXPECT_TRUE(c->WaitClosed());
    ExpectPolling(host);
}

}  // namespace
}  // namespace nuttest
