#include "store/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/time_text.h"
#include "store/events.h"
#include "store/local_meanings.h"
#include "store/store_read.h"

namespace jx3store {

namespace {
// The columns of each table this host writes, in order, as the newest
// schema has them. Migrations only add columns at the end, so a table of
// an older schema holds a leading part of these.
const std::map<std::string, std::vector<std::string>>& OurTables() {
    static const std::map<std::string, std::vector<std::string>> tables = {
        {"history", {"seq", "data_id", "saved_at", "record", "saved_unix", "annex", "look"}},
        {"cache", {"data_id", "data_type", "saved_at", "record", "annex", "saved_unix"}},
        {"alarms",
         {"seq", "data_id", "signal", "field", "state", "value", "threshold", "direction", "level",
          "at", "at_unix"}},
        {"thinned", {"id", "upto"}},
        {"backfill", {"id", "below"}},
        {"mqtt_delivered", {"data_id", "seq", "name"}},
        {"events", {"seq", "data_id", "ups", "at", "at_unix", "kind", "detail"}},
    };
    return tables;
}

// Refuses a database that holds anything but this host's tables, before
// anything is written to it: only reads, so a file refused stays as it was.
void CheckTables(jx3common::Database& db, const std::string& path) {
    jx3common::Statement tables(db,
                                "SELECT name FROM sqlite_master WHERE type = 'table'"
                                " AND name NOT LIKE 'sqlite!_%' ESCAPE '!' ORDER BY name");
    std::vector<std::string> names;
    while (tables.Step()) names.push_back(tables.ColumnText(0));
    // Tables beside ours (the exports keep some of their own here) are
    // fine in this host's database; a database without any of ours is
    // another program's.
    bool any_ours = false;
    for (const std::string& name : names) {
        const auto ours = OurTables().find(name);
        if (ours == OurTables().end()) continue;
        any_ours = true;
        jx3common::Statement columns(db, "SELECT name FROM pragma_table_info(?1) ORDER BY cid");
        columns.Bind(1, name);
        std::vector<std::string> have;
        while (columns.Step()) have.push_back(columns.ColumnText(0));
        const bool leading = !have.empty() && have.size() <= ours->second.size() &&
                             std::equal(have.begin(), have.end(), ours->second.begin());
        if (!leading)
            throw jx3common::DbError("database " + path + " is not this host's: its table \"" +
                                         name + "\" has other columns; not touched",
                                     SQLITE_ERROR);
    }
    if (!names.empty() && !any_ours)
        throw jx3common::DbError("database " + path + " is not this host's: it holds a table \"" +
                                     names.front() + "\" and none of the host's; not touched",
                                 SQLITE_ERROR);
}

// The schema as the first host wrote it, before the database was versioned
// (user_version 0): created where missing, left as it is where present.
const char kFirstSchema[] =
    "CREATE TABLE IF NOT EXISTS history("
    " seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history(data_id, seq);"
    "CREATE TABLE IF NOT EXISTS cache("
    " data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL, saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS alarms("
    " seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, signal TEXT NOT NULL,"
    " field TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('raised', 'cleared')),"
    " value REAL NOT NULL, threshold REAL NOT NULL,"
    " direction TEXT NOT NULL CHECK(direction IN ('above', 'below')),"
    " level INTEGER NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS alarms_by_signal ON alarms(data_id, signal, seq);";

// --- migrations -----------------------------------------------------------------
//
// Step k takes a database from user_version k to k + 1. Each runs in one
// transaction together with the new version number: a step is done whole
// or not at all, and a host stopped in the middle starts it again. A new
// step goes at the end of the list; steps already released never change.

void FirstSchema(jx3common::Database& db) {
    db.Exec(kFirstSchema);
}

// History times as seconds since the epoch, indexed (of all devices, and
// of each), for ranges that need not read every row; the stored local time
// text stays as it is. The step itself only adds: the rows already there
// get their seconds afterwards, in batches while the host polls (Retention,
// from the newest down to `backfill`), since filling them here would hold
// the start for minutes on a big history and need room for a copy of it.
// The indexes leave out the rows not filled yet. `thinned` is where
// retention has thinned history up to.
void EpochSeconds(jx3common::Database& db) {
    db.Exec(
        "ALTER TABLE history ADD COLUMN saved_unix INTEGER;"
        "CREATE INDEX history_by_time ON history(saved_unix) WHERE saved_unix IS NOT NULL;"
        "CREATE INDEX history_by_device_time ON history(data_id, saved_unix)"
        " WHERE saved_unix IS NOT NULL;"
        "CREATE TABLE thinned(id INTEGER PRIMARY KEY CHECK(id = 1), upto INTEGER NOT NULL);"
        "CREATE TABLE backfill(id INTEGER PRIMARY KEY CHECK(id = 1), below INTEGER NOT NULL);"
        "INSERT INTO backfill(id, below) SELECT 1, MAX(seq) + 1 FROM history"
        " HAVING COUNT(*) > 0;");
}

// What the host saw in each record's answers beyond the record (see
// jx3model::Annex): a text column of history and cache. Rows already there keep
// NULL, which reads as every field present.
void Annexes(jx3common::Database& db) {
    db.Exec(
        "ALTER TABLE history ADD COLUMN annex TEXT;"
        "ALTER TABLE cache ADD COLUMN annex TEXT;");
}

// The MQTT export's delivery marks (see Outbox): the seq of each UPS's
// last row the broker acknowledged. The export made this table itself
// before it was the store's, with the same definition, so a table already
// there is kept with its rows.
void OutboxMarks(jx3common::Database& db) {
    db.Exec(
        "CREATE TABLE IF NOT EXISTS mqtt_delivered("
        " data_id INTEGER PRIMARY KEY, seq INTEGER NOT NULL)");
}

// The times of the cache and of the alarms as seconds since the epoch,
// beside their local time text, which stays as it is. Both tables are
// small (a row per device; a row per alarm change), so their rows get
// their seconds here, in the step. In the hour a fall-back repeats, a
// cache row takes the meaning nearer to its device's newest history row
// (its own record, or one a second or so away); alarms are read in the
// order they were written, each taking the first meaning not before the
// one before it. A text that is no time keeps NULL.
void CacheAndAlarmSeconds(jx3common::Database& db) {
    db.Exec(
        "ALTER TABLE cache ADD COLUMN saved_unix INTEGER;"
        "ALTER TABLE alarms ADD COLUMN at_unix INTEGER;"
        "CREATE INDEX alarms_by_time ON alarms(at_unix) WHERE at_unix IS NOT NULL;");
    std::vector<std::pair<int64_t, int64_t>> cache;  // data id, seconds
    {
        jx3common::Statement st(
            db,
            "SELECT c.data_id, c.saved_at, (SELECT h.saved_unix FROM history h"
            " WHERE h.data_id = c.data_id ORDER BY h.seq DESC LIMIT 1) FROM cache c");
        while (st.Step()) {
            const std::string text = st.ColumnText(1);
            const std::optional<std::time_t> t = jx3common::LocalSecondsOf(text);
            if (!t) continue;
            int64_t secs = *t;
            const std::vector<int64_t> meanings = LocalMeanings(text, *t);
            if (!meanings.empty()) secs = meanings.front();
            if (meanings.size() > 1 && !st.ColumnIsNull(2)) {
                const int64_t newest = st.ColumnInt(2);
                for (const int64_t m : meanings)
                    if (std::llabs(m - newest) < std::llabs(secs - newest)) secs = m;
            }
            cache.emplace_back(st.ColumnInt(0), secs);
        }
    }
    {
        jx3common::Statement set(db, "UPDATE cache SET saved_unix = ?1 WHERE data_id = ?2");
        for (const auto& [id, secs] : cache) set.Bind(1, secs).Bind(2, id).Run();
    }
    std::vector<std::pair<int64_t, int64_t>> alarms;  // seq, seconds
    {
        jx3common::Statement st(db, "SELECT seq, at FROM alarms ORDER BY seq");
        std::optional<int64_t> last;
        while (st.Step()) {
            const std::optional<int64_t> secs = LocalSecondsAfter(st.ColumnText(1), last);
            if (!secs) continue;
            alarms.emplace_back(st.ColumnInt(0), *secs);
            last = secs;
        }
    }
    jx3common::Statement set(db, "UPDATE alarms SET at_unix = ?1 WHERE seq = ?2");
    for (const auto& [seq, secs] : alarms) set.Bind(1, secs).Bind(2, seq).Run();
}

// A record whose round would change what the UPS's status says is held
// for a second look at the UPS: its row says so ("held"), and the next
// round decides ("confirmed", or "contradicted": never shown to a client).
// Rows of every other record keep NULL.
void SecondLookMarks(jx3common::Database& db) {
    db.Exec("ALTER TABLE history ADD COLUMN look TEXT;");
}

// The name each delivery mark's UPS had for the MQTT export, so that the
// retained topics of a UPS no longer polled can be found and cleared. A
// mark written before has NULL.
void DeliveryNames(jx3common::Database& db) {
    db.Exec("ALTER TABLE mqtt_delivered ADD COLUMN name TEXT;");
}

struct Migration {
    const char* what;  // for the log and errors
    void (*run)(jx3common::Database&);
    // A step that decodes records: with the host's low-battery levels.
    void (*run_decoding)(jx3common::Database&, const jx3model::LowLevels&) = nullptr;
};

const Migration kMigrations[] = {
    {"the first tables", &FirstSchema},
    {"history times in epoch seconds", &EpochSeconds},
    {"the answers' annex beside each record", &Annexes},
    {"the MQTT outbox's marks", &OutboxMarks},
    {"cache and alarm times in epoch seconds", &CacheAndAlarmSeconds},
    {"the second look's marks of history rows", &SecondLookMarks},
    {"the UPS names of the MQTT outbox's marks", &DeliveryNames},
    {"the events of each UPS", nullptr, &AddEventsTable},
};

constexpr int kSchemaVersion = static_cast<int>(sizeof kMigrations / sizeof kMigrations[0]);

int UserVersion(jx3common::Database& db) {
    jx3common::Statement st(db, "PRAGMA user_version");
    return st.Step() ? static_cast<int>(st.ColumnInt(0)) : 0;
}
}  // namespace

Store::NewFile::NewFile(const std::string& path) : path_(path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        created_ = true;
        ::close(fd);
    }
}

Store::NewFile::~NewFile() {
    if (!created_) return;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path_ + suffix).c_str());
}

Store::Store(const std::string& path, const jx3model::LowLevels& low)
    : new_file_(std::make_unique<NewFile>(path)),
      db_(std::make_unique<jx3common::Database>(path, SQLITE_OPEN_READWRITE)),
      path_(path),
      created_(new_file_->created()) {
    if (db_->ReadOnly())
        throw jx3common::DbError("database " + path + " is read-only", SQLITE_READONLY);
    // Reads the header first: a file that is no database, or another
    // program's, or a newer host's, fails here, before anything is written
    // to it.
    const int version = UserVersion(*db_);
    if (version > kSchemaVersion)
        throw jx3common::DbError("database " + path + " has schema version " +
                                     std::to_string(version) + ", newer than this host's " +
                                     std::to_string(kSchemaVersion) + "; not touched",
                                 SQLITE_ERROR);
    CheckTables(*db_, path);
    // Another writer (a second host on the same file) is waited for briefly
    // rather than failing the round at once.
    sqlite3_busy_timeout(db_->handle(), 5000);
    const std::string mode = db_->QueryText("PRAGMA journal_mode=WAL");
    if (mode != "wal")
        throw jx3common::DbError(
            "database " + path + " cannot use write-ahead logging (journal mode " + mode + ")",
            SQLITE_ERROR);
    // FULL syncs the log at every commit: a committed row survives a crash of
    // the host and a power cut of the unit, at one fsync per row, which a
    // round every few seconds does not notice.
    db_->Exec("PRAGMA synchronous=FULL");
    // The log is copied into the database every 256 pages (1 MB) rather
    // than SQLite's 1000: on a unit's flash the log's room counts, and a
    // smaller copy holds the loop less when it comes.
    db_->Exec("PRAGMA wal_autocheckpoint=256");
    try {
        Migrate(path, low);
    } catch (const jx3common::DbError& e) {
        const std::string what = e.what();
        if (what.rfind("database ", 0) == 0) throw;
        throw jx3common::DbError("database " + path + ": " + what, e.code());
    }
    insert_history_ = std::make_unique<jx3common::Statement>(
        *db_,
        "INSERT INTO history(data_id, saved_at, record, saved_unix, annex, look)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    update_look_ =
        std::make_unique<jx3common::Statement>(*db_, "UPDATE history SET look = ?1 WHERE seq = ?2");
    upsert_cache_ = std::make_unique<jx3common::Statement>(
        *db_,
        "INSERT INTO cache(data_id, data_type, saved_at, record, annex, saved_unix)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT(data_id) DO UPDATE SET data_type = excluded.data_type,"
        " saved_at = excluded.saved_at, record = excluded.record, annex = excluded.annex,"
        " saved_unix = excluded.saved_unix");
    select_cache_ = std::make_unique<jx3common::Statement>(
        *db_,
        "SELECT data_type, saved_at, record, annex, saved_unix FROM cache WHERE data_id = ?1");
    insert_alarm_ = std::make_unique<jx3common::Statement>(
        *db_,
        "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction, level,"
        " at, at_unix) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    select_alarm_ = std::make_unique<jx3common::Statement>(
        *db_,
        "SELECT state FROM alarms WHERE data_id = ?1 AND signal = ?2 ORDER BY seq DESC LIMIT 1");
    insert_event_ = std::make_unique<jx3common::Statement>(
        *db_,
        "INSERT INTO events(data_id, ups, at, at_unix, kind, detail)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    new_file_->Keep();
}

void Store::Migrate(const std::string& path, const jx3model::LowLevels& low) {
    const int version = UserVersion(*db_);
    if (version > kSchemaVersion)
        throw jx3common::DbError("database " + path + " has schema version " +
                                     std::to_string(version) + ", newer than this host's " +
                                     std::to_string(kSchemaVersion) + "; not touched",
                                 SQLITE_ERROR);
    for (int step = version; step < kSchemaVersion; ++step) {
        db_->Exec("BEGIN IMMEDIATE");
        try {
            if (kMigrations[step].run != nullptr) kMigrations[step].run(*db_);
            if (kMigrations[step].run_decoding != nullptr)
                kMigrations[step].run_decoding(*db_, low);
            db_->Exec("PRAGMA user_version = " + std::to_string(step + 1));
            db_->Exec("COMMIT");
        } catch (const jx3common::DbError& e) {
            try {
                db_->Exec("ROLLBACK");
            } catch (const jx3common::DbError&) {
            }
            throw jx3common::DbError("database " + path + ": cannot add " + kMigrations[step].what +
                                         " (schema version " + std::to_string(step + 1) +
                                         "), left as it was: " + e.what(),
                                     e.code());
        }
        migrated_.push_back(kMigrations[step].what);
        // Each step's pages are copied into the database before the next
        // step writes its own: the log then only ever holds one step, and
        // the first start needs little more room than the empty database.
        // Passive: it never waits for a reader; what it leaves is copied
        // later.
        sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
    }
}

namespace {
void BindAnnex(jx3common::Statement& st, int col, const std::string& annex) {
    if (annex.empty()) {
        st.BindNull(col);
    } else {
        st.Bind(col, annex);
    }
}
}  // namespace

std::optional<jx3model::Annex> AnnexOfColumn(const jx3common::Statement& st, int col) {
    if (st.ColumnIsNull(col)) return std::nullopt;
    return jx3model::ParseAnnex(st.ColumnText(col));
}

int64_t Store::SaveHistory(uint32_t data_id, const std::string& saved_at, int64_t saved_unix,
                           const unsigned char* record, std::size_t len, const std::string& annex,
                           const std::string& look) {
    insert_history_->Bind(1, static_cast<int64_t>(data_id))
        .Bind(2, saved_at)
        .BindBlob(3, record, len)
        .Bind(4, saved_unix);
    BindAnnex(*insert_history_, 5, annex);
    BindAnnex(*insert_history_, 6, look);
    insert_history_->Run();
    return sqlite3_last_insert_rowid(db_->handle());
}

void Store::MarkHistory(int64_t seq, const std::string& look) {
    BindAnnex(*update_look_, 1, look);
    update_look_->Bind(2, seq).Run();
}

void Store::SaveCache(uint32_t data_id, int data_type, const std::string& saved_at,
                      int64_t saved_unix, const unsigned char* record, std::size_t len,
                      const std::string& annex) {
    upsert_cache_->Bind(1, static_cast<int64_t>(data_id))
        .Bind(2, static_cast<int64_t>(data_type))
        .Bind(3, saved_at)
        .BindBlob(4, record, len)
        .Bind(6, saved_unix);
    BindAnnex(*upsert_cache_, 5, annex);
    upsert_cache_->Run();
}

std::optional<CachedRecord> Store::LoadCache(uint32_t data_id) {
    jx3common::Statement& st = *select_cache_;
    st.Bind(1, static_cast<int64_t>(data_id));
    std::optional<CachedRecord> out;
    if (st.Step()) {
        out.emplace();
        out->data_type = static_cast<int>(st.ColumnInt(0));
        out->saved_at = st.ColumnText(1);
        out->record = st.ColumnBlob(2);
        out->annex = AnnexOfColumn(st, 3);
        if (!st.ColumnIsNull(4)) out->saved_unix = st.ColumnInt(4);
    }
    st.Reset();
    return out;
}

void Store::SaveAlarm(const jx3model::AlarmRow& a, int64_t at_unix) {
    insert_alarm_->Bind(1, static_cast<int64_t>(a.data_id))
        .Bind(2, a.signal)
        .Bind(3, a.field)
        .Bind(4, std::string(a.raised ? "raised" : "cleared"))
        .Bind(5, a.value)
        .Bind(6, a.threshold)
        .Bind(7, a.direction)
        .Bind(8, static_cast<int64_t>(a.level))
        .Bind(9, a.at)
        .Bind(10, at_unix)
        .Run();
}

int64_t Store::SaveEvent(const EventRow& e) {
    insert_event_->Bind(1, e.data_id)
        .Bind(2, e.ups)
        .Bind(3, e.at)
        .Bind(4, e.at_unix)
        .Bind(5, e.kind)
        .Bind(6, e.detail)
        .Run();
    return sqlite3_last_insert_rowid(db_->handle());
}

bool Store::AlarmRaised(uint32_t data_id, const std::string& signal) {
    jx3common::Statement& st = *select_alarm_;
    st.Bind(1, static_cast<int64_t>(data_id)).Bind(2, signal);
    const bool raised = st.Step() && st.ColumnText(0) == "raised";
    st.Reset();
    return raised;
}

std::vector<jx3model::AlarmRow> Store::RaisedAlarms(uint32_t data_id) {
    return jx3store::RaisedAlarms(*db_, data_id);
}

void Store::Begin() {
    if (sqlite3_get_autocommit(db_->handle()) != 0) db_->Exec("BEGIN");
}

void Store::Commit() {
    if (sqlite3_get_autocommit(db_->handle()) == 0) db_->Exec("COMMIT");
}

bool Store::Checkpoint() {
    if (sqlite3_get_autocommit(db_->handle()) == 0) return false;
    int log_frames = -1;
    int done_frames = -1;
    const int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE,
                                             &log_frames, &done_frames);
    return rc == SQLITE_OK && log_frames == 0;
}

void Store::CopyLog() {
    if (db_ && sqlite3_get_autocommit(db_->handle()) != 0)
        sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr,
                                  nullptr);
}

void Store::SetBusyWait(int ms) {
    sqlite3_busy_timeout(db_->handle(), ms);
}

void Store::KeepFileAsIs() {
    if (db_) sqlite3_db_config(db_->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

void Store::Close() {
    KeepFileAsIs();
    insert_history_.reset();
    update_look_.reset();
    upsert_cache_.reset();
    select_cache_.reset();
    insert_alarm_.reset();
    select_alarm_.reset();
    insert_event_.reset();
    db_.reset();
}

void Store::Swap(Store& other) {
    std::swap(new_file_, other.new_file_);
    std::swap(db_, other.db_);
    std::swap(insert_history_, other.insert_history_);
    std::swap(update_look_, other.update_look_);
    std::swap(upsert_cache_, other.upsert_cache_);
    std::swap(select_cache_, other.select_cache_);
    std::swap(insert_alarm_, other.insert_alarm_);
    std::swap(select_alarm_, other.select_alarm_);
    std::swap(insert_event_, other.insert_event_);
    std::swap(migrated_, other.migrated_);
    std::swap(path_, other.path_);
}

void Store::Rollback() {
    // SQLite may have rolled back already (a full disk, an I/O error).
    if (sqlite3_get_autocommit(db_->handle()) == 0) db_->Exec("ROLLBACK");
}

}  // namespace jx3store
