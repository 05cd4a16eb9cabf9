// The host under faults it cannot prevent: its serial port dying in the
// middle of a round or never opening, its database read-only, full or locked
// by another writer, a stop signal in the middle of a round, and a cached
// record of the wrong length. Whatever happens, every record line printed has
// its history row, no row is half written, and the host says what went wrong.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace fault {
namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::Sim;
using e2e::TempDir;

constexpr double kEnd = 30.0;

// Answers in 8-byte chunks 25 ms apart, so a fault timed by the simulator's
// log lands inside an answer. A round takes about 0.6 s; kSlowInterval leaves
// room for a loaded machine, where a round given up would change the count.
std::vector<std::string> SlowSim(const std::string& log) {
    return {"--chunk", "8", "--chunk-pause-ms", "25", "--log", log};
}
const char* const kSlowInterval = "2.5";

// The simulator logs each command just before it answers it: with `n` lines
// logged, the answer to the n-th command is on its way.
bool WaitForCommands(const std::string& log, std::size_t n, double timeout_s) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    while (std::chrono::steady_clock::now() < deadline) {
        if (e2e::Exists(log)) {
            const std::string text = e2e::ReadFile(log);
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Every record line printed is a history row, in order, and the rows are
// exactly the lines (none stored without its line beyond `spare`).
void ExpectLinesAreRows(const std::vector<std::string>& lines,
                        const std::vector<e2e::HistoryRow>& rows, std::size_t spare = 0) {
    std::size_t r = 0;
    for (const std::string& line : e2e::RecordLines(lines)) {
        const std::string hex = e2e::ParseJson(line)["record"].asString();
        while (r < rows.size() && e2e::Hex(rows[r].record) != hex) ++r;
        ASSERT_LT(r, rows.size()) << "printed but not stored: " << line;
        ++r;
    }
    EXPECT_LE(rows.size(), e2e::RecordLines(lines).size() + spare);
    for (const auto& row : rows) EXPECT_EQ(row.record.size(), 123u) << "row " << row.seq;
}

// --- the serial port ---------------------------------------------------------

TEST(PortFault, ClosedInTheMiddleOfARoundLeavesNoRowAndTheHostRetries) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string log = dir / "sim.log";
    const std::string link = dir / "ttyUPS";
    std::vector<std::string> args = SlowSim(log);
    args.insert(args.end(), {"--link", link});
    Sim sim = e2e::StartSim(args);
    // The host polls the simulator through a link of this test's own. The
    // kernel hands a freed pseudo-terminal's number to the next one opened,
    // so a host reopening /dev/pts/N after its simulator died would poll
    // whatever another test started there, stealing that test's answers.
    Process host(HostArgs({"--port", link, "--interval", kSlowInterval, "--db", db}));
    // RT, Q1, Q6 of the first round, then RT and Q1 of the second: the
    // simulator dies while the answer to Q1 is on the line. A killed
    // simulator leaves its link: it goes first, while the port is open.
    ASSERT_TRUE(WaitForCommands(log, 5, kEnd)) << host.Err();
    ASSERT_EQ(::unlink(link.c_str()), 0);
    sim.process->Kill(SIGKILL);
    sim.process->Wait(kEnd);

    ASSERT_TRUE(host.WaitForStderr("port failed", kEnd)) << host.Err();
    ASSERT_TRUE(host.WaitForStderr("cannot open the port", kEnd)) << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    SCOPED_TRACE("simulator log:\n" + e2e::ReadFile(log) + "host:\n" + host.Err());
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
    const auto rows = e2e::ReadHistory(db);
    // Only the rounds the simulator answered to the end have rows.
    e2e::ExpectRowsMatch(rows, e2e::CompletedRounds(e2e::ReadSimLog(log), 1));
    ExpectLinesAreRows(host.OutLines(), rows);
    EXPECT_EQ(e2e::RecordLines(host.OutLines()).size(), rows.size());
}

struct NeverOpens {
    const char* name;
    std::string (*port)(const TempDir& dir);
    int error;  // what opening it fails with
};

void PrintTo(const NeverOpens& c, std::ostream* os) {
    *os << c.name;
}

class PortNeverOpens : public ::testing::TestWithParam<NeverOpens> {};

// The host keeps trying with a growing delay and says why each time; a stop
// signal ends the wait at once.
TEST_P(PortNeverOpens, HostKeepsTryingAndStopsCleanlyOnSigterm) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string port = GetParam().port(dir);
    Process host(HostArgs({"--port", port, "--interval", "0.2", "--db", db}));
    ASSERT_TRUE(host.WaitForStderr("trying again in 4 s", kEnd)) << host.Err();
    const auto signalled = std::chrono::steady_clock::now();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    // Well inside the 4 s the host was waiting: the signal cut the wait short.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count(),
              3.0);

    const auto tries = e2e::LinesWith(host.Err(), "cannot open the port");
    ASSERT_GE(tries.size(), 4u) << host.Err();
    for (const std::string& line : tries) {
        EXPECT_NE(line.find(port), std::string::npos) << line;
        EXPECT_NE(line.find(std::strerror(GetParam().error)), std::string::npos) << line;
    }
    EXPECT_TRUE(host.OutLines().empty());
    EXPECT_TRUE(e2e::ReadHistory(db).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PortNeverOpens,
    ::testing::Values(NeverOpens{"Missing", [](const TempDir& d) { return d / "ttyUSB7"; }, ENOENT},
                      NeverOpens{"Folder", [](const TempDir& d) { return d.path(); }, EISDIR},
                      NeverOpens{"PlainFile",
                                 [](const TempDir& d) {
                                     e2e::WriteFile(d / "ttyS0", "");
                                     return d / "ttyS0";
                                 },
                                 ENOTTY}),
    [](const auto& info) { return std::string(info.param.name); });

// --- the database ------------------------------------------------------------

// Runs the host as an unprivileged user when the tests run as root, where
// file modes do not stop writes: the programs are copied where that user
// can run them, whatever the permissions of the build folder.
std::vector<std::string> Unprivileged(const TempDir& dir, std::vector<std::string> argv) {
    if (geteuid() != 0) return argv;
    namespace fs = std::filesystem;
    const fs::path bin = dir / "bin";
    fs::create_directories(bin);
    const fs::path host = bin / fs::path(argv[0]).filename();
    const fs::path plugin = bin / fs::path(argv[2]).filename();
    fs::copy_file(argv[0], host, fs::copy_options::overwrite_existing);
    fs::copy_file(argv[2], plugin, fs::copy_options::overwrite_existing);
    for (const fs::path& p : {bin, host, plugin}) fs::permissions(p, fs::perms(0755));
    argv[0] = host.string();
    argv[2] = plugin.string();
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    return argv;
}

struct ReadOnly {
    const char* name;
    bool folder_too;  // the folder read-only as well, so no -wal or -shm can be made
};

void PrintTo(const ReadOnly& c, std::ostream* os) {
    *os << c.name;
}

class ReadOnlyDatabase : public ::testing::TestWithParam<ReadOnly> {};

TEST_P(ReadOnlyDatabase, IsRefusedWithOneErrorLineAndEveryRowKept) {
    TempDir dir;
    const std::string data = dir / "data";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(data.c_str(), 0755), 0);
    const std::string db = data + "/host.db";
    {
        Process host(HostArgs({"--rounds", "2", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    const auto before = e2e::ReadHistory(db);
    ASSERT_EQ(before.size(), 2u);

    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    if (GetParam().folder_too) {
        ASSERT_EQ(chmod(data.c_str(), 0555), 0);
    }
    Process host(Unprivileged(dir, HostArgs({"--rounds", "1", "--interval", "0.2", "--db", db})));
    const int status = host.Wait(kEnd);
    chmod(data.c_str(), 0755);
    chmod(db.c_str(), 0644);

    EXPECT_EQ(status, 2) << host.Err();
    const auto errors = e2e::LinesWith(host.Err(), "error: database");
    ASSERT_EQ(errors.size(), 1u) << host.Err();
    EXPECT_NE(errors[0].find("read-only"), std::string::npos) << errors[0];
    EXPECT_TRUE(host.OutLines().empty());
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
    const auto after = e2e::ReadHistory(db);
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].seq, before[i].seq);
        EXPECT_EQ(after[i].record, before[i].record);
    }

    // `history` opens it read-only and reads it, even where no shared-memory
    // file of the log can be made.
    ASSERT_EQ(chmod(db.c_str(), 0444), 0);
    if (GetParam().folder_too) {
        ASSERT_EQ(chmod(data.c_str(), 0555), 0);
    }
    Process history(
        Unprivileged(dir, {e2e::HostPath(), "--plugin", e2e::PluginPath(), "history", "--db", db}));
    const int history_status = history.Wait(kEnd);
    chmod(data.c_str(), 0755);
    chmod(db.c_str(), 0644);
    EXPECT_EQ(history_status, 0) << history.Err();
    const auto lines = history.OutLines();
    ASSERT_EQ(lines.size(), before.size()) << history.Err();
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(e2e::ParseJson(lines[i])["record"].asString(), e2e::Hex(before[i].record));
}

INSTANTIATE_TEST_SUITE_P(Modes, ReadOnlyDatabase,
                         ::testing::Values(ReadOnly{"File", false},
                                           ReadOnly{"FileAndFolder", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Full {
    const char* name;
    rlim_t limit;       // RLIMIT_FSIZE: the largest file the host may write
    int status;         // how the host ends
    const char* error;  // its first error line holds this
};

void PrintTo(const Full& c, std::ostream* os) {
    *os << c.name;
}

class FullDisk : public ::testing::TestWithParam<Full> {};

// Refused at the start, or stopped (after its rounds) while the disk is
// still full: either way it says so, the file is sound, and once space is
// back the same database opens and polling goes on after the rows that were
// kept.
TEST_P(FullDisk, SaysSoAndTheDatabaseServesTheNextStart) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = e2e::StartSim({});
    e2e::SpawnOptions small_disk;
    small_disk.file_size_limit = GetParam().limit;
    std::vector<e2e::HistoryRow> kept;
    {
        Process host(
            HostArgs({"--port", sim.port, "--interval", "0.05", "--rounds", "200", "--db", db}),
            small_disk);
        EXPECT_EQ(host.Wait(kEnd), GetParam().status) << host.Err();
        const auto errors = e2e::LinesWith(host.Err(), "error: ");
        ASSERT_FALSE(errors.empty()) << host.Err();
        EXPECT_NE(errors[0].find(GetParam().error), std::string::npos) << errors[0];
        if (GetParam().status == 2) {
            // Refused at the start: the file it began is gone again.
            EXPECT_EQ(errors.size(), 1u) << host.Err();
            EXPECT_EQ(e2e::ListDir(dir.path()), std::vector<std::string>{}) << host.Err();
            EXPECT_TRUE(host.OutLines().empty());
        } else {
            // Polling went on to its last round; what the disk never took
            // is named at the stop, and every row kept was printed.
            ASSERT_EQ(errors.size(), 2u) << host.Err();
            const std::string& lost = errors[1];
            ASSERT_NE(lost.find("stopping with "), std::string::npos) << lost;
            const std::size_t n = std::stoul(lost.substr(lost.find("stopping with ") + 14));
            EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
            kept = e2e::ReadHistory(db);
            EXPECT_EQ(kept.size() + n, e2e::RecordLines(host.OutLines()).size()) << host.Err();
            EXPECT_EQ(e2e::RecordLines(host.OutLines()).size(), 200u);
        }
    }

    Process host(HostArgs({"--port", sim.port, "--rounds", "2", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
    const auto rows = e2e::ReadHistory(db);
    ASSERT_GE(rows.size(), kept.size() + 2);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(rows[i].seq, kept[i].seq);
        EXPECT_EQ(rows[i].record, kept[i].record);
    }
    ExpectLinesAreRows(host.OutLines(), rows, kept.size());
}

INSTANTIATE_TEST_SUITE_P(Limits, FullDisk,
                         ::testing::Values(
                             // Too small for the empty database: bad input, status 2.
                             Full{"BeforeTheFirstRound", 16 * 1024, 2, "error: database"},
                             // Room for a few rounds: polling goes on, the rest is held
                             // and named as not written at the stop (status 1).
                             Full{"AfterAFewRounds", 64 * 1024, 1, "error: database write failed"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Another writer holding the database past the host's busy wait, and the
// full disk that the file size limit stands for, are in store_faults_test.cpp:
// the host polls on through them.

// --- the process -------------------------------------------------------------

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, InTheMiddleOfARoundStopsCleanlyWithEveryRoundBeforeIt) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string log = dir / "sim.log";
    Sim sim = e2e::StartSim(SlowSim(log));
    Process host(HostArgs({"--port", sim.port, "--interval", kSlowInterval, "--db", db}));
    ASSERT_TRUE(WaitForCommands(log, 5, kEnd)) << host.Err();
    host.Kill(GetParam());
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    SCOPED_TRACE("simulator log:\n" + e2e::ReadFile(log) + "host:\n" + host.Err());
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
    const auto rows = e2e::ReadHistory(db);
    ASSERT_FALSE(rows.empty());
    // The round the signal cut short has no row; the ones before it all do.
    auto expected = e2e::CompletedRounds(e2e::ReadSimLog(log), 1);
    ASSERT_GE(expected.size(), rows.size());
    expected.resize(rows.size());
    e2e::ExpectRowsMatch(rows, expected);
    ExpectLinesAreRows(host.OutLines(), rows);
    EXPECT_EQ(e2e::RecordLines(host.OutLines()).size(), rows.size());
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) {
                             return std::string(info.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

struct DaemonSignal {
    const char* name;
    int signo;
    const char* says;  // the log line it brings, or "" for none
};

void PrintTo(const DaemonSignal& c, std::ostream* os) {
    *os << c.name;
}

class OtherSignal : public ::testing::TestWithParam<DaemonSignal> {};

// The signals a daemon is sent besides the stop signals do not kill it: it
// says what it did and polls on.
TEST_P(OtherSignal, IsTakenAndTheHostPollsOn) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = e2e::StartSim({});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db}));
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(GetParam().signo);
    if (*GetParam().says != 0) {
        ASSERT_TRUE(host.WaitForStderr(GetParam().says, kEnd)) << host.Err();
    }
    // Rounds after the signal are published.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    ExpectLinesAreRows(host.OutLines(), e2e::ReadHistory(db));
}

INSTANTIATE_TEST_SUITE_P(Signals, OtherSignal,
                         ::testing::Values(DaemonSignal{"Sighup", SIGHUP, "reloaded the options"},
                                           DaemonSignal{"Sigusr1", SIGUSR1, ": status: port open"},
                                           DaemonSignal{"Sigalrm", SIGALRM, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the cache ---------------------------------------------------------------

// Sets the cached record's bytes, an empty blob included (not SQL NULL).
void SetCachedBytes(const std::string& db, const std::vector<unsigned char>& bytes) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(h, "UPDATE cache SET record = ?1 WHERE data_id = 1", -1, &st, nullptr),
        SQLITE_OK);
    static const unsigned char kNone = 0;
    sqlite3_bind_blob(st, 1, bytes.empty() ? &kNone : bytes.data(), static_cast<int>(bytes.size()),
                      SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(h);
    EXPECT_EQ(sqlite3_changes(h), 1);
    sqlite3_finalize(st);
    sqlite3_close(h);
}

class CachedRecordLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(CachedRecordLength, IsRefusedAndTheHostPollsOnSayingSo) {
    const std::size_t length = GetParam();
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string log = dir / "sim.log";
    Sim sim = e2e::StartSim({"--log", log});
    {
        Process host(
            HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    }
    SetCachedBytes(db, std::vector<unsigned char>(length, 0xA5));

    Process host(HostArgs({"--port", sim.port, "--rounds", "2", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const std::string refused = "refused the cached record (" + std::to_string(length) + " bytes";
    EXPECT_EQ(e2e::LinesWith(host.Err(), refused).size(), 1u) << host.Err();

    // Nothing was published for the refused row; both rounds were.
    const auto rows = e2e::ReadHistory(db);
    e2e::ExpectRowsMatch(rows, e2e::CompletedRounds(e2e::ReadSimLog(log), 1));
    ASSERT_EQ(rows.size(), 3u);
    const auto lines = e2e::RecordLines(host.OutLines());
    ASSERT_EQ(lines.size(), 2u);
    e2e::ExpectRecordLine(lines[0], 1, rows[1].record);
    e2e::ExpectRecordLine(lines[1], 1, rows[2].record);
    // The next round put a good record back.
    const auto cache = e2e::ReadCache(db);
    ASSERT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache[0].record, rows[2].record);
}

// Around the one length taken, none at all, and far more than a record.
INSTANTIATE_TEST_SUITE_P(Lengths, CachedRecordLength, ::testing::Values(0u, 122u, 124u, 65536u),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param); });

}  // namespace
}  // namespace fault
