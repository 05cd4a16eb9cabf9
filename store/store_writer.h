// What the host writes to its database, held in memory until it is
// committed. A pass of the event loop queues its rows here and writes them
// in one transaction; when that fails (a full disk, an I/O error) the rows
// stay queued and are written by a later attempt, oldest first, so that
// polling and the exports never wait for the disk. The queue is bounded:
// beyond its limit the oldest rows are dropped, and counted.
//
// The write itself may run on another thread: Take hands the oldest rows
// over as a batch (the queue goes on taking rows meanwhile), WriteBatch
// commits it on whichever thread owns the connection, and Finish takes the
// outcome back; Write does the three at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"

namespace jx3store {

struct HeldHistory {
    uint64_t ticket = 0;  // this writer's number of the row, from 1
    uint32_t data_id = 0;
    std::string saved_at;
    int64_t saved_unix = 0;
    std::vector<unsigned char> record;
    std::string annex;       // AnnexText of the record's annex, "" for none
    std::string look;        // the second look's mark, "" none
    bool announced = false;  // the exports had it, without a row, before it was written
    int64_t seq = 0;         // once written
};

struct HeldCache {
    int data_type = 0;
    std::string saved_at;
    int64_t saved_unix = 0;
    std::vector<unsigned char> record;
    std::string annex;
};

struct HeldAlarm {
    uint64_t order = 0;  // the writer's number of the row, shared with the history rows' tickets
    jx3model::AlarmRow row;
    int64_t at_unix = 0;
};

// The rows of one transaction, taken out of the writer's queue.
struct StoreBatch {
    std::deque<HeldHistory> history;
    std::deque<HeldAlarm> alarms;
    std::vector<EventRow> events;
    std::vector<std::pair<int64_t, std::string>> marks;  // of rows written before, by seq
    std::map<uint32_t, HeldCache> cache;
    bool empty() const {
        return history.empty() && alarms.empty() && events.empty() && marks.empty() &&
               cache.empty();
    }
};

class StoreWriter {
  public:
    static constexpr std::size_t kDefaultLimit = 10000;

    StoreWriter(Store& store, std::size_t limit);

    // Queue one row each; the history row's ticket is returned.
    uint64_t AddHistory(uint32_t data_id, const std::string& saved_at, int64_t saved_unix,
                        const unsigned char* record, std::size_t len, const std::string& annex = "",
                        const std::string& look = "");
    // The second look's mark of a history row: of the row still held, or
    // (`seq`, once written) in the next write.
    void MarkHistory(uint64_t ticket, int64_t seq, const std::string& look);
    // Only the latest record of a device is kept for its cache row.
    void SetCache(uint32_t data_id, int data_type, const std::string& saved_at, int64_t saved_unix,
                  const unsigned char* record, std::size_t len, const std::string& annex = "");
    // `at_unix`: the alarm's time (its `at`) in seconds since the epoch.
    void AddAlarm(const jx3model::AlarmRow& alarm, int64_t at_unix);
    // An event row; every one held is written by the next Write.
    void AddEvent(EventRow event);

    struct Result {
        bool ok = true;
        std::string error;  // when not ok
        int code = 0;       // SQLite's extended result code, when not ok
        // The history rows written, oldest first, with their seqs.
        std::vector<HeldHistory> written;
    };
    // Writes at most `max_rows` held history and alarm rows (the oldest),
    // every held event and cache row, in one transaction. On failure nothing of
    // it stays in the database and everything stays held.
    Result Write(std::size_t max_rows);

    // Write in three steps, for a connection another thread owns. Take
    // hands over what Write would write (one batch at a time); WriteBatch
    // touches nothing of the writer and sets the seqs of the batch's
    // history rows; Finish takes the batch back: written, or held again
    // ahead of what was queued meanwhile.
    StoreBatch Take(std::size_t max_rows);
    static Result WriteBatch(Store& store, StoreBatch& batch);
    Result Finish(StoreBatch batch, Result result);
    bool in_flight() const { return in_flight_; }

    // Every row with a number (ticket or alarm order) up to this one is
    // written, or was handed to the exports without its row (AnnounceAll):
    // what waits for its row may be shown up to here.
    uint64_t settled() const;
    // The number of the row queued last (0: none yet).
    uint64_t last_queued() const { return next_ticket_ - 1; }

    // The database was opened afresh (its file gone or replaced): the marks
    // of rows written to the old file have no row to go to.
    void Reopened() { marks_.clear(); }

    // Marks every held history row as handed to the exports without a row,
    // those of a batch out too (once it is back).
    void AnnounceAll();

    // History, alarm and event rows held (a batch out counts), cache rows
    // aside.
    std::size_t held() const {
        return history_.size() + alarms_.size() + events_.size() + in_flight_rows_;
    }
    // Nothing queued beyond a batch that is out.
    bool empty() const {
        return history_.empty() && alarms_.empty() && events_.empty() && cache_.empty() &&
               marks_.empty();
    }
    // Rows dropped because the queue was full, since the start.
    uint64_t dropped() const { return dropped_; }
    std::size_t limit() const { return limit_; }

  private:
    void MakeRoom();

    Store& store_;
    std::size_t limit_;
    uint64_t next_ticket_ = 1;
    uint64_t dropped_ = 0;
    std::deque<HeldHistory> history_;
    std::vector<std::pair<int64_t, std::string>> marks_;  // of rows written, by seq
    std::deque<HeldAlarm> alarms_;
    std::deque<EventRow> events_;
    std::map<uint32_t, HeldCache> cache_;
    // The batch out: whether there is one, its first number and rows, and
    // the second look's marks given meanwhile to its rows, by ticket.
    bool in_flight_ = false;
    uint64_t in_flight_first_ = 0;
    uint64_t in_flight_last_ = 0;
    std::size_t in_flight_rows_ = 0;
    std::vector<std::pair<uint64_t, std::string>> in_flight_marks_;
    bool in_flight_announced_ = false;
    uint64_t announced_upto_ = 0;
};

}  // namespace jx3store
