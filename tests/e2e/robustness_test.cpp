// The host under stress from outside: killed, stopped, its port gone and
// back, its database unwritable.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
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

// --- standard output ----------------------------------------------------------

struct OutputFault {
    const char* name;
    bool history;  // `history` rather than a polling host
    SpawnOptions out;
    int error;  // what writing standard output fails with
};

void PrintTo(const OutputFault& c, std::ostream* os) {
    *os << c.name;
}

class OutputFails : public ::testing::TestWithParam<OutputFault> {};

// A write to standard output that fails is an error, not a success; the
// records are in the database all the same.
TEST_P(OutputFails, StatusOneWithOneErrorLine) {
    const OutputFault& c = GetParam();
    TempDir dir;
    const std::string db = dir / "host.db";
    {
        Process first(HostArgs({"--rounds", "2", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(first.Wait(kEnd), 0) << first.Err();
    }
    const std::size_t stored = ReadHistory(db).size();
    const std::vector<std::string> args =
        c.history ? std::vector<std::string>{HostPath(), "history", "--db", db}
                  : HostArgs({"--rounds", "3", "--interval", "0.2", "--db", db});
    Process host(args, c.out);
    EXPECT_EQ(host.Wait(kEnd), 1) << host.Err();
    const auto errors = LinesWith(host.Err(), "error:");
    ASSERT_EQ(errors.size(), 1u) << host.Err();
    EXPECT_NE(errors[0].find("standard output"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find(std::strerror(c.error)), std::string::npos) << errors[0];
    EXPECT_EQ(IntegrityCheck(db), "ok");
    // The polling host stopped at its first line (the restored record's),
    // before it polled a round.
    if (!c.history) {
        EXPECT_LE(ReadHistory(db).size(), stored + 1) << host.Err();
    }
}

SpawnOptions ToFile(const char* path) {
    SpawnOptions o;
    o.stdout_path = path;
    return o;
}

SpawnOptions ReaderGone() {
    SpawnOptions o;
    o.stdout_reader_gone = true;
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Targets, OutputFails,
    ::testing::Values(OutputFault{"PollToAFullDevice", false, ToFile("/dev/full"), ENOSPC},
                      OutputFault{"HistoryToAFullDevice", true, ToFile("/dev/full"), ENOSPC},
                      OutputFault{"PollReaderGone", false, ReaderGone(), EPIPE},
                      OutputFault{"HistoryReaderGone", true, ReaderGone(), EPIPE}),
    [](const auto& info) { return std::string(info.param.name); });

// A reader that stops reading costs it lines, never the polling or the
// stop signal: rows keep coming, the lines beyond the queue are dropped and
// counted, and SIGTERM ends the host at once.
TEST(Output, AStalledReaderCostsLinesNotPollingNorSignals) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    SpawnOptions small_pipe;
    small_pipe.stdout_pipe_size = 4096;
    Process host(HostArgs({"--port", sim.port, "--interval", "0.06", "--db", db}), small_pipe);
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.ReadStdout(false);
    ASSERT_TRUE(host.WaitForStderr("standard output is not being read", kEnd)) << host.Err();
    // Polling goes on while nobody reads: rows are still committed.
    const std::size_t at_drop = ReadHistory(db).size();
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(kEnd);
    while (ReadHistory(db).size() < at_drop + 10 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(ReadHistory(db).size(), at_drop + 10) << host.Err();

    // Read again: lines come, and the host says how many were dropped.
    host.ReadStdout(true);
    ASSERT_TRUE(host.WaitForStderr(" dropped while it was not read", kEnd)) << host.Err();
    host.ReadStdout(false);
    ASSERT_TRUE(host.WaitForStderr("standard output is not being read", kEnd, 2)) << host.Err();

    // Stalled again: a stop signal is not held up by the full pipe. (The
    // host's end is waited for on standard error: reading its output would
    // free a host that blocked on it.)
    host.Kill(SIGTERM);
    ASSERT_TRUE(host.WaitForStderr(" stopped\n", kEnd)) << host.Err();
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    const auto rows = ReadHistory(db);
    const auto lines = host.OutLines();
    EXPECT_LT(lines.size(), rows.size());
    for (const std::string& line : lines) ParseJson(line);  // whole lines only
    ExpectEveryLineStored(lines, rows, rows.size());
    EXPECT_EQ(IntegrityCheck(db), "ok");
}

}  // namespace
}  // namespace e2e
