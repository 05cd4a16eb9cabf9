// The host under stress from outside: killed, stopped, its port gone and
// back, its database unwritable.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;

// Every record line printed has its history row: the lines are the rows'
// records in order, with at most `spare` rows written after the last line.
// A restored record has no row of its own: it is the latest row stored
// before it, printed or not.
void ExpectEveryLineStored(const std::vector<std::string>& lines,
                           const std::vector<HistoryRow>& rows, std::size_t spare) {
    std::size_t r = 0;
    std::size_t polled = 0;
    for (const std::string& line : lines) {
        const Json::Value v = ParseJson(line);
        const std::string hex = v["record"].asString();
        if (v["restored"].asBool()) {
            ASSERT_GT(r + spare, 0u) << "restored before anything was stored: " << line;
            r = r > 0 ? r - 1 : 0;
        } else {
            ++polled;
        }
        while (r < rows.size() && Hex(rows[r].record) != hex) ++r;
        ASSERT_LT(r, rows.size()) << "printed but not stored: " << line;
        ++r;
    }
    EXPECT_LE(rows.size(), polled + spare);
}

TEST(Kill, SigkillLosesNoPublishedRound) {
    TempDir dir;
    const std::string db = dir / "host.db";
    // Answers in chunks with pauses (a round takes about 0.2 s of the
    // 0.4 s interval), so the kills fall inside rounds as well as between.
    Sim sim = StartSim({"--chunk", "8", "--chunk-pause-ms", "5"});
    std::vector<std::string> printed;
    const int pauses_ms[] = {0, 70, 150, 290};
    for (const int pause : pauses_ms) {
        SCOPED_TRACE("killed " + std::to_string(pause) + " ms after the second line");
        Process host(HostArgs({"--port", sim.port, "--interval", "0.4", "--db", db}));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        host.Kill(SIGKILL);
        EXPECT_EQ(host.Wait(kEnd), 128 + SIGKILL);
        for (const std::string& l : host.OutLines()) printed.push_back(l);
    }
    // Each restart also republishes the cached record, itself stored.
    EXPECT_EQ(IntegrityCheck(db), "ok");
    ExpectEveryLineStored(printed, ReadHistory(db), std::size(pauses_ms));
}

TEST(Kill, SigtermStopsCleanlyWithEverythingStored) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({"--log", dir / "sim.log"});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.2", "--db", db}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto rows = ReadHistory(db);
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), rows.size());
    ExpectEveryLineStored(lines, rows, 0);
    // A round the signal cut short has no row; the complete ones all do.
    auto expected = CompletedRounds(ReadSimLog(dir / "sim.log"), 1);
    ASSERT_GE(expected.size(), rows.size());
    expected.resize(rows.size());
    ExpectRowsMatch(rows, expected);
}

TEST(Port, VanishesAndComesBackBehindTheSamePath) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string link = dir / "ttyUPS";
    auto first = std::make_unique<Sim>(StartSim({"--link", link, "--log", dir / "first.log"}));
    Process host(HostArgs({"--port", link, "--rounds", "5", "--interval", "0.2", "--db", db}));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();

    first->process->Kill(SIGTERM);
    ASSERT_EQ(first->process->Wait(kEnd), 0);
    first.reset();
    ASSERT_TRUE(host.WaitForStderr("port failed", kEnd)) << host.Err();
    ASSERT_TRUE(host.WaitForStderr("cannot open the port", kEnd)) << host.Err();

    Sim second = StartSim({"--link", link, "--log", dir / "second.log"});
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    auto expected = CompletedRounds(ReadSimLog(dir / "first.log"), 1);
    const auto after = CompletedRounds(ReadSimLog(dir / "second.log"), 1);
    expected.insert(expected.end(), after.begin(), after.end());
    const auto rows = ReadHistory(db);
    ExpectRowsMatch(rows, expected);
    EXPECT_EQ(rows.size(), 5u);
    EXPECT_FALSE(after.empty());
    EXPECT_EQ(host.OutLines().size(), 5u);
}

// A port that is not there at the start is not bad input: the host keeps
// trying with a growing delay and polls once it appears.
TEST(Port, MissingAtStartIsWaitedFor) {
    TempDir dir;
    const std::string link = dir / "ttyUPS";
    Process host(
        HostArgs({"--port", link, "--rounds", "1", "--interval", "0.2", "--db", dir / "host.db"}));
    ASSERT_TRUE(host.WaitForStderr("trying again in 1 s", kEnd)) << host.Err();
    Sim sim = StartSim({"--link", link});
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(ReadHistory(dir / "host.db").size(), 1u);
    EXPECT_NE(host.Err().find("trying again in 0.5 s"), std::string::npos) << host.Err();
}

// The file size limit stands for a full disk. The host stops with an error,
// and what it printed before is all stored.
TEST(Database, AWriteThatFailsStopsTheHostWithNothingLost) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    SpawnOptions small_disk;
    small_disk.file_size_limit = 96 * 1024;
    Process host(HostArgs({"--port", sim.port, "--interval", "0.05", "--db", db}), small_disk);
    EXPECT_EQ(host.Wait(kEnd), 1) << host.Err();
    const auto errors = LinesWith(host.Err(), "error: database write failed");
    EXPECT_EQ(errors.size(), 1u) << host.Err();
    EXPECT_EQ(IntegrityCheck(db), "ok");
    const auto lines = host.OutLines();
    EXPECT_FALSE(lines.empty());
    ExpectEveryLineStored(lines, ReadHistory(db), 0);
}

}  // namespace
}  // namespace e2e
