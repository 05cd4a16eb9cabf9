// Reading the host's database without writing to it: history in a time
// range, the latest record of each device and the alarms now raised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "store/store.h"

namespace jx3store {

struct HistoryQuery {
    std::optional<uint32_t> data_id;  // only this device's rows
    std::optional<int64_t> last;      // only the last N of those selected
    std::optional<int64_t> since;     // saved at or after this, seconds since the epoch
    std::optional<int64_t> until;     // saved at or before it
    // With `last`, only rows of this many record bytes and a 32-bit data id
    // count: rows that are no records (still read, for the caller to skip)
    // do not push records out of the last N. 0: every row counts.
    std::size_t record_size = 0;
};

// Whether the table has the column.
bool HasColumn(jx3common::Database& db, const std::string& table, const std::string& column);

// History rows oldest first; opens the database read-only (see ReadOnly).
void ReadHistoryRows(const std::string& path, const HistoryQuery& query,
                     const std::function<void(const HistoryRow&)>& each);

struct LatestRecord {
    uint32_t data_id = 0;
    std::optional<CachedRecord> cached;      // none: the device has alarms but no record
    std::vector<jx3model::AlarmRow> raised;  // its alarms whose latest row says raised
};

// Every device with a cached record or a raised alarm (or only `data_id`),
// by data id; opens the database read-only.
std::vector<LatestRecord> ReadLatest(const std::string& path, std::optional<uint32_t> data_id);

// Alarm rows, raised and cleared, whose time is in the query's range (its
// data id, since and until; `last` and `record_size` are not used), oldest
// first (a range: in the order of their epoch seconds, seq breaking ties);
// opens the database read-only.
void ReadAlarmRows(const std::string& path, const HistoryQuery& query,
                   const std::function<void(const jx3model::AlarmRow&)>& each);

// At most `newest` events of the query's data id (every UPS's: none) whose
// time is in its range, the newest of them, handed over oldest first (by
// time, seq breaking ties); opens the database read-only. A database no
// host of the events table has opened yet has none to read.
void ReadEventRows(const std::string& path, const HistoryQuery& query, std::size_t newest,
                   const std::function<void(const EventRow&)>& each);

// The alarms whose latest row says raised, of one device or all, by data id
// and signal.
std::vector<jx3model::AlarmRow> RaisedAlarms(jx3common::Database& db,
                                             std::optional<uint32_t> data_id);

}  // namespace jx3store
