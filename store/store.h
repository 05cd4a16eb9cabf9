// The host's database: history, the cache of the latest record per
// device, the alarms its threshold checks raised and cleared, the events
// of each UPS (store/events.h), and the MQTT export's delivery marks (read
// and written through Outbox). Every time is kept twice: as local time
// text, which the outputs show, and in seconds since the epoch, which
// ranges and order go by.
//
// A write outside Begin() and Commit() is a statement of its own in
// autocommit mode, so it is committed (WAL, synchronous=FULL) before the
// call returns: a row either is there whole or not at all, and a host killed
// afterwards cannot lose it. The polling host writes through StoreWriter,
// a transaction per pass of its loop. Opening brings an older schema up to
// date first (the migrations in store.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "model/alarm.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "store/events.h"

namespace jx3store {

struct CachedRecord {
    int data_type = 0;
    std::string saved_at;
    std::optional<int64_t> saved_unix;  // saved_at in epoch seconds; none: not a time
    std::vector<unsigned char> record;
    std::optional<jx3model::Annex> annex;  // none: stored by an older host, every field present
};

struct HistoryRow {
    int64_t seq = 0;
    int64_t data_id = 0;  // as stored: a row written by another program may hold any integer
    std::string saved_at;
    std::optional<int64_t> saved_unix;  // none: not filled in yet, or not a time
    std::vector<unsigned char> record;
    std::optional<jx3model::Annex> annex;  // none: stored by an older host, every field present
};

// The annex of a stored row from its column (NULL or text; see ParseAnnex).
std::optional<jx3model::Annex> AnnexOfColumn(const jx3common::Statement& st, int col);

class Store {
  public:
    // Opens or creates the database for a polling host and makes sure the
    // tables exist. Throws DbError when it cannot (missing folder, not a
    // database, read-only, tables of another program); a file it refuses is
    // left as it was, and one it created is removed again.
    // Records stored before the events table are decoded with `low` when
    // the opening fills it from them.
    explicit Store(const std::string& path, const jx3model::LowLevels& low = {});

    // Returns the new row's seq. `saved_unix` is `saved_at` in seconds since
    // the epoch; `annex` is AnnexText of the record's annex, "" for none;
    // `look` the second look's mark ("held", "confirmed", "contradicted"),
    // "" for a record that needed none.
    int64_t SaveHistory(uint32_t data_id, const std::string& saved_at, int64_t saved_unix,
                        const unsigned char* record, std::size_t len, const std::string& annex = "",
                        const std::string& look = "");
    void MarkHistory(int64_t seq, const std::string& look);
    // `saved_unix` and `at_unix` are the times in seconds since the epoch,
    // as with SaveHistory: the local time text alone is ambiguous in the
    // hour a fall-back repeats.
    void SaveCache(uint32_t data_id, int data_type, const std::string& saved_at, int64_t saved_unix,
                   const unsigned char* record, std::size_t len, const std::string& annex = "");
    std::optional<CachedRecord> LoadCache(uint32_t data_id);
    void SaveAlarm(const jx3model::AlarmRow& alarm, int64_t at_unix);
    // Returns the new row's seq.
    int64_t SaveEvent(const EventRow& event);
    // Whether the signal's latest alarm row says it is raised (false if none).
    bool AlarmRaised(uint32_t data_id, const std::string& signal);
    // The device's alarms whose latest row says raised, by signal.
    std::vector<jx3model::AlarmRow> RaisedAlarms(uint32_t data_id);
    // Opens a transaction for the writes that follow, unless one is open.
    void Begin();
    // Commits the open transaction, if there is one.
    void Commit();
    // Copies the write-ahead log into the database and truncates it, if no
    // reader keeps it: on a small disk the log's room is what a full disk
    // lacks, since it holds many versions of the same pages. Whether the
    // log is empty now; failures are not errors here.
    bool Checkpoint();
    // Copies what of the log it can into the database without waiting for
    // a reader or a writer (a passive checkpoint); failures are not errors.
    void CopyLog();
    // How long a write waits for another writer's lock (5 s at the start).
    void SetBusyWait(int ms);
    // Rolls the open transaction back, if there is one (after a failed write).
    void Rollback();
    // What the opening migrated the database through, oldest step first
    // (empty when it was up to date), for the log.
    const std::vector<std::string>& migrated() const { return migrated_; }
    // The connection, when closed, copies nothing of its log into the file:
    // a damaged file, or one another has replaced, is left as it is.
    void KeepFileAsIs();
    // Closes the connection that way (a file gone or replaced under the
    // host): nothing but Swap may be called after it. The log files are
    // left too, since their names may be a new database's by now.
    void Close();
    bool connected() const { return db_ != nullptr; }
    // Takes `other`'s connection and gives it this one's: a database opened
    // afresh replaces this one where the host's parts hold it, and the old
    // connection closes with `other`.
    void Swap(Store& other);
    // Whether the opening made the file: every step of migrated() was then
    // the making of a new database, not an update of one.
    bool created() const { return created_; }
    jx3common::Database& db() { return *db_; }
    const std::string& path() const { return path_; }

  private:
    void Migrate(const std::string& path, const jx3model::LowLevels& low);

    // Creates the file when it is missing and removes it again (with its
    // log files) unless Keep() is called: a start that fails leaves nothing.
    class NewFile {
      public:
        explicit NewFile(const std::string& path);
        ~NewFile();
        NewFile(const NewFile&) = delete;
        NewFile& operator=(const NewFile&) = delete;
        void Keep() { created_ = false; }
        bool created() const { return created_; }

      private:
        std::string path_;
        bool created_ = false;
    };

    std::unique_ptr<NewFile> new_file_;  // first: destroyed after the connection is closed
    std::unique_ptr<jx3common::Database> db_;
    std::unique_ptr<jx3common::Statement> insert_history_;
    std::unique_ptr<jx3common::Statement> update_look_;
    std::unique_ptr<jx3common::Statement> upsert_cache_;
    std::unique_ptr<jx3common::Statement> select_cache_;
    std::unique_ptr<jx3common::Statement> insert_alarm_;
    std::unique_ptr<jx3common::Statement> select_alarm_;
    std::unique_ptr<jx3common::Statement> insert_event_;
    std::vector<std::string> migrated_;
    std::string path_;
    bool created_ = false;
};

}  // namespace jx3store
