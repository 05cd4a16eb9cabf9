// The host's database on its own: the schema's migrations from a database
// of the first host, the writes held while the database fails, and
// retention (thinning, age, the outbox, the size cap) in batches.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "store/events.h"
#include "store/outbox.h"
#include "store/store_read.h"
#include "store/store_retention.h"
#include "store/store_writer.h"

namespace {

using jx3common::Database;
using jx3common::Statement;
using jx3store::Retention;
using jx3store::RetentionBatch;
using jx3store::RetentionConfig;
using jx3store::Store;
using jx3store::StoreWriter;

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

// The alarms table as the first host made it; unchanged up to version 3.
const std::string kFirstAlarms =
    "CREATE TABLE alarms(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, signal TEXT NOT NULL,"
    " field TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('raised', 'cleared')),"
    " value REAL NOT NULL, threshold REAL NOT NULL,"
    " direction TEXT NOT NULL CHECK(direction IN ('above', 'below')),"
    " level INTEGER NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX alarms_by_signal ON alarms(data_id, signal, seq);";

// The schema the first host wrote, unversioned.
const std::string kFirstHostTables =
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);" +
    kFirstAlarms;

// With rows in it.
const std::string kFirstHostDb =
    kFirstHostTables +
    "INSERT INTO history VALUES(1, 1, '2026-03-29 00:59:59', x'01');"
    "INSERT INTO history VALUES(5, 2, '2026-03-29 03:00:00', x'0203');"
    "INSERT INTO history VALUES(9, 1, 'not a time', x'04');"
    "INSERT INTO cache VALUES(1, 5035, '2026-03-29 00:59:59', x'01');"
    // The outbox's marks as the MQTT export made them then, beside the host's tables.
    "CREATE TABLE mqtt_delivered(data_id INTEGER PRIMARY KEY, seq INTEGER);";

TEST(Migration, AFirstHostDatabaseGetsEpochSecondsInPlaceLosingNothing) {
    TempDb t;
    // Central European time: the rows' local times cross the spring change.
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    Exec(t.path(), kFirstHostDb);
    {
        Store store(t.path());
        EXPECT_EQ(
            store.migrated(),
            (std::vector<std::string>{
                "the first tables", "history times in epoch seconds",
                "the answers' annex beside each record", "the MQTT outbox's marks",
                "cache and alarm times in epoch seconds", "the second look's marks of history rows",
                "the UPS names of the MQTT outbox's marks", "the events of each UPS"}));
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
    EXPECT_EQ(Query(t.path(), "PRAGMA user_version"), "8");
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
        } catch (const jx3common::DbError& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
        EXPECT_EQ(Query(t.path(), "SELECT group_concat(sql) FROM sqlite_master"), before);
    }
}

// The schema before the cache and the alarms had epoch seconds (version 3),
// as that host made it, with the export's outbox table as the MQTT export
// made it then. Central European time: two alarms in the hour the fall-back
// of 2026-10-25 repeats (02:30 CEST, then 02:30 CET), and one after it.
const std::string kVersion3Db =
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL, saved_unix INTEGER, annex TEXT);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE INDEX history_by_time ON history(saved_unix) WHERE saved_unix IS NOT NULL;"
    "CREATE INDEX history_by_device_time ON history(data_id, saved_unix)"
    " WHERE saved_unix IS NOT NULL;"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL, annex TEXT);" +
    kFirstAlarms +
    "CREATE TABLE thinned(id INTEGER PRIMARY KEY CHECK(id = 1), upto INTEGER NOT NULL);"
    "CREATE TABLE backfill(id INTEGER PRIMARY KEY CHECK(id = 1), below INTEGER NOT NULL);"
    "CREATE TABLE mqtt_delivered(data_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL);"
    "INSERT INTO history VALUES(1, 1, '2026-10-25 02:30:00', x'01', 1792888200, NULL);"
    "INSERT INTO history VALUES(2, 1, '2026-10-25 02:30:00', x'02', 1792891800, 'a1');"
    "INSERT INTO history VALUES(3, 2, '2026-10-25 02:40:00', x'03', 1792892400, NULL);"
    "INSERT INTO cache VALUES(1, 5035, '2026-10-25 02:30:00', x'02', 'a1');"
    "INSERT INTO cache VALUES(2, 5035, '2026-10-25 02:40:00', x'03', NULL);"
    "INSERT INTO cache VALUES(3, 5035, 'not a time', x'04', NULL);"
    "INSERT INTO alarms VALUES(1, 1, 's', 'f', 'raised', 230.5, 230, 'above', 2,"
    " '2026-10-25 02:30:00');"
    "INSERT INTO alarms VALUES(2, 1, 's', 'f', 'cleared', 229, 230, 'above', 2,"
    " '2026-10-25 02:10:00');"
    "INSERT INTO alarms VALUES(3, 1, 's', 'f', 'raised', 231, 230, 'above', 2,"
    " '2026-10-25 02:30:00');"
    "INSERT INTO alarms VALUES(4, 2, 't', 'g', 'raised', 10, 20, 'below', 1,"
    " '2026-10-25 03:05:00');"
    "INSERT INTO thinned VALUES(1, 1792800000);"
    "INSERT INTO mqtt_delivered VALUES(1, 2), (2, 0);"
    "PRAGMA user_version = 3;";

// Every row of the tables that were there, every column as it was.
std::string Dump(const std::string& path) {
    return Query(path,
                 "SELECT group_concat(line, char(10)) FROM ("
                 "SELECT 'h ' || seq || '|' || data_id || '|' || saved_at || '|' || hex(record)"
                 " || '|' || saved_unix || '|' || ifnull(annex, 'null') AS line FROM history"
                 " UNION ALL SELECT 'c ' || data_id || '|' || data_type || '|' || saved_at || '|'"
                 " || hex(record) || '|' || ifnull(annex, 'null') FROM cache"
                 " UNION ALL SELECT 'a ' || seq || '|' || data_id || '|' || signal || '|' || field"
                 " || '|' || state || '|' || value || '|' || threshold || '|' || direction || '|'"
                 " || level || '|' || at FROM alarms"
                 " UNION ALL SELECT 't ' || upto FROM thinned"
                 " UNION ALL SELECT 'm ' || data_id || '|' || seq FROM mqtt_delivered"
                 " ORDER BY 1)");
}

void Berlin() {
    // The zone's rules as POSIX has them where the zone files are missing.
    const bool zones = ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
    ::setenv("TZ", zones ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
}

// 2026-10-25 00:30 UTC: 02:30 CEST, the first time round.
constexpr int64_t kFallBack = 1792888200;

std::vector<std::string> AlarmTimes(const std::string& path, std::optional<int64_t> since,
                                    std::optional<int64_t> until) {
    jx3store::HistoryQuery q;
    q.since = since;
    q.until = until;
    std::vector<std::string> out;
    jx3store::ReadAlarmRows(path, q, [&](const jx3model::AlarmRow& a) {
        out.push_back(std::to_string(a.data_id) + " " + a.at + " " + (a.raised ? "r" : "c"));
    });
    return out;
}

TEST(Migration, ThePreviousSchemaKeepsEveryRowAndItsAlarmsGetTheirSecondsInOrder) {
    TempDb t;
    Berlin();
    Exec(t.path(), kVersion3Db);
    const std::string before = Dump(t.path());
    // Read as it is (history, status), the text is all there is: both
    // 02:30s fall in 02:00 to 02:30 winter time.
    EXPECT_EQ(AlarmTimes(t.path(), kFallBack + 1800, kFallBack + 3600),
              (std::vector<std::string>{"1 2026-10-25 02:30:00 r", "1 2026-10-25 02:10:00 c",
                                        "1 2026-10-25 02:30:00 r"}));
    {
        Store store(t.path());
        EXPECT_EQ(store.migrated(),
                  (std::vector<std::string>{
                      "the MQTT outbox's marks", "cache and alarm times in epoch seconds",
                      "the second look's marks of history rows",
                      "the UPS names of the MQTT outbox's marks", "the events of each UPS"}));
        // The export's marks are the store's now, and still there.
        jx3store::Outbox outbox(t.path());
        EXPECT_EQ(outbox.InitMark(1), 2);
        EXPECT_EQ(outbox.InitMark(2), 0);
        // Not in the outbox yet: starts after its newest row.
        EXPECT_EQ(outbox.InitMark(7), 0);
        const std::optional<jx3store::CachedRecord> cached = store.LoadCache(1);
        ASSERT_TRUE(cached);
        // From its history row, whose seconds tell which 02:30 it was.
        EXPECT_EQ(cached->saved_unix, kFallBack + 3600);
        EXPECT_FALSE(store.LoadCache(3)->saved_unix);
    }
    std::string want = before;
    want.insert(want.find("m 2|0\n") + 6, "m 7|0\n");  // InitMark(7)'s, in its place
    EXPECT_EQ(Dump(t.path()), want);
    EXPECT_EQ(Query(t.path(), "PRAGMA user_version"), "8");
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(data_id || '=' || ifnull(saved_unix, 'null'))"
                    " FROM (SELECT * FROM cache ORDER BY data_id)"),
              "1=1792891800,2=1792892400,3=null");
    // The first 02:30 is the summer one; the clear at 02:10 came after it,
    // so it is the winter 02:10, and so is the next 02:30.
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(seq || '=' || at_unix)"
                    " FROM (SELECT * FROM alarms ORDER BY seq)"),
              "1=1792888200,2=1792890600,3=1792891800,4=1792893900");
    // A range selects by the seconds: only the second 02:30.
    EXPECT_EQ(AlarmTimes(t.path(), kFallBack + 1800, kFallBack + 3600),
              (std::vector<std::string>{"1 2026-10-25 02:10:00 c", "1 2026-10-25 02:30:00 r"}));
    EXPECT_EQ(AlarmTimes(t.path(), std::nullopt, kFallBack + 60),
              (std::vector<std::string>{"1 2026-10-25 02:30:00 r"}));
}

// A whole record on battery or not, with the charge given.
std::vector<unsigned char> Whole(bool on_battery, int charge) {
    std::vector<unsigned char> r(sizeof(JX3_50M_Data_t), 0);
    auto put = [&](const char* member, const std::string& text) {
        jx3driver::StoreField(jx3driver::kFields[jx3driver::FieldIndex(member)], text.c_str(),
                              text.size(), r.data());
    };
    put("q1_field7_char0", on_battery ? "10000001" : "00000001");
    put("q6_field15", std::to_string(charge));
    put("q6_field14", "02293");
    return r;
}

std::string Hex(const std::vector<unsigned char>& bytes) {
    static const char* const digits = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// In the order the events list reads them: by time, then as stored.
std::string EventRows(const std::string& path) {
    return Query(path,
                 "SELECT group_concat(line, char(10)) FROM (SELECT data_id || '|' || ups || '|' ||"
                 " at || '|' || at_unix || '|' || kind || '|' || detail AS line FROM events"
                 " ORDER BY at_unix, seq)");
}

// The schema before the events table (version 7), as that host made it.
const std::string kVersion7Tables =
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL, saved_unix INTEGER, annex TEXT, look TEXT);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE INDEX history_by_time ON history(saved_unix) WHERE saved_unix IS NOT NULL;"
    "CREATE INDEX history_by_device_time ON history(data_id, saved_unix)"
    " WHERE saved_unix IS NOT NULL;"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL, annex TEXT, saved_unix INTEGER);" +
    kFirstAlarms +
    "ALTER TABLE alarms ADD COLUMN at_unix INTEGER;"
    "CREATE INDEX alarms_by_time ON alarms(at_unix) WHERE at_unix IS NOT NULL;"
    "CREATE TABLE thinned(id INTEGER PRIMARY KEY CHECK(id = 1), upto INTEGER NOT NULL);"
    "CREATE TABLE backfill(id INTEGER PRIMARY KEY CHECK(id = 1), below INTEGER NOT NULL);"
    "CREATE TABLE mqtt_delivered(data_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL, name TEXT);"
    "PRAGMA user_version = 7;";

// The events of the records and alarms already there are filled in once,
// as the events list worked them out of those rows: a UPS's first row only
// sets its state, low battery by the host's levels, a row that is no record
// or has no time left out, the records' events before an alarm's of the
// same second, times from the text where a row has no seconds yet.
TEST(Migration, ThePreviousSchemaGetsTheEventsOfItsRecordsAndAlarms) {
    TempDb t;
    const int64_t t0 = 1796083200;
    std::string sql = kVersion7Tables;
    auto row = [&](int id, int64_t at, const std::vector<unsigned char>& rec, bool seconds) {
        sql += "INSERT INTO history(data_id, saved_at, record, saved_unix) VALUES(" +
               std::to_string(id) + ", '" + LocalText(at) + "', x'" + Hex(rec) + "', " +
               (seconds ? std::to_string(at) : std::string("NULL")) + ");";
    };
    row(1, t0, Whole(false, 80), true);
    row(2, t0 + 5, Whole(true, 80), true);  // found on battery: no event
    row(1, t0 + 10, Whole(true, 80), true);
    row(1, t0 + 12, {1, 2, 3}, true);
    row(2, t0 + 15, Whole(false, 80), true);
    row(1, t0 + 20, Whole(true, 25), true);  // low at 30 %, not at the default 20 %
    row(1, t0 + 25, Whole(true, 24), true);
    row(1, t0 + 30, Whole(false, 24), false);
    sql += "INSERT INTO history(data_id, saved_at, record) VALUES(1, 'not a time', x'" +
           Hex(Whole(true, 10)) + "');";
    auto alarm = [&](const char* state, double value, int64_t at, bool seconds) {
        sql +=
            "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction,"
            " level, at, at_unix) VALUES(1, 'hot', 'ups.temperature', '" +
            std::string(state) + "', " + std::to_string(value) + ", 40, 'above', 1, '" +
            LocalText(at) + "', " + (seconds ? std::to_string(at) : std::string("NULL")) + ");";
    };
    alarm("raised", 41, t0 + 10, true);
    alarm("cleared", 39, t0 + 40, false);
    Exec(t.path(), sql);
    {
        jx3model::LowLevels low;
        low.charge = 30;
        Store store(t.path(), low);
        EXPECT_EQ(store.migrated(), std::vector<std::string>{"the events of each UPS"});
    }
    EXPECT_EQ(Query(t.path(), "PRAGMA user_version"), "8");
    auto at = [&](int64_t secs) { return LocalText(secs) + "|" + std::to_string(secs); };
    EXPECT_EQ(EventRows(t.path()),
              "1||" + at(t0 + 10) + "|on battery|\n" +  //
                  "1||" + at(t0 + 10) + "|alarm raised|hot (ups.temperature): 41.00 above 40.00\n" +
                  "2||" + at(t0 + 15) + "|back on line|\n" +  //
                  "1||" + at(t0 + 20) + "|low battery|\n" +   //
                  "1||" + at(t0 + 30) + "|back on line|\n" +  //
                  "1||" + at(t0 + 40) + "|alarm cleared|hot (ups.temperature): 39.00 above 40.00");
    // Read back by UPS and time, newest first when cut short.
    jx3store::HistoryQuery q;
    q.data_id = 1;
    q.since = t0 + 10;
    q.until = t0 + 30;
    std::vector<std::string> kinds;
    jx3store::ReadEventRows(t.path(), q, 3, [&](const jx3store::EventRow& e) {
        kinds.push_back(std::to_string(e.at_unix - t0) + " " + e.kind);
    });
    EXPECT_EQ(kinds,
              (std::vector<std::string>{"10 alarm raised", "20 low battery", "30 back on line"}));
}

// A UPS's rows as the events list read them: a change of power source is
// an event each time, low battery each time the charge comes down to the
// level on battery; the first row only sets the state.
TEST(Events, PowerChangesAndLowBatteryOfRecords) {
    jx3store::RecordEvents events(jx3model::LowLevels{});
    const std::pair<bool, int> rows[] = {{true, 80}, {true, 70}, {false, 70}, {true, 60},
                                         {true, 20}, {true, 10}, {false, 10}};
    std::vector<std::string> out;
    int at = 0;
    for (const auto& [ob, charge] : rows) {
        std::vector<const char*> kinds;
        events.Add(Whole(ob, charge), &kinds);
        for (const char* k : kinds) out.push_back(std::to_string(at) + " " + k);
        ++at;
    }
    EXPECT_EQ(out, (std::vector<std::string>{"2 back on line", "3 on battery", "4 low battery",
                                             "6 back on line"}));
}

// Marks written before names were kept have none after the migration; a
// name set is read back beside its mark, and forgetting a UPS drops its
// mark alone.
TEST(Migration, OutboxMarksKeepTheirUpsNameAndAreForgottenOneByOne) {
    TempDb t;
    Berlin();
    Exec(t.path(), kVersion3Db);
    { Store store(t.path()); }
    jx3store::Outbox outbox(t.path());
    auto marked = [&] {
        std::vector<std::string> out;
        for (const jx3store::MarkedUps& m : outbox.Marked())
            out.push_back(std::to_string(m.data_id) + "=" + m.name.value_or("(none)"));
        return out;
    };
    EXPECT_EQ(marked(), (std::vector<std::string>{"1=(none)", "2=(none)"}));
    EXPECT_EQ(outbox.InitMark(1), 2);
    outbox.SetName(1, "garage");
    outbox.SetName(9, "never marked");  // no mark: nothing made
    EXPECT_EQ(marked(), (std::vector<std::string>{"1=garage", "2=(none)"}));
    // A mark saved later keeps the name.
    outbox.SaveMarks({{1, 5}});
    EXPECT_EQ(marked(), (std::vector<std::string>{"1=garage", "2=(none)"}));
    outbox.Forget(2);
    EXPECT_EQ(marked(), (std::vector<std::string>{"1=garage"}));
    EXPECT_EQ(outbox.InitMark(1), 5);
}

TEST(Migration, TheFirstHostsRowsInTheRepeatedHourGetTheirSecondsInOrder) {
    TempDb t;
    Berlin();
    // 02:10 and 02:50 summer time, then 02:05 and 02:40 winter time, 03:10.
    Exec(t.path(), kFirstHostTables +
                       "INSERT INTO history VALUES(1, 1, '2026-10-25 02:10:00', x'01');"
                       "INSERT INTO history VALUES(2, 1, '2026-10-25 02:50:00', x'02');"
                       "INSERT INTO history VALUES(3, 1, '2026-10-25 02:05:00', x'03');"
                       "INSERT INTO history VALUES(4, 1, '2026-10-25 02:40:00', x'04');"
                       "INSERT INTO history VALUES(5, 1, '2026-10-25 03:10:00', x'05');");
    {
        Store store(t.path());
        store.SaveHistory(1, "2026-10-25 03:20:00", kFallBack + 6600, Record('A', 0).data(), 1);
        RetentionConfig config;
        config.batch_rows = 1;  // four seqs a batch: the repeated hour is cut in two
        Retention retention(store, config, &StatusOf);
        for (int i = 0; i < 10 && retention.Backfilling(); ++i)
            EXPECT_EQ(retention.RunBatch(kFallBack + 7000).kind, RetentionBatch::Kind::Backfilled);
        EXPECT_FALSE(retention.Backfilling());
    }
    std::vector<int64_t> want = {kFallBack - 1200, kFallBack + 1200, kFallBack + 2100,
                                 kFallBack + 4200, kFallBack + 6000, kFallBack + 6600};
    std::vector<int64_t> got;
    for (const Row& r : Rows(t.path())) got.push_back(r.saved_unix);
    EXPECT_EQ(got, want);
    // From 00:30 to 01:30 UTC: the summer 02:50 and the winter 02:05.
    jx3store::HistoryQuery q;
    q.since = kFallBack;
    q.until = kFallBack + 3600;
    std::vector<int64_t> seqs;
    std::vector<int64_t> secs;
    jx3store::ReadHistoryRows(t.path(), q, [&](const jx3store::HistoryRow& r) {
        seqs.push_back(r.seq);
        secs.push_back(r.saved_unix.value_or(-1));
    });
    EXPECT_EQ(seqs, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(secs, (std::vector<int64_t>{kFallBack + 1200, kFallBack + 2100}));
}

TEST(Migration, RowsAnHourApartAcrossTheFallBackKeepTheirOrderAndRanges) {
    TempDb t;
    Berlin();
    {
        Store store(t.path());
        StoreWriter w(store, 100);
        jx3model::AlarmRow alarm;
        alarm.data_id = 1;
        alarm.signal = "s";
        alarm.field = "f";
        alarm.direction = "above";
        for (const int64_t at : {kFallBack, kFallBack + 3600}) {
            // Both are 02:30:00 as local time text.
            const std::string text = LocalText(at);
            ASSERT_EQ(text, "2026-10-25 02:30:00");
            w.AddHistory(1, text, at, Record(at == kFallBack ? 'A' : 'B', at).data(), 123);
            w.SetCache(1, 5035, text, at, Record('B', at).data(), 123);
            alarm.raised = at == kFallBack;
            alarm.at = text;
            w.AddAlarm(alarm, at);
        }
        ASSERT_TRUE(w.Write(1000).ok);
        EXPECT_EQ(store.LoadCache(1)->saved_unix, kFallBack + 3600);
    }
    const auto history = [&](std::optional<int64_t> since, std::optional<int64_t> until) {
        jx3store::HistoryQuery q;
        q.since = since;
        q.until = until;
        std::string out;
        jx3store::ReadHistoryRows(t.path(), q, [&](const jx3store::HistoryRow& r) {
            out += r.saved_at + " " + static_cast<char>(r.record.at(0)) + ";";
        });
        return out;
    };
    const struct {
        std::optional<int64_t> since, until;
        const char* history;
        std::vector<std::string> alarms;
    } cases[] = {
        {std::nullopt,
         std::nullopt,
         "2026-10-25 02:30:00 A;2026-10-25 02:30:00 B;",
         {"1 2026-10-25 02:30:00 r", "1 2026-10-25 02:30:00 c"}},
        {kFallBack + 1, std::nullopt, "2026-10-25 02:30:00 B;", {"1 2026-10-25 02:30:00 c"}},
        {std::nullopt, kFallBack + 3599, "2026-10-25 02:30:00 A;", {"1 2026-10-25 02:30:00 r"}},
        {kFallBack,
         kFallBack + 3600,
         "2026-10-25 02:30:00 A;2026-10-25 02:30:00 B;",
         {"1 2026-10-25 02:30:00 r", "1 2026-10-25 02:30:00 c"}},
        {kFallBack + 3601, std::nullopt, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.since.value_or(-1)) + ".." +
                     std::to_string(c.until.value_or(-1)));
        EXPECT_EQ(history(c.since, c.until), c.history);
        EXPECT_EQ(AlarmTimes(t.path(), c.since, c.until), c.alarms);
    }
}

TEST(Outbox, ReadsTheRowsAfterAMarkAndKeepsTheMarks) {
    TempDb t;
    {
        // A database no host has opened has no outbox.
        Exec(t.path(), "CREATE TABLE history(seq INTEGER PRIMARY KEY);");
        EXPECT_THROW(jx3store::Outbox outbox(t.path()), jx3common::DbError);
        ::unlink(t.path().c_str());
    }
    Store store(t.path());
    store.SaveHistory(1, "t", 1, Record('A', 1).data(), 123);
    jx3store::Outbox outbox(t.path());
    // History from before the export was set up is not sent.
    EXPECT_EQ(outbox.InitMark(1), 1);
    EXPECT_EQ(outbox.InitMark(2), 0);
    jx3model::Annex annex;
    annex.absent = 8;
    for (int i = 2; i <= 5; ++i)
        store.SaveHistory(i % 2 == 0 ? 1 : 2, "t", i, Record('A', i).data(), 123,
                          i == 4 ? jx3model::AnnexText(annex) : "");
    std::vector<int64_t> seqs;
    for (const jx3store::OutboxRow& r : outbox.After(1, 1, 10)) {
        seqs.push_back(r.seq);
        EXPECT_EQ(r.annex, r.seq == 4 ? std::optional<jx3model::Annex>(annex) : std::nullopt)
            << r.seq;
    }
    EXPECT_EQ(seqs, (std::vector<int64_t>{2, 4}));
    EXPECT_EQ(outbox.After(2, 0, 1).size(), 1u);
    outbox.SaveMarks({{1, 4}, {2, 3}});
    EXPECT_EQ(outbox.InitMark(1), 4);  // kept, not moved to the newest row
    EXPECT_EQ(Query(t.path(), "SELECT group_concat(data_id || ':' || seq) FROM mqtt_delivered"),
              "1:4,2:3");
}

// Each row's annex as stored, however the rows before it had theirs: the
// same text again, none, another, one that is no annex.
TEST(Read, EveryRowHasItsOwnAnnex) {
    TempDb t;
    Store store(t.path());
    jx3model::Annex a;
    a.q1_status = "00000001";
    a.rt_text = {"JXPWR", "JX350"};
    jx3model::Annex b = a;
    b.q1_status = "10000001";
    b.absent = 5;
    const std::string texts[] = {jx3model::AnnexText(a), jx3model::AnnexText(a), "",
                                 jx3model::AnnexText(a), jx3model::AnnexText(b), "not an annex",
                                 jx3model::AnnexText(b)};
    for (const std::string& text : texts)
        store.SaveHistory(1, "2026-12-01 00:00:00", 1796083200, Record('A', 0).data(), 123, text);
    std::vector<std::optional<jx3model::Annex>> got;
    jx3store::ReadHistoryRows(t.path(), jx3store::HistoryQuery{},
                              [&](const jx3store::HistoryRow& r) { got.push_back(r.annex); });
    const std::vector<std::optional<jx3model::Annex>> want = {
        a, a, std::nullopt, a, b, std::nullopt, b};
    EXPECT_EQ(got, want);
}

// --- writes held while the database fails ----------------------------------------

TEST(StoreWriter, HoldsEverythingThroughAFailureAndWritesItInOrderAfterwards) {
    TempDb t;
    Store store(t.path());
    StoreWriter w(store, 100);
    w.AddHistory(1, "t1", 1, Record('A', 1).data(), 123);
    jx3model::AlarmRow alarm;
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
    jx3store::EventRow event;
    event.data_id = 1;
    event.ups = "rack-a";
    event.at = "t2";
    event.at_unix = 2;
    event.kind = "port lost";
    event.detail = "/dev/ttyS0";
    w.AddEvent(event);

    // Another writer's lock stands for the failure.
    store.SetBusyWait(0);
    Database other(t.path(), SQLITE_OPEN_READWRITE);
    other.Exec("BEGIN IMMEDIATE");
    StoreWriter::Result failed = w.Write(1000);
    EXPECT_FALSE(failed.ok);
    EXPECT_NE(failed.error.find("locked"), std::string::npos) << failed.error;
    EXPECT_EQ(w.held(), 4u);
    other.Exec("ROLLBACK");
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM history"), "0");
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM events"), "0");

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
    EXPECT_EQ(EventRows(t.path()), "1|rack-a|t2|2|port lost|/dev/ttyS0");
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

// A batch taken out for another thread: what is queued meanwhile waits
// behind it, a failed batch comes back ahead of it, and what waits for its
// row is shown only up to the first row not written.
TEST(StoreWriter, ABatchOutKeepsTheOrderThroughAFailureAndSettlesOnlyWhatIsWritten) {
    TempDb t;
    Store store(t.path());
    StoreWriter w(store, 100);
    const uint64_t first = w.AddHistory(1, "t1", 1, Record('A', 1).data(), 123);
    const uint64_t second = w.AddHistory(1, "t2", 2, Record('B', 2).data(), 123);
    EXPECT_EQ(w.settled(), first - 1);

    jx3store::StoreBatch out = w.Take(1000);
    EXPECT_TRUE(w.in_flight());
    const uint64_t third = w.AddHistory(1, "t3", 3, Record('C', 3).data(), 123);
    // The second look's mark of a row of the batch, given while it is out.
    w.MarkHistory(second, 0, "confirmed");
    EXPECT_EQ(w.held(), 3u);
    EXPECT_EQ(w.settled(), first - 1);
    // No second batch while one is out.
    EXPECT_TRUE(w.Take(1000).empty());

    // It fails (another writer's lock): back ahead of the third.
    store.SetBusyWait(0);
    {
        Database other(t.path(), SQLITE_OPEN_READWRITE);
        other.Exec("BEGIN IMMEDIATE");
        StoreWriter::Result tried = StoreWriter::WriteBatch(store, out);
        StoreWriter::Result failed = w.Finish(std::move(out), std::move(tried));
        EXPECT_FALSE(failed.ok);
        other.Exec("ROLLBACK");
    }
    EXPECT_FALSE(w.in_flight());
    EXPECT_EQ(w.held(), 3u);
    EXPECT_EQ(w.settled(), first - 1);

    // Out again, and written: settled up to its last row, not the third's.
    out = w.Take(2);
    ASSERT_EQ(out.history.size(), 2u);
    StoreWriter::Result written = StoreWriter::WriteBatch(store, out);
    StoreWriter::Result ok = w.Finish(std::move(out), std::move(written));
    ASSERT_TRUE(ok.ok) << ok.error;
    ASSERT_EQ(ok.written.size(), 2u);
    EXPECT_EQ(ok.written[0].ticket, first);
    EXPECT_EQ(ok.written[1].ticket, second);
    EXPECT_EQ(w.settled(), third - 1);
    ASSERT_TRUE(w.Write(1000).ok);
    EXPECT_EQ(w.settled(), third);
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(saved_unix || ':' || COALESCE(look, '-')) FROM"
                    " (SELECT * FROM history ORDER BY seq)"),
              "1:-,2:confirmed,3:-");
}

// A batch that takes long: its records are shown without their rows
// (AnnounceAll while it is out), and once written they are the late ones;
// a mark given meanwhile to a written row of it follows in the next write.
TEST(StoreWriter, ABatchAnnouncedWhileOutComesBackAsWrittenLate) {
    TempDb t;
    Store store(t.path());
    StoreWriter w(store, 2);
    const uint64_t first = w.AddHistory(1, "t1", 1, Record('A', 1).data(), 123);
    jx3store::StoreBatch out = w.Take(1000);
    w.AnnounceAll();
    EXPECT_EQ(w.settled(), first);
    // The limit counts the batch out, and drops only rows still queued.
    w.AddHistory(1, "t2", 2, Record('B', 2).data(), 123);
    w.AddHistory(1, "t3", 3, Record('C', 3).data(), 123);
    EXPECT_EQ(w.held(), 2u);
    EXPECT_EQ(w.dropped(), 1u);
    w.MarkHistory(first, 0, "contradicted");

    StoreWriter::Result written = StoreWriter::WriteBatch(store, out);
    StoreWriter::Result r = w.Finish(std::move(out), std::move(written));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.written.size(), 1u);
    EXPECT_TRUE(r.written[0].announced);
    ASSERT_TRUE(w.Write(1000).ok);
    EXPECT_EQ(Query(t.path(),
                    "SELECT group_concat(saved_unix || ':' || COALESCE(look, '-')) FROM"
                    " (SELECT * FROM history ORDER BY seq)"),
              "1:contradicted,3:-");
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
    Exec(t.path(), "INSERT INTO mqtt_delivered(data_id, seq) VALUES(1, 2), (2, 0);");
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

// Events go with the history of their time: past keep_days, and with the
// rows the size cap deletes; with no history left, the oldest events.
TEST(Retention, EventsGoWithTheHistoryOfTheirTime) {
    TempDb t;
    Store store(t.path());
    Fill(store, {{1, kNow - 10 * kDay, 'A'}, {1, kNow - 3 * kDay, 'A'}, {1, kNow - 3600, 'A'}});
    auto event = [&](int64_t at, const char* kind) {
        jx3store::EventRow e;
        e.data_id = 1;
        e.ups = "rack-a";
        e.at_unix = at;
        e.at = LocalText(at);
        e.kind = kind;
        store.SaveEvent(e);
    };
    event(kNow - 10 * kDay - 1, "on battery");
    event(kNow - 10 * kDay + 1, "back on line");
    event(kNow - 3 * kDay - 1, "port lost");
    event(kNow - 3600, "port back");
    auto kinds = [&] {
        return Query(t.path(),
                     "SELECT ifnull(group_concat(kind, ','), '') FROM"
                     " (SELECT kind FROM events ORDER BY seq)");
    };
    RetentionConfig config;
    config.keep_days = 5;
    config.full_days = 400;
    config.max_bytes = 0;
    Retention retention(store, config, &StatusOf);
    const RetentionBatch b = retention.RunBatch(kNow);
    EXPECT_EQ(b.kind, RetentionBatch::Kind::Expired);
    EXPECT_EQ(b.deleted, 1);
    EXPECT_EQ(b.events, 2);
    EXPECT_EQ(kinds(), "port lost,port back");

    config.max_bytes = 1;  // below any database: everything goes, a row a batch
    config.batch_rows = 1;
    Retention capped(store, config, &StatusOf);
    // Thinned first (nothing to thin here), then capped.
    RetentionBatch first;
    for (int i = 0; i < 10 && first.kind != RetentionBatch::Kind::Capped; ++i)
        first = capped.RunBatch(kNow);
    ASSERT_EQ(first.kind, RetentionBatch::Kind::Capped);
    EXPECT_EQ(first.deleted, 1);
    EXPECT_EQ(first.events, 1);  // the one before that row, not the newer one
    EXPECT_EQ(kinds(), "port back");
    for (int i = 0; i < 10; ++i)
        if (capped.RunBatch(kNow).kind == RetentionBatch::Kind::None) break;
    EXPECT_EQ(Query(t.path(), "SELECT count(*) FROM history"), "0");
    EXPECT_EQ(kinds(), "");
}

}  // namespace
