// Retention in a polling host: history older than the full-rate days is
// thinned and history older than the keep days deleted, in batches logged
// with their counts, while polling goes on.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

TEST(Retention, APollingHostThinsAndDeletesOldHistoryInLoggedBatches) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    {
        Process host(
            HostArgs({"--port", sim.port, "--rounds", "30", "--interval", "0.05", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    // Rows 1-10 saved 500 days ago, rows 11-30 40 days ago, all within one
    // minute each: the first are past the keep days, the others thin to the
    // last of their minute (and the first, where the history begins).
    ExecSql(db,
            "UPDATE history SET saved_unix = CAST(strftime('%s', 'now') AS INTEGER)"
            " - CASE WHEN seq <= 10 THEN 500 ELSE 40 END * 86400 - 3600"
            " - (CAST(strftime('%s', 'now') AS INTEGER) % 60) + seq");
    const auto before = ReadHistory(db);
    ASSERT_EQ(before.size(), 30u);

    Process host(HostArgs({"--port", sim.port, "--interval", "0.2", "--db", db}));
    ASSERT_TRUE(host.WaitForStderr("retention: thinned", kEnd)) << host.Err();
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    const auto deleted = LinesWith(host.Err(), "retention: deleted 10 history rows older than 400");
    EXPECT_EQ(deleted.size(), 1u) << host.Err();
    const auto thinned = LinesWith(host.Err(), "retention: thinned");
    ASSERT_EQ(thinned.size(), 1u) << host.Err();
    EXPECT_NE(thinned[0].find("deleted 18 rows, kept 2"), std::string::npos) << thinned[0];
    // What is left of the old rows: 11 and 30; the new ones follow.
    const auto after = ReadHistory(db);
    ASSERT_GE(after.size(), 2u);
    EXPECT_EQ(after[0].seq, 11);
    EXPECT_EQ(after[1].seq, 30);
    EXPECT_EQ(after[1].record, before[29].record);
    for (std::size_t i = 2; i < after.size(); ++i) EXPECT_GT(after[i].seq, 30);

    // `history` reads the thinned range like any other: the rows left.
    Process csv({HostPath(), "history", "--db", db, "--format", "csv", "--until",
                 std::to_string(std::time(nullptr) - 30 * 86400)});
    ASSERT_EQ(csv.Wait(kEnd), 0) << csv.Err();
    const auto lines = csv.OutLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].substr(0, 11), "11,jx3-1,1,");
    EXPECT_EQ(lines[2].substr(0, 11), "30,jx3-1,1,");
}

}  // namespace
}  // namespace e2e
