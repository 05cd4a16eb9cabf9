// The host's database on its own: the schema's migrations from a database
// of the first host, the writes held while the database fails, and
// retention (thinning, age, the outbox, the size cap) in batches.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "store/store_read.h"
#include "store/store_retention.h"
#include "store/store_writer.h"

namespace {

using jx3host::Database;
using jx3host::Retention;
using jx3host::RetentionBatch;
using jx3host::RetentionConfig;
using jx3host::Statement;
using jx3host::Store;
using jx3host::StoreWriter;

class TempDb {
  public:
    TempDb() {
        char tmpl[] = "/tmp/jx3-store-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        path_ = dir_ + "/host.db";
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    ~TempDb() {
        for (const char* s : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + s).c_str());
        ::rmdir(dir_.c_str());
    }
    const std::string& path() const { return path_; }

  private:
    std::string dir_;
    std::string path_;
};

void Exec(const std::string& path, const std::string& sql) {
    Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    db.Exec(sql);
}

std::string Query(const std::string& path, const std::string& sql) {
    Database db(path, SQLITE_OPEN_READWRITE);
    return db.QueryText(sql);
}

std::string LocalText(int64_t t) {
    const std::time_t secs = static_cast<std::time_t>(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// A record whose status is its first byte.
std::vector<unsigned char> Record(char status, int64_t t) {
    std::vector<unsigned char> r(123, 0);
    r[0] = static_cast<unsigned char>(status);
    for (int i = 0; i < 8; ++i) r[1 + i] = static_cast<unsigned char>(t >> (8 * i));
    return r;
}

std::string StatusOf(const std::vector<unsigned char>& rec) {
    return rec.empty() ? std::string() : std::string(1, static_cast<char>(rec[0]));
}

struct Row {
    int64_t seq;
    int64_t data_id;
    int64_t saved_unix;
};

std::vector<Row> Rows(const std::string& path) {
    Database db(path, SQLITE_OPEN_READWRITE);
    Statement st(db, "SELECT seq, data_id, saved_unix FROM history ORDER BY seq");
    std::vector<Row> out;
    while (st.Step()) out.push_back({st.ColumnInt(0), st.ColumnInt(1), st.ColumnInt(2)});
    return out;
}

// --- migrations -----------------------------------------------------------------

// The schema the first host wrote, unversioned, with rows in it.
const char kFirstHostDb[] =
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE alarms(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, signal TEXT NOT NULL,"
    " field TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('raised', 'cleared')),"
    " value REAL NOT NULL, threshold REAL NOT NULL,"
    " direction TEXT NOT NULL CHECK(direction IN ('above', 'below')),"
    " level INTEGER NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX alarms_by_signal ON alarms(data_id, signal, seq);"
    "INSERT INTO history VALUES(1, 1, '2026-03-29 00:59:59', x'01');"
    "INSERT INTO history VALUES(5, 2, '2026-03-29 03:00:00', x'0203');"
    "INSERT INTO history VALUES(9, 1, 'not a time', x'04');"
    "INSERT INTO cache VALUES(1, 5035, '2026-03-29 00:59:59', x'01');"
    // A table of an export beside the host's.
    "CREATE TABLE mqtt_delivered(data_id INTEGER PRIMARY KEY, seq INTEGER);";

TEST(Migration, AFirstHostDatabaseGetsEpochSecondsInPlaceLosingNothing) {
    TempDb t;
    // Central European time: the rows' local times cross the spring change.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    Exec(t.path(), kFirstHostDb);
    {
        Store store(t.path());
        EXPECT_EQ(store.migrated(),
                  (std::vector<std::string>{"the first tables", "history times in epoch seconds",
                                            "the answers' annex beside each record",
                                            "the MQTT outbox's marks",
                                            "cache and alarm times in epoch seconds"}));
        // The rows there get their seconds afterwards, batch by batch, while
        // new rows have theirs at once; nothing else is due meanwhile.
        EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM history WHERE saved_unix IS NULL"), "3");
        store.SaveHistory(1, "2026-03-30 10:00:00", 1774857600, Record('A', 0).data(), 1);
        RetentionConfig config;
        config.batch_rows = 1;  // four seqs a batch: three batches for seqs 1 to 9
        config.keep_days = 1;   // would delete all of them, once they have their times
        Retention retention(store, config, &StatusOf);
        EXPECT_TRUE(retention.Backfilling());
        std::vector<RetentionBatch::Kind> kinds;
        for (int i = 0; i < 100; ++i) {
            const RetentionBatch b = retention.RunBatch(1774857600 + 10);
            kinds.push_back(b.kind);
            if (b.kind != RetentionBatch::Kind::Backfilled || !b.more) break;
        }
        EXPECT_EQ(kinds, std::vector<RetentionBatch::Kind>(3, RetentionBatch::Kind::Backfilled));
        EXPECT_FALSE(retention.Backfilling());
    }
    EXPECT_EQ(Query(t.path(), "PRAGMA user_version"), "5");
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(seq || ':' || data_id || ':' || saved_at || ':' ||"
                    " hex(record) || ':' || ifnull(saved_unix, 'null'), ' ') FROM"
                    " (SELECT * FROM history ORDER BY seq)"),
              // 00:59:59 CET is 23:59:59 UTC; 03:00:00 CEST is 01:00:00 UTC.
              "1:1:2026-03-29 00:59:59:01:1774742399 5:2:2026-03-29 03:00:00:0203:1774746000"
              " 9:1:not a time:04:null 10:1:2026-03-30 10:00:00:41:1774857600");
    // The cache row's time in seconds: its history row had none yet, so
    // they come from the text.
    EXPECT_EQ(Query(t.path(), "SELECT saved_at || '=' || saved_unix FROM cache"),
              "2026-03-29 00:59:59=1774742399");
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM mqtt_delivered"), "0");
    // Opened again: nothing more to do.
    {
        Store again(t.path());
        EXPECT_TRUE(again.migrated().empty());
    }
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM backfill"), "0");
}

TEST(Migration, ARangeOfTimesReadsAnIndexNotEveryRow) {
    TempDb t;
    { Store store(t.path()); }
    Database db(t.path(), SQLITE_OPEN_READWRITE);
    // The queries of `history --since/--until`, with and without a device.
    const struct {
        const char* where;
        const char* index;
    } cases[] = {
        {"saved_unix >= ?3", "history_by_time"},
        {"saved_unix >= ?3 AND saved_unix <= ?4", "history_by_time"},
        {"saved_unix <= ?4", "history_by_time"},
        {"data_id = ?1 AND saved_unix >= ?3", "history_by_device_time"},
        {"data_id = ?1 AND saved_unix <= ?4", "history_by_device_time"},
    };
    for (const auto& c : cases) {
        Statement plan(
            db, std::string("EXPLAIN QUERY PLAN SELECT seq, record FROM history WHERE ") + c.where +
                    " ORDER BY saved_unix, seq");
        std::string text;
        while (plan.Step()) text += plan.ColumnText(3) + "\n";
        EXPECT_NE(text.find(std::string("SEARCH history USING INDEX ") + c.index + " ("),
                  std::string::npos)
            << c.where << "\n"
            << text;
        EXPECT_EQ(text.find("TEMP B-TREE"), std::string::npos) << c.where << "\n" << text;
    }
}

TEST(Migration, ADatabaseOfANewerHostOrAnotherProgramIsNotTouched) {
    const struct {
        const char* name;
        const char* sql;
        const char* says;
    } cases[] = {
        {"newer",
         "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER, saved_at TEXT,"
         " record BLOB, saved_unix INTEGER, extra BLOB, more TEXT);"
         "PRAGMA user_version = 99;",
         "schema version 99"},
        {"other columns", "CREATE TABLE history(seq INTEGER PRIMARY KEY, time TEXT);",
         "other columns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDb t;
        Exec(t.path(), c.sql);
        const std::string before = Query(t.path(), "SELECT group_concat(sql) FROM sqlite_master");
        try {
            Store store(t.path());
            ADD_FAILURE() << "opened";
        } catch (const jx3host::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(Query(t.path(), "SELECT group_concat(sql) FROM sqlite_master"), before);
    }
}

// --- writes held while the database fails ----------------------------------------

TEST(StoreWriter, HoldsEverythingThroughAFailureAndWritesItInOrderAfterwards) {
    TempDb t;
    Store store(t.path());
    StoreWriter w(store, 100);
    w.AddHistory(1, "t1", 1, Record('A', 1).data(), 123);
    jx3host::AlarmRow alarm;
    alarm.data_id = 1;
    alarm.signal = "s";
    alarm.field = "input.voltage";
    alarm.raised = true;
    alarm.direction = "above";
    alarm.at = "t2";
    w.AddAlarm(alarm, 2);
    w.AddHistory(2, "t2", 2, Record('B', 2).data(), 123);
    w.SetCache(1, 5035, "t1", 1, Record('A', 1).data(), 123);
    w.SetCache(1, 5035, "t3", 3, Record('C', 3).data(), 123);  // only the latest is kept

    // Another writer's lock stands for the failure.
    store.SetBusyWait(0);
    Database other(t.path(), SQLITE_OPEN_READWRITE);
    other.Exec("BEGIN IMMEDIATE");
    StoreWriter::Result failed = w.Write(1000);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("locked"), std::string::npos) << failed.error;
    EXPECT_EQ(w.held(), 3u);
    other.Exec("ROLLBACK");
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM history"), "0");

    w.AnnounceAll();
    w.AddHistory(1, "t4", 4, Record('D', 4).data(), 123);
    StoreWriter::Result ok = w.Write(1000);
    ASSERT_TRUE(ok.ok) << ok.error;
    ASSERT_EQ(ok.written.size(), 3u);
    EXPECT_TRUE(ok.written[0].announced);
    EXPECT_TRUE(ok.written[1].announced);
    EXPECT_FALSE(ok.written[2].announced);
    EXPECT_LT(ok.written[0].seq, ok.written[1].seq);
    EXPECT_LT(ok.written[1].seq, ok.written[2].seq);
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(data_id || ':' || saved_unix) FROM"
                    " (SELECT * FROM history ORDER BY seq)"),
              "1:1,2:2,1:4");
    EXPECT_EQ(Query(t.path(), "SELECT saved_at || ':' || saved_unix FROM cache WHERE data_id = 1"),
              "t3:3");
    EXPECT_EQ(Query(t.path(), "SELECT group_concat(at || ':' || at_unix) FROM alarms"), "t2:2");
}

TEST(StoreWriter, AFullQueueDropsTheOldestAndCountsThem) {
    TempDb t;
    Store store(t.path());
    StoreWriter w(store, 3);
    for (int i = 1; i <= 7; ++i) w.AddHistory(1, "t", i, Record('A', i).data(), 123);
    EXPECT_EQ(w.held(), 3u);
    EXPECT_EQ(w.dropped(), 4u);
    // A chunk at a time: the oldest first.
    StoreWriter::Result r = w.Write(2);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.written.size(), 2u);
    ASSERT_TRUE(w.Write(2).ok);
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(saved_unix) FROM (SELECT * FROM history ORDER BY seq)"),
              "5,6,7");
}

// --- retention --------------------------------------------------------------------

constexpr int64_t kDay = 86400;
// A minute-aligned moment (2026-12-01 00:00:00 UTC) and "now", 40 days on.
constexpr int64_t kT0 = 1796083200;
constexpr int64_t kNow = kT0 + 40 * kDay;

struct Polled {
    uint32_t data_id;
    int64_t t;
    char status;
};

void Fill(Store& store, const std::vector<Polled>& rows) {
    store.Begin();
    for (const Polled& p : rows)
        store.SaveHistory(p.data_id, LocalText(p.t), p.t, Record(p.status, p.t).data(), 123);
    store.Commit();
}

// Two devices every 5 s for 10 minutes: device 1 on battery ("B") from
// 3:00 to 3:15, device 2 on line throughout; one alarm change of device 2
// at 7:02.
std::vector<Polled> TenMinutes(int64_t from) {
    std::vector<Polled> rows;
    for (int64_t t = from; t < from + 600; t += 5) {
        rows.push_back({1, t, t - from >= 180 && t - from <= 195 ? 'B' : 'A'});
        rows.push_back({2, t + 1, 'A'});
    }
    return rows;
}

std::set<int64_t> ThinnedTimes(int64_t from) {
    // The first row of each device: its history begins there.
    std::set<int64_t> keep = {from, from + 1};
    for (int64_t m = 0; m < 10; ++m) {
        keep.insert(from + m * 60 + 55);      // device 1's last of the minute
        keep.insert(from + m * 60 + 55 + 1);  // device 2's
    }
    keep.insert(from + 180);  // device 1 goes on battery
    keep.insert(from + 200);  // and back on line
    keep.insert(from + 426);  // device 2's first row after its alarm at 7:02
    return keep;
}

std::set<int64_t> TimesOf(const std::vector<Row>& rows) {
    std::set<int64_t> out;
    for (const Row& r : rows) out.insert(r.saved_unix);
    return out;
}

TEST(Retention, ThinningKeepsTheLastOfEachMinuteAndEveryChangeWhateverTheBatchSize) {
    for (const std::size_t batch :
         {std::size_t{1}, std::size_t{7}, std::size_t{50}, std::size_t{100000}}) {
        SCOPED_TRACE("batch " + std::to_string(batch));
        TempDb t;
        Store store(t.path());
        Fill(store, TenMinutes(kT0));
        // Within the full-rate days: not touched.
        Fill(store, TenMinutes(kNow - kDay));
        Exec(t.path(),
             "INSERT INTO alarms(data_id, signal, field, state, value, threshold,"
             " direction, level, at, at_unix) VALUES(2, 's', 'f', 'raised', 1, 1, 'above', 1, '" +
                 LocalText(kT0 + 422) + "', " + std::to_string(kT0 + 422) + ")");
        RetentionConfig config;
        config.batch_rows = batch;
        Retention retention(store, config, &StatusOf);
        int batches = 0;
        int64_t deleted = 0;
        for (;;) {
            const RetentionBatch b = retention.RunBatch(kNow);
            if (b.kind == RetentionBatch::Kind::None) break;
            EXPECT_EQ(b.kind, RetentionBatch::Kind::Thinned);
            deleted += b.deleted;
            ASSERT_LT(++batches, 10000);
            if (!b.more) break;
        }
        EXPECT_EQ(retention.RunBatch(kNow).kind, RetentionBatch::Kind::None);
        std::set<int64_t> want = ThinnedTimes(kT0);
        for (const Polled& p : TenMinutes(kNow - kDay)) want.insert(p.t);
        EXPECT_EQ(TimesOf(Rows(t.path())), want);
        EXPECT_EQ(deleted, 240 - static_cast<int64_t>(ThinnedTimes(kT0).size()));
        if (batch >= 100000) {
            EXPECT_EQ(batches, 1);
        }
    }
}

TEST(Retention, AgeDeletesButTheUndeliveredOutboxWaitsForItsOwnLimit) {
    TempDb t;
    Store store(t.path());
    // Device 1: delivered up to its second row; device 2 never delivered;
    // device 3 unknown to MQTT.
    Fill(store, {{1, kNow - 10 * kDay, 'A'},
                 {1, kNow - 3 * kDay, 'A'},
                 {1, kNow - 2 * kDay, 'A'},
                 {2, kNow - 10 * kDay, 'A'},
                 {2, kNow - 3 * kDay, 'A'},
                 {3, kNow - 3 * kDay, 'A'},
                 {1, kNow - 3600, 'A'}});
    Exec(t.path(), "INSERT INTO mqtt_delivered VALUES(1, 2), (2, 0);");
    RetentionConfig config;
    config.keep_days = 1;
    config.full_days = 1;
    config.outbox_days = 7;
    Retention retention(store, config, &StatusOf);
    const RetentionBatch b = retention.RunBatch(kNow);
    EXPECT_EQ(b.kind, RetentionBatch::Kind::Expired);
    // Gone: 1's two delivered rows, 2's row past the outbox limit, 3's row.
    EXPECT_EQ(b.deleted, 4);
    EXPECT_EQ(b.undelivered, 1);
    std::vector<std::pair<int64_t, int64_t>> left;
    for (const Row& r : Rows(t.path())) left.emplace_back(r.data_id, kNow - r.saved_unix);
    EXPECT_EQ(left,
              (std::vector<std::pair<int64_t, int64_t>>{{1, 2 * kDay}, {2, 3 * kDay}, {1, 3600}}));
}

TEST(Retention, TheSizeCapThinsFirstThenDeletesTheOldest) {
    TempDb t;
    Store store(t.path());
    for (int day = 0; day < 4; ++day)
        for (int block = 0; block < 6; ++block)
            Fill(store, TenMinutes(kNow - (4 - day) * kDay + block * 600));
    RetentionConfig config;
    config.batch_rows = 200;
    Retention retention(store, config, &StatusOf);
    const int64_t empty = [] {
        TempDb e;
        Store none(e.path());
        return Retention(none, RetentionConfig{}, &StatusOf).UsedBytes();
    }();
    const int64_t full = retention.UsedBytes();
    // Thinned, the rows take about a tenth of the room: the cap is below that.
    const int64_t cap = empty + (full - empty) / 20;
    EXPECT_EQ(retention.RunBatch(kNow).kind, RetentionBatch::Kind::None);  // under the cap

    Retention capped(
        store,
        [&] {
            RetentionConfig c = config;
            c.max_bytes = cap;
            return c;
        }(),
        &StatusOf);
    std::vector<RetentionBatch::Kind> kinds;
    for (int i = 0; i < 10000; ++i) {
        const RetentionBatch b = capped.RunBatch(kNow);
        if (b.kind == RetentionBatch::Kind::None) break;
        if (kinds.empty() || kinds.back() != b.kind) kinds.push_back(b.kind);
    }
    EXPECT_EQ(kinds, (std::vector<RetentionBatch::Kind>{RetentionBatch::Kind::Thinned,
                                                        RetentionBatch::Kind::Capped}));
    EXPECT_LE(capped.UsedBytes(), cap);
    // The newest rows are what is left.
    const std::vector<Row> rows = Rows(t.path());
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().saved_unix, kNow - kDay + 5 * 600 + 596);
}

}  // namespace
