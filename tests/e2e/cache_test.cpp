// The cache across restarts: the latest published record comes back through
// LoadFromCache, and a row the plug-in cannot take is only logged.
#include <gtest/gtest.h>

#include <csignal>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;

std::vector<unsigned char> Head(const std::vector<unsigned char>& record) {
    return std::vector<unsigned char>(record.begin(), record.begin() + 116);
}

TEST(Cache, RestartRestoresTheLastRecordBeforePolling) {
    TempDir dir;
    const std::string db = dir / "host.db";
    WriteFile(dir / "a.json", FixedScenario("231.5"));
    WriteFile(dir / "b.json", FixedScenario("198.0"));
    {
        Sim a = StartSim({"--scenario", dir / "a.json"});
        Process host(
            HostArgs({"--port", a.port, "--rounds", "2", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    const auto before = ReadHistory(db);
    ASSERT_EQ(before.size(), 2u);

    Sim b = StartSim({"--scenario", dir / "b.json", "--log", dir / "b.log"});
    Process host(HostArgs({"--port", b.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_NE(host.Err().find("restored the cached record"), std::string::npos) << host.Err();

    // First the restored record, exactly as it was saved (its old stamp,
    // not the one the plug-in gives it again) and marked so, with no history
    // row of its own; then the round from the new UPS; --rounds counts only
    // the latter.
    const auto rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), 3u);
    const auto from_b = CompletedRounds(ReadSimLog(dir / "b.log"), 1);
    ASSERT_EQ(from_b.size(), 1u);
    ExpectRowsMatch({rows[2]}, from_b);
    ASSERT_NE(Head(before[1].record), from_b[0]);

    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 2u);
    ExpectRecordLine(lines[0], 1, before[1].record, /*restored=*/true);
    ExpectRecordLine(lines[1], 1, rows[2].record);
    const auto cache = ReadCache(db);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].record, rows[2].record);
}

TEST(Cache, ARestoreLeavesTheCacheRowAsItWas) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    {
        Process host(
            HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    const auto saved = ReadCache(db);
    ASSERT_EQ(saved.size(), 1u);
    // A host that restores and is stopped before any round: the next start
    // still finds the record and the time it was saved, not the restart's.
    Process host(HostArgs({"--port", dir / "no-such-port", "--interval", "0.2", "--db", db}));
    ASSERT_TRUE(
        host.WaitForStderr("restored the cached record saved at " + saved[0].saved_at, kEnd))
        << host.Err();
    const auto line = host.ReadLine(kEnd);
    ASSERT_TRUE(line.has_value()) << host.Err();
    ExpectRecordLine(*line, 1, saved[0].record, /*restored=*/true);
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto after = ReadCache(db);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].saved_at, saved[0].saved_at);
    EXPECT_EQ(after[0].record, saved[0].record);
    EXPECT_EQ(ReadHistory(db).size(), 1u);
}

TEST(Cache, ARowOfTheWrongLengthIsRefusedAndPollingGoesOn) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({"--log", dir / "sim.log"});
    {
        Process host(
            HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    SetCacheRecord(db, 1, std::vector<unsigned char>(100, 0x5A));

    Process host(HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_NE(host.Err().find("refused the cached record (100 bytes"), std::string::npos)
        << host.Err();
    const auto rows = ReadHistory(db);
    ExpectRowsMatch(rows, CompletedRounds(ReadSimLog(dir / "sim.log"), 1));
    ASSERT_EQ(rows.size(), 2u);
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 1u);  // nothing published for the refused row
    ExpectRecordLine(lines[0], 1, rows[1].record);
    const auto cache = ReadCache(db);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].record, rows[1].record);
}

}  // namespace
}  // namespace e2e
