// Polling rounds end to end: what the simulator answered is what the host
// stores, prints and reads back, also over a byte-at-a-time line, several
// ports, and the built-in simulator.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "driver/jx3_50m_data.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;  // bound on any one run; no test takes it near

TEST(Rounds, HistoryLinesAndCacheMatchTheSimulatorsAnswers) {
    TempDir dir;
    Sim sim = StartSim({"--seed", "7", "--log", dir / "sim.log"});
    const std::string db = dir / "host.db";
    Process host(HostArgs(
        {"--port", sim.port, "--rounds", "3", "--interval", "0.2", "--db", db, "--plugin-output"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    const auto expected = CompletedRounds(ReadSimLog(dir / "sim.log"), 1);
    ASSERT_EQ(expected.size(), 3u);
    ASSERT_NE(expected.front(), expected.back()) << "readings should drift, or rounds look alike";
    const auto rows = ReadHistory(db);
    ExpectRowsMatch(rows, expected);

    // Standard output holds the three records and nothing else; the
    // plug-in's diagnostic lines went to standard error, as asked.
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 3u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].data_id, 1u);
        ExpectRecordLine(lines[i], 1, rows[i].record);
    }
    EXPECT_EQ(LinesWith(host.Err(), "rvSize is 0").size(), 3u);

    const auto cache = ReadCache(db);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].data_id, 1u);
    EXPECT_EQ(cache[0].data_type, 5035);
    EXPECT_EQ(cache[0].record, rows.back().record);

    // The history command prints the very lines that were published.
    Process all({HostPath(), "history", "--db", db});
    ASSERT_EQ(all.Wait(kEnd), 0) << all.Err();
    EXPECT_EQ(all.OutLines(), lines);
    Process last({HostPath(), "history", "--db", db, "--last", "2"});
    ASSERT_EQ(last.Wait(kEnd), 0) << last.Err();
    EXPECT_EQ(last.OutLines(), std::vector<std::string>(lines.begin() + 1, lines.end()));
}

// Rows another program wrote that are no records of this host: skipped
// with a word, never printed as something else, and not counted by --last.
TEST(History, RowsThatAreNoRecordsAreSkippedAndNotCounted) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    Process host(HostArgs({"--port", sim.port, "--rounds", "3", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 3u);
    // A whole record under a data id past 32 bits, then a short record.
    ExecSql(db,
            "INSERT INTO history(data_id, saved_at, record) SELECT 4294967297, saved_at, record"
            " FROM history WHERE seq = 3;"
            "INSERT INTO history(data_id, saved_at, record) VALUES(1, '2026-01-01 00:00:00',"
            " zeroblob(100))");

    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> printed;
    } cases[] = {
        {{}, lines},
        {{"--last", "2"}, {lines[1], lines[2]}},
        {{"--last", "1", "--data-id", "1"}, {lines[2]}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {HostPath(), "history", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(args.size() > 4 ? args[4] + " " + args[5] : std::string("all"));
        Process history(args);
        ASSERT_EQ(history.Wait(kEnd), 0) << history.Err();
        EXPECT_EQ(history.OutLines(), c.printed);
        EXPECT_EQ(LinesWith(history.Err(), "history row 5 holds 100 bytes").size(), 1u)
            << history.Err();
        const bool all_ids = c.args.size() < 3;
        EXPECT_EQ(LinesWith(history.Err(), "history row 4 has data id 4294967297").size(),
                  all_ids ? 1u : 0u)
            << history.Err();
    }
}

TEST(Rounds, AnswersArrivingOneByteAtATime) {
    TempDir dir;
    Sim sim = StartSim({"--chunk", "1", "--chunk-pause-ms", "1", "--log", dir / "sim.log"});
    const std::string db = dir / "host.db";
    // A round takes about 0.3 s here; the interval leaves it room even on a
    // loaded machine, so rounds never overlap.
    Process host(HostArgs({"--port", sim.port, "--rounds", "2", "--interval", "1", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto rows = ReadHistory(db);
    ExpectRowsMatch(rows, CompletedRounds(ReadSimLog(dir / "sim.log"), 1));
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectRecordLine(lines[i], 1, rows[i].record);
}

TEST(Rounds, SeveralPortsGetConsecutiveDataIds) {
    TempDir dir;
    Sim a = StartSim({"--seed", "1", "--log", dir / "a.log"});
    Sim b = StartSim({"--seed", "2", "--log", dir / "b.log"});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", a.port, "--port", b.port, "--data-id", "10", "--rounds", "2",
                           "--interval", "0.3", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    std::vector<HistoryRow> rows_a, rows_b;
    for (const HistoryRow& r : ReadHistory(db)) (r.data_id == 10 ? rows_a : rows_b).push_back(r);
    ExpectRowsMatch(rows_a, CompletedRounds(ReadSimLog(dir / "a.log"), 10));
    ExpectRowsMatch(rows_b, CompletedRounds(ReadSimLog(dir / "b.log"), 11));
    EXPECT_EQ(host.OutLines().size(), 4u);
    EXPECT_EQ(ReadCache(db).size(), 2u);

    Process only_b({HostPath(), "history", "--db", db, "--data-id", "11"});
    ASSERT_EQ(only_b.Wait(kEnd), 0) << only_b.Err();
    const auto lines = only_b.OutLines();
    ASSERT_EQ(lines.size(), rows_b.size());
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectRecordLine(lines[i], 11, rows_b[i].record);
}

// Real units end an answer with its last field's own characters, some
// firmware with ")": the byte before the CR is dropped either way, so RT's
// last field ("76" from the built-in UPS) is stored as 7 from one and whole
// from the other, and both records are as the logs say.
TEST(Rounds, RealFramingAndAClosingBracketBothMakeRecords) {
    TempDir dir;
    Sim real = StartSim({"--no-drift", "--log", dir / "real.log"});
    Sim paren = StartSim({"--no-drift", "--close-paren", "--log", dir / "paren.log"});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", real.port, "--port", paren.port, "--rounds", "2", "--interval",
                           "0.3", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    std::vector<HistoryRow> rows_real, rows_paren;
    for (const HistoryRow& r : ReadHistory(db))
        (r.data_id == 1 ? rows_real : rows_paren).push_back(r);
    const auto log_real = ReadSimLog(dir / "real.log");
    const auto log_paren = ReadSimLog(dir / "paren.log");
    ASSERT_FALSE(log_real.empty());
    ASSERT_FALSE(log_paren.empty());
    for (const SimAnswer& a : log_real) EXPECT_NE(a.answer.substr(a.answer.size() - 2), ")\r");
    for (const SimAnswer& a : log_paren) EXPECT_EQ(a.answer.substr(a.answer.size() - 2), ")\r");
    ExpectRowsMatch(rows_real, CompletedRounds(log_real, 1));
    ExpectRowsMatch(rows_paren, CompletedRounds(log_paren, 2));
    ASSERT_FALSE(rows_real.empty());
    ASSERT_FALSE(rows_paren.empty());
    const std::size_t rt_field9 = offsetof(JX3_50M_Data_t, rt_field9);
    EXPECT_EQ(rows_real[0].record.at(rt_field9), 7);
    EXPECT_EQ(rows_paren[0].record.at(rt_field9), 76);
    EXPECT_EQ(rows_real[0].record.at(rt_field9 + 1), 0);
    EXPECT_EQ(rows_paren[0].record.at(rt_field9 + 1), 0);
}

// Without --port: the built-in simulator, the plug-in beside the program
// and the database in the working directory.
TEST(Rounds, BuiltInSimulatorWithEveryDefault) {
    TempDir dir;
    SpawnOptions in_dir;
    in_dir.cwd = dir.path();
    Process host({HostPath(), "--rounds", "2", "--interval", "0.2"}, in_dir);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_NE(host.Err().find("built-in"), std::string::npos) << host.Err();
    const auto rows = ReadHistory(dir / "jx3-host.db");
    const auto lines = host.OutLines();
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_EQ(lines.size(), 2u);
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectRecordLine(lines[i], 1, rows[i].record);
}

// A UPS that misbehaves now and then: each round the log shows complete is
// stored, the others end without a record, and polling goes on.
struct Fault {
    const char* name;
    std::vector<std::string> sim_args;
    const char* logged;  // what the host says about the bad round
    bool loses_rounds;
    const char* printed;  // what standard output shows of it
};

// Test names carry the case's name; the default would dump its bytes.
void PrintTo(const Fault& f, std::ostream* os) {
    *os << f.name;
}

class Faults : public ::testing::TestWithParam<Fault> {};

TEST_P(Faults, BadRoundsEndWithoutRecordAndTheNextRecovers) {
    const Fault& f = GetParam();
    TempDir dir;
    std::vector<std::string> args = f.sim_args;
    args.insert(args.end(), {"--log", dir / "sim.log"});
    Sim sim = StartSim(args);
    const std::string db = dir / "host.db";
    // The simulator answers at once; the round timeout leaves a loaded
    // machine room, since a round given up while its answers still come
    // would take them into the next one.
    Process host(HostArgs({"--port", sim.port, "--rounds", "3", "--interval", "0.5",
                           "--round-timeout", "0.4", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    const auto log = ReadSimLog(dir / "sim.log");
    const auto expected = CompletedRounds(log, 1);
    const auto rounds_started =
        std::count_if(log.begin(), log.end(), [](const SimAnswer& a) { return a.command == "RT"; });
    if (f.loses_rounds) {
        EXPECT_GT(static_cast<std::size_t>(rounds_started), expected.size());
    } else {
        EXPECT_EQ(static_cast<std::size_t>(rounds_started), expected.size());
    }
    const auto rows = ReadHistory(db);
    ExpectRowsMatch(rows, expected);
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), rows.size());
    for (std::size_t i = 0; i < lines.size(); ++i) ExpectRecordLine(lines[i], 1, rows[i].record);
    if (f.logged != nullptr) {
        EXPECT_NE(host.Err().find(f.logged), std::string::npos) << host.Err();
    }
    if (f.printed != nullptr) {
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        EXPECT_NE(out.find(f.printed), std::string::npos) << out;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Ups, Faults,
    ::testing::Values(
        // Command 4 is the second round's RT: that round times out.
        Fault{"Silent", {"--silent-every", "4"}, "timed out after 0.4 s", true, nullptr},
        Fault{"Nak", {"--nak-every", "5"}, "the answer \"(NAK\"", true, nullptr},
        Fault{"Overflow", {"--overflow-every", "4"}, "longer than 4096 bytes", true, nullptr},
        // Noise before an answer is not part of it: the answer begins at its
        // "(", so the round is taken whole and field 0 holds the maker.
        Fault{"Noise", {"--noise-every", "4"}, nullptr, false, "\"rt_field0_text\":\"JXPWR\""}),
    [](const ::testing::TestParamInfo<Fault>& p) { return p.param.name; });

// A UPS that refuses every round is said once in the log, not once a round.
TEST(Rounds, ARefusalEveryRoundIsLoggedOnce) {
    TempDir dir;
    // The simulator's log on its standard output, after the port's path.
    Sim sim = StartSim({"--nak-every", "1", "--faults-on", "Q1", "--log", "-"});
    Process host(
        HostArgs({"--no-config", "--port", sim.port, "--interval", "0.1", "--db", dir / "ups.db"}));
    auto refused = [&] {
        std::vector<std::string> lines = sim.process->OutLines();
        if (!lines.empty()) lines.erase(lines.begin());  // the port
        std::size_t n = 0;
        for (const SimAnswer& a : ParseSimLog(lines)) n += a.command == "Q1" ? 1 : 0;
        return n;
    };
    ASSERT_TRUE(Process::PumpUntil(
        {sim.process.get(), &host}, [&] { return refused() >= 6; }, kEnd))
        << host.Err();
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(LinesWith(host.Err(), "was refused").size(), 1u) << host.Err();
    EXPECT_TRUE(RecordLines(host.OutLines()).empty());
}

}  // namespace
}  // namespace e2e
