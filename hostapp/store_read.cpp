/*
 * Reads the SQLite store back: history rows within bounds, the alarms still raised, and the cached
 * record of each data_id joined with its alarms. A filter that is not given is bound as NULL,
 * which switches its condition off, so one statement text serves both cases. Columns are fetched
 * by position, so a SELECT list and the indexes below it must change together. RaisedAlarms works
 * on its caller's connection, which lets ReadLatest run both its queries on one.
 */
#include "hostapp/store_read.h"

#include <map>

namespace jx3host {

// The inner SELECT takes the newest rows and the outer one puts them back in rising order: of seq
// 1 to 10 with a last of 3, it picks 10, 9, 8 and `each` sees 8, 9, 10. `each` runs while the
// statement is still being stepped, so a slow one keeps the read transaction open.
void ReadHistoryRows(const std::string& path, const HistoryQuery& q,
                     const std::function<void(const HistoryRow&)>& each) {
    Database db(path, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(db.handle(), 5000);
    // saved_at is fixed-width local time text, so text order is time order.
    Statement st(db,
                 "SELECT seq, data_id, saved_at, record FROM ("
                 " SELECT seq, data_id, saved_at, record FROM history"
                 " WHERE (?1 IS NULL OR data_id = ?1) AND (?3 IS NULL OR saved_at >= ?3)"
                 " AND (?4 IS NULL OR saved_at <= ?4) ORDER BY seq DESC LIMIT ?2)"
                 " ORDER BY seq ASC");
    if (q.data_id) {
        st.Bind(1, static_cast<int64_t>(*q.data_id));
    } else {
        st.BindNull(1);
    }
    // A count of 0 is a real limit and gives no rows, unlike an unset one.
    st.Bind(2, static_cast<int64_t>(q.last ? *q.last : -1));  // a negative LIMIT means none
    if (q.since) {
        st.Bind(3, *q.since);
    } else {
        st.BindNull(3);
    }
    if (q.until) {
        st.Bind(4, *q.until);
    } else {
        st.BindNull(4);
    }
    while (st.Step()) {
        HistoryRow row;
        row.seq = st.ColumnInt(0);
        row.data_id = static_cast<uint32_t>(st.ColumnInt(1));
        row.saved_at = st.ColumnText(2);
        row.record = st.ColumnBlob(3);
        each(row);
    }
}

// The state is tested after the newest row of each data_id and signal is found. A signal raised at
// seq 5 with another state at seq 9 is thus left out; testing inside the subquery would bring seq
// 5 back. The join is on seq alone, so seq must be unique across all alarms.
std::vector<AlarmRow> RaisedAlarms(Database& db, std::optional<uint32_t> data_id) {
    Statement st(db,
                 "SELECT a.data_id, a.signal, a.field, a.value, a.threshold, a.direction,"
                 " a.level, a.at FROM alarms a"
                 " JOIN (SELECT data_id, signal, MAX(seq) AS seq FROM alarms"
                 "  WHERE ?1 IS NULL OR data_id = ?1 GROUP BY data_id, signal) latest"
                 " ON a.seq = latest.seq WHERE a.state = 'raised' ORDER BY a.data_id, a.signal");
    if (data_id) {
        st.Bind(1, static_cast<int64_t>(*data_id));
    } else {
        st.BindNull(1);
    }
    std::vector<AlarmRow> out;
    while (st.Step()) {
        AlarmRow a;
        a.data_id = static_cast<uint32_t>(st.ColumnInt(0));
        a.signal = st.ColumnText(1);
        a.field = st.ColumnText(2);
        a.raised = true;
        a.value = st.ColumnDouble(3);
        a.threshold = st.ColumnDouble(4);
        a.direction = st.ColumnText(5);
        a.level = static_cast<int>(st.ColumnInt(6));
        a.at = st.ColumnText(7);
        out.push_back(std::move(a));
    }
    return out;
}

std::vector<LatestRecord> ReadLatest(const std::string& path, std::optional<uint32_t> data_id) {
    Database db(path, SQLITE_OPEN_READONLY);
    sqlite3_busy_timeout(db.handle(), 5000);
    std::map<uint32_t, LatestRecord> by_id;
    Statement st(db,
                 "SELECT data_id, data_type, saved_at, record FROM cache"
                 " WHERE ?1 IS NULL OR data_id = ?1 ORDER BY data_id");
    if (data_id) {
        st.Bind(1, static_cast<int64_t>(*data_id));
    } else {
        st.BindNull(1);
    }
    while (st.Step()) {
        LatestRecord& l = by_id[static_cast<uint32_t>(st.ColumnInt(0))];
        l.cached.emplace();
        l.cached->data_type = static_cast<int>(st.ColumnInt(1));
        l.cached->saved_at = st.ColumnText(2);
        l.cached->record = st.ColumnBlob(3);
    }
    // Indexing creates the entry when the cache had no row, so a data_id with alarms only is still
    // listed, with `cached` empty.
    for (AlarmRow& a : RaisedAlarms(db, data_id)) by_id[a.data_id].raised.push_back(std::move(a));
    std::vector<LatestRecord> out;
    for (auto& [id, l] : by_id) {
        // Set here since entries come from either query; the map hands them out in rising data_id
        // order.
        l.data_id = id;
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace jx3host
