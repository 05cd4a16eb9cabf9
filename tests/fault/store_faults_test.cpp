// The database failing under a polling host: a full disk (a file size limit
// standing for one, and a real tmpfs that fills), an I/O error, another
// writer's lock held for long. Polling and the exports go on, the records
// wait in memory and are written once the database takes them again: none
// is lost while the queue held them, and those dropped beyond it are counted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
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

constexpr double kEnd = 60.0;

// Reads record lines until `n` more have come.
bool ReadRecords(Process& host, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const auto line = host.ReadLine(kEnd);
        if (!line) return false;
        if (line->find("\"record\"") != std::string::npos) ++got;
    }
    return true;
}

// One request over loopback TCP; what came back until `done` says it is
// all there or the peer closed.
std::string Exchange(uint16_t port, const std::string& request,
                     const std::function<bool(const std::string&)>& done) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done(got) && std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            char buf[4096];
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return got;
}

// The port after `mark` in the host's log ("...listening on 127.0.0.1:").
uint16_t PortAfter(Process& host, const std::string& mark) {
    if (!host.WaitForStderr(mark, kEnd)) return 0;
    const std::string& err = host.Err();
    return static_cast<uint16_t>(std::stoul(err.substr(err.find(mark) + mark.size())));
}

std::string Metric(uint16_t port, const std::string& name) {
    const std::string page =
        Exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 [](const std::string&) { return false; });
    const std::regex line("\n" + name + " ([0-9]+)\n");
    std::smatch m;
    return std::regex_search(page, m, line) ? m[1].str() : "";
}

std::string NutVar(uint16_t port, const std::string& var) {
    std::string answer = Exchange(port, "GET VAR jx3-1 " + var + "\n", [](const std::string& s) {
        return s.find('\n') != std::string::npos;
    });
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
}

// The host's own ports of its exports.
struct Exports {
    uint16_t nut = 0;
    uint16_t metrics = 0;
};

Exports ExportsOf(Process& host) {
    return {PortAfter(host, "listening on 127.0.0.1:"),
            PortAfter(host, "metrics: serving http://127.0.0.1:")};
}

// What the exports and `status` say while the writes fail (`failing`) or
// once they work again.
void ExpectTheyTell(const Exports& at, const std::string& db, bool failing) {
    if (failing) {
        EXPECT_NE(Metric(at.metrics, "jx3_store_failures_total"), "0");
        EXPECT_NE(Metric(at.metrics, "jx3_store_held_records"), "0");
        EXPECT_EQ(NutVar(at.nut, "ups.alarm"),
                  "VAR jx3-1 ups.alarm \"Database writes failing: records held in memory\"");
        EXPECT_EQ(NutVar(at.nut, "ups.status"), "VAR jx3-1 ups.status \"OL ALARM\"");
    } else {
        EXPECT_EQ(Metric(at.metrics, "jx3_store_held_records"), "0");
        EXPECT_EQ(NutVar(at.nut, "ups.alarm"), "ERR VAR-NOT-SUPPORTED");
        EXPECT_EQ(NutVar(at.nut, "ups.status"), "VAR jx3-1 ups.status \"OL\"");
    }
    Process status({e2e::HostPath(), "status", "--db", db});
    ASSERT_EQ(status.Wait(kEnd), 0) << status.Err();
    const auto lines = status.OutLines();
    ASSERT_FALSE(lines.empty());
    const char* says = failing ? "database writes: failing since " : "database writes: succeed (";
    EXPECT_EQ(lines[0].rfind(says, 0), 0u) << lines[0];
}

// The count in "N dropped while the queue was full", 0 when none was.
uint64_t DroppedInLog(const std::string& err) {
    static const std::regex dropped(R"(, ([0-9]+) dropped while the queue was full)");
    std::smatch m;
    uint64_t total = 0;
    auto from = err.cbegin();
    while (std::regex_search(from, err.cend(), m, dropped)) {
        total += std::stoull(m[1].str());
        from = m[0].second;
    }
    return total;
}

// Every record line has its row, in order; the rows missing are exactly
// those the log says were dropped.
void ExpectNothingLostBeyondDropped(const Process& host, const std::string& db) {
    const std::vector<std::string> lines = e2e::RecordLines(host.OutLines());
    const std::vector<e2e::HistoryRow> rows = e2e::ReadHistory(db);
    const uint64_t dropped = DroppedInLog(host.Err());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(rows.size() + dropped, lines.size()) << host.Err();
    // The rows are the lines in the order printed, with the dropped ones
    // (oldest first, so anywhere in the outage) missing.
    std::size_t l = 0;
    for (const e2e::HistoryRow& row : rows) {
        const std::string hex = e2e::Hex(row.record);
        while (l < lines.size() && e2e::ParseJson(lines[l])["record"].asString() != hex) ++l;
        ASSERT_LT(l, lines.size()) << "row " << row.seq << " stored but never printed";
        ++l;
    }
    for (std::size_t i = 1; i < rows.size(); ++i) EXPECT_GT(rows[i].seq, rows[i - 1].seq);
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
}

struct Outage {
    const char* name;
    enum class Kind { FileSize, Lock } kind;
    const char* queue;   // --store-queue
    std::size_t during;  // record lines to wait for while it lasts
    bool drops;          // whether the queue overflows meanwhile
    const char* says;    // in the error line of the first failure
};

void PrintTo(const Outage& c, std::ostream* os) {
    *os << c.name;
}

class DatabaseOutage : public ::testing::TestWithParam<Outage> {};

// Polling goes on through the outage; afterwards the records held are
// written, in order, and the counts say what was dropped.
TEST_P(DatabaseOutage, PollingGoesOnAndTheHeldRecordsAreWrittenAfterwards) {
    const Outage& c = GetParam();
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = e2e::StartSim({});
    e2e::SpawnOptions opts;
    if (c.kind == Outage::Kind::FileSize) {
        // Room for the empty database and a few rounds; the WAL grows past it.
        opts.file_size_limit = 64 * 1024;
        opts.file_size_soft = true;
    }
    Process host(
        HostArgs({"--port", sim.port, "--interval", "0.05", "--db", db, "--store-queue", c.queue,
                  "--nut-listen", "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"}),
        opts);
    const Exports exports = ExportsOf(host);
    ASSERT_NE(exports.nut, 0) << host.Err();
    ASSERT_NE(exports.metrics, 0) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 2)) << host.Err();
    ExpectTheyTell(exports, db, false);

    sqlite3* other = nullptr;
    if (c.kind == Outage::Kind::Lock) {
        ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
        sqlite3_busy_timeout(other, 5000);
        ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(other);
    }
    ASSERT_TRUE(host.WaitForStderr("error: database write failed", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, c.during)) << "polling stopped:\n" << host.Err();
    if (c.drops) {
        EXPECT_TRUE(host.WaitForStderr("the oldest are dropped", kEnd)) << host.Err();
    }
    ExpectTheyTell(exports, db, true);

    // Room again.
    if (c.kind == Outage::Kind::FileSize) {
        const struct rlimit unlimited { RLIM_INFINITY, RLIM_INFINITY };
        ASSERT_EQ(::prlimit(host.pid(), RLIMIT_FSIZE, &unlimited, nullptr), 0)
            << std::strerror(errno);
    } else {
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    }
    ASSERT_TRUE(host.WaitForStderr("database writes again", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    ExpectTheyTell(exports, db, false);
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    const auto errors = e2e::LinesWith(host.Err(), "error:");
    ASSERT_EQ(errors.size(), 1u) << host.Err();
    EXPECT_NE(errors[0].find(c.says), std::string::npos) << errors[0];
    EXPECT_EQ(DroppedInLog(host.Err()) > 0, c.drops) << host.Err();
    ExpectNothingLostBeyondDropped(host, db);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DatabaseOutage,
    ::testing::Values(
        // Every record of the outage fits in the queue: none is lost.
        Outage{"FullDisk", Outage::Kind::FileSize, "10000", 40, false, "disk I/O error"},
        // A queue of 5 overflows: the oldest go, and are counted.
        Outage{"FullDiskSmallQueue", Outage::Kind::FileSize, "5", 30, true, "disk I/O error"},
        // Another writer's lock past the busy wait.
        Outage{"LockHeld", Outage::Kind::Lock, "10000", 8, false, "locked"}),
    [](const auto& info) { return std::string(info.param.name); });

// A real full disk: a small tmpfs that fills (a file beside the database
// takes the room), seen by the exports, then given room by deleting that
// file. Needs the right to mount (root); skipped elsewhere, where the file
// size limit above stands for it.
TEST(FullTmpfs, TheExportsSeeItAndNothingIsLostOnceThereIsRoom) {
    TempDir dir;
    const std::string mnt = dir / "disk";
    ::mkdir(mnt.c_str(), 0755);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{mnt};
    const std::string db = mnt + "/host.db";
    const std::string filler = mnt + "/filler";
    Sim sim = e2e::StartSim({});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.05", "--db", db, "--nut-listen",
                           "127.0.0.1:0", "--metrics-listen", "127.0.0.1:0"}));
    const Exports exports = ExportsOf(host);
    ASSERT_NE(exports.nut, 0) << host.Err();
    ASSERT_NE(exports.metrics, 0) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    EXPECT_EQ(Metric(exports.metrics, "jx3_store_failures_total"), "0");
    ExpectTheyTell(exports, db, false);

    // Fill what is left of the disk.
    {
        std::ofstream fill(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (fill.write(block.data(), static_cast<std::streamsize>(block.size())) &&
               fill.flush()) {
        }
    }
    ASSERT_TRUE(host.WaitForStderr("error: database write failed", kEnd)) << host.Err();
    EXPECT_NE(host.Err().find("database or disk is full"), std::string::npos) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 20)) << "polling stopped:\n" << host.Err();
    ExpectTheyTell(exports, db, true);

    ASSERT_EQ(::unlink(filler.c_str()), 0);
    ASSERT_TRUE(host.WaitForStderr("database writes again", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    ExpectTheyTell(exports, db, false);
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(DroppedInLog(host.Err()), 0u);
    ExpectNothingLostBeyondDropped(host, db);
}

// --- the file itself: damaged, deleted or replaced under the host ---------------

std::string FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The last rows of `db` are the last record lines printed, in order.
void ExpectRowsEndWithTheLines(const std::vector<e2e::HistoryRow>& rows,
                               const std::vector<std::string>& lines, std::size_t n) {
    ASSERT_GE(rows.size(), n);
    ASSERT_GE(lines.size(), n);
    for (std::size_t k = 1; k <= n; ++k)
        EXPECT_EQ(e2e::Hex(rows[rows.size() - k].record),
                  e2e::ParseJson(lines[lines.size() - k])["record"].asString())
            << k << " from the end";
}

// A host's database with a history of many pages, its log copied in.
void MakeBigHistory(const std::string& db, const std::string& port) {
    Process first(HostArgs({"--port", port, "--rounds", "1", "--db", db}));
    ASSERT_EQ(first.Wait(kEnd), 0) << first.Err();
    e2e::ExecSql(db,
                 "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 4000)"
                 " INSERT INTO history(data_id, saved_at, record, saved_unix)"
                 " SELECT 1, '2026-12-01 00:00:00', randomblob(123), 1764547200 + x FROM n;"
                 "PRAGMA wal_checkpoint(TRUNCATE);");
}

struct Damage {
    const char* name;
    bool all_but_first;  // every page but the first (the schema's); else three in the middle
};

// Pages of the file overwritten with random bytes: three in the middle,
// where the history lies, or every one but the first, the cache's and the
// alarms' too, which the start reads.
void DamagePages(const std::string& db, const Damage& how) {
    const std::string bytes = FileBytes(db);
    ASSERT_GT(bytes.size(), 100u);
    const std::size_t page =
        (static_cast<unsigned char>(bytes[16]) << 8) | static_cast<unsigned char>(bytes[17]);
    const std::size_t pages = bytes.size() / page;
    ASSERT_GT(pages, 20u);
    std::vector<std::size_t> which;
    if (how.all_but_first) {
        for (std::size_t k = 1; k < pages; ++k) which.push_back(k);
    } else {
        which = {pages * 2 / 5, pages / 2, pages * 3 / 5};
    }
    std::mt19937 random(7);
    const int fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (const std::size_t at : which) {
        std::string garbage(page, '\0');
        for (char& c : garbage) c = static_cast<char>(random());
        ASSERT_EQ(::pwrite(fd, garbage.data(), page, static_cast<off_t>(at * page)),
                  static_cast<ssize_t>(page));
    }
    ::close(fd);
}

// A damaged file is found at the start and said at error level; polling
// goes on, the records wait in memory and the file is not written, nor its
// log copied in. Moved aside as the message says, the host makes a new
// database there and writes every record it held.
class DamagedDatabase : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedDatabase, IsFoundAtTheStartLeftAsItIsAndItsRecordsWaitForANewFile) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = e2e::StartSim({});
    MakeBigHistory(db, sim.port);
    DamagePages(db, GetParam());
    ASSERT_NE(e2e::IntegrityCheck(db), "ok");
    const std::string damaged = FileBytes(db);

    Process host(HostArgs(
        {"--port", sim.port, "--interval", "0.1", "--db", db, "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(metrics, 0) << host.Err();
    ASSERT_TRUE(host.WaitForStderr("jx3-host: error: database " + db + " is damaged (", kEnd))
        << host.Err();
    EXPECT_NE(host.Err().find("to recover, move it aside with its -wal and -shm files"),
              std::string::npos)
        << host.Err();
    ASSERT_TRUE(ReadRecords(host, 5)) << "polling stopped:\n" << host.Err();
    // The start's reads of the damaged pages are said, and the start goes on.
    if (GetParam().all_but_first) {
        EXPECT_NE(host.Err().find("; polling goes on without the cached record"), std::string::npos)
            << host.Err();
    }
    EXPECT_EQ(Metric(metrics, "jx3_store_damaged"), "1");
    EXPECT_EQ(Metric(metrics, "jx3_store_checking"), "0");
    EXPECT_NE(Metric(metrics, "jx3_store_held_records"), "0");
    {
        Process status({e2e::HostPath(), "status", "--db", db});
        status.Wait(kEnd);
        const auto lines = status.OutLines();
        ASSERT_FALSE(lines.empty()) << status.Err();
        EXPECT_EQ(lines[0].rfind("database: damaged (", 0), 0u) << lines[0];
    }
    EXPECT_EQ(FileBytes(db), damaged);

    // Moved aside with its log files, as the message says.
    for (const char* suffix : {"", "-wal", "-shm"})
        ::rename((db + suffix).c_str(), (db + ".damaged" + suffix).c_str());
    ASSERT_TRUE(host.WaitForStderr("database " + db + " opened afresh", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    EXPECT_EQ(Metric(metrics, "jx3_store_damaged"), "0");
    EXPECT_EQ(Metric(metrics, "jx3_store_held_records"), "0");
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(FileBytes(db + ".damaged"), damaged);
    // Every record polled since the start (the restored one is no new
    // row) is in the new file, in order.
    std::vector<std::string> lines;
    for (const std::string& line : e2e::RecordLines(host.OutLines()))
        if (!e2e::ParseJson(line)["restored"].asBool()) lines.push_back(line);
    const std::vector<e2e::HistoryRow> rows = e2e::ReadHistory(db);
    EXPECT_EQ(rows.size(), lines.size()) << host.Err();
    ExpectRowsEndWithTheLines(rows, lines, std::min(rows.size(), lines.size()));
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, DamagedDatabase,
                         ::testing::Values(Damage{"ThreePagesOfHistory", false},
                                           Damage{"EveryPageButTheSchema", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Replacement {
    const char* name;
    bool replaced;  // another database renamed over it; else deleted with its log files
    const char* says;
};

class FileUnderTheHost : public ::testing::TestWithParam<Replacement> {};

// Deleted or replaced while the host writes: noticed within a round, logged,
// the file at the path opened as at the start, and the rows go on there.
TEST_P(FileUnderTheHost, IsNoticedAndTheRowsGoOnInTheFileAtThePath) {
    const Replacement& c = GetParam();
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string other = dir / "other.db";
    Sim sim = e2e::StartSim({});
    std::vector<e2e::HistoryRow> others;
    if (c.replaced) {
        Process first(HostArgs({"--port", sim.port, "--rounds", "2", "--db", other}));
        ASSERT_EQ(first.Wait(kEnd), 0) << first.Err();
        others = e2e::ReadHistory(other);
        ASSERT_EQ(others.size(), 2u);
    }
    Process host(HostArgs(
        {"--port", sim.port, "--interval", "0.2", "--db", db, "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(metrics, 0) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    EXPECT_EQ(Metric(metrics, "jx3_store_reopened_total"), "0");

    if (c.replaced) {
        ASSERT_EQ(::rename(other.c_str(), db.c_str()), 0);
    } else {
        for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
    }
    ASSERT_TRUE(host.WaitForStderr(
        "database " + db + " " + c.says + " under the host; opening it afresh as at the start",
        kEnd))
        << host.Err();
    ASSERT_TRUE(host.WaitForStderr("database " + db + " opened afresh", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    EXPECT_EQ(Metric(metrics, "jx3_store_reopened_total"), "1");
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_TRUE(e2e::LinesWith(host.Err(), "error:").empty()) << host.Err();

    const std::vector<e2e::HistoryRow> rows = e2e::ReadHistory(db);
    ASSERT_GE(rows.size(), others.size() + 3) << host.Err();
    for (std::size_t k = 0; k < others.size(); ++k)
        EXPECT_EQ(e2e::Hex(rows[k].record), e2e::Hex(others[k].record));
    ExpectRowsEndWithTheLines(rows, e2e::RecordLines(host.OutLines()), rows.size() - others.size());
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
}

INSTANTIATE_TEST_SUITE_P(Faults, FileUnderTheHost,
                         ::testing::Values(Replacement{"Deleted", false, "was deleted"},
                                           Replacement{"Replaced", true, "was replaced"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Replaced by a file that is no database: said, the file left as it is, and
// the records held until a database can be opened there (here: once that
// file is gone and a new one is made), none of them lost.
TEST(FileUnderTheHost, ReplacedByNoDatabaseHoldsTheRecordsUntilOneCanBeOpened) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::string text = dir / "notes.txt";
    Sim sim = e2e::StartSim({});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.2", "--db", db}));
    ASSERT_TRUE(ReadRecords(host, 3)) << host.Err();
    const std::string notes(8192, 'n');
    {
        std::ofstream out(text, std::ios::binary);
        out << notes;
    }
    ASSERT_EQ(::rename(text.c_str(), db.c_str()), 0);
    ASSERT_TRUE(host.WaitForStderr("database " + db + " was replaced under the host", kEnd))
        << host.Err();
    ASSERT_TRUE(host.WaitForStderr("error: database write failed: ", kEnd)) << host.Err();
    const std::size_t before = e2e::RecordLines(host.OutLines()).size();
    ASSERT_TRUE(ReadRecords(host, 5)) << "polling stopped:\n" << host.Err();
    EXPECT_EQ(FileBytes(db), notes);

    ASSERT_EQ(::unlink(db.c_str()), 0);
    ASSERT_TRUE(host.WaitForStderr("database " + db + " opened afresh", kEnd)) << host.Err();
    ASSERT_TRUE(ReadRecords(host, 2)) << host.Err();
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    const std::vector<std::string> lines = e2e::RecordLines(host.OutLines());
    const std::vector<e2e::HistoryRow> rows = e2e::ReadHistory(db);
    // Every record since the replacement was noticed is in the new file.
    ASSERT_GE(rows.size(), lines.size() - before) << host.Err();
    ExpectRowsEndWithTheLines(rows, lines, rows.size());
    EXPECT_EQ(e2e::IntegrityCheck(db), "ok");
}

}  // namespace
}  // namespace fault
