#include "store/store_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>

#include "common/time_text.h"

namespace jx3store {

namespace {
// A file name as an SQLite URI path: the characters a URI gives a meaning
// of its own are escaped.
std::string UriPath(const std::string& path) {
    std::string out;
    for (const unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7F) {
            char esc[4];
            std::snprintf(esc, sizeof esc, "%%%02X", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Runs `read` on the database opened read-only. A WAL database needs its
// shared-memory file, which a reader cannot create in a read-only folder.
// With no log file beside it nothing is pending and no writer is at work
// there, so the file alone is the whole database: it is read as immutable.
// `delivered` tells whether `read` has handed anything on (then a failure
// is not retried).
template <typename Read>
void ReadOnly(const std::string& path, const bool& delivered, Read&& read) {
    try {
        jx3common::Database db(path, SQLITE_OPEN_READONLY);
        sqlite3_busy_timeout(db.handle(), 5000);
        read(db);
    } catch (const jx3common::DbError& e) {
        const int primary = e.code() & 0xFF;
        const bool no_log = ::access((path + "-wal").c_str(), F_OK) != 0 && errno == ENOENT;
        if (delivered || !no_log || (primary != SQLITE_READONLY && primary != SQLITE_CANTOPEN))
            throw;
        jx3common::Database db("file:" + UriPath(path) + "?immutable=1",
                               SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, path);
        read(db);
    }
}

// The filters of a query as SQL of its own: a condition such as
// "(?3 IS NULL OR saved_unix >= ?3)" would keep SQLite from using the index
// on the time, and read every row.
std::string Filters(const HistoryQuery& q) {
    std::string out = " WHERE 1";
    if (q.data_id) out += " AND data_id = ?1";
    if (q.since) out += " AND saved_unix >= ?3";
    if (q.until) out += " AND saved_unix <= ?4";
    return out;
}

void BindFilters(jx3common::Statement& st, const HistoryQuery& q) {
    if (q.data_id) st.Bind(1, static_cast<int64_t>(*q.data_id));
    if (q.since) st.Bind(3, *q.since);
    if (q.until) st.Bind(4, *q.until);
}
}  // namespace

bool HasColumn(jx3common::Database& db, const std::string& table, const std::string& column) {
    jx3common::Statement st(db, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    st.Bind(1, table).Bind(2, column);
    return st.Step();
}

void ReadHistoryRows(const std::string& path, const HistoryQuery& q,
                     const std::function<void(const HistoryRow&)>& each) {
    bool delivered = false;
    ReadOnly(path, delivered, [&](jx3common::Database& db) {
        const std::string filters = Filters(q);
        // A range of times is read in the order of the index on the times
        // (the order of the rows unless the clock was set back): in the
        // order of seq SQLite would rather walk every row than sort.
        const bool by_time = q.since || q.until;
        const std::string order = by_time ? "saved_unix, seq" : "seq";
        const std::string order_desc = by_time ? "saved_unix DESC, seq DESC" : "seq DESC";
        // Where the last `last` records begin.
        std::optional<std::pair<int64_t, int64_t>> from;  // saved_unix, seq
        if (q.last) {
            jx3common::Statement start(
                db, "SELECT saved_unix, seq FROM history" + filters +
                        " AND (?5 = 0 OR (typeof(record) = 'blob' AND"
                        " length(record) = ?5 AND data_id BETWEEN 0 AND 4294967295))"
                        " ORDER BY " +
                        order_desc + " LIMIT 1 OFFSET ?2");
            BindFilters(start, q);
            start.Bind(2, *q.last - 1).Bind(5, static_cast<int64_t>(q.record_size));
            if (start.Step()) from.emplace(start.ColumnInt(0), start.ColumnInt(1));
        }
        std::string bound;
        if (from) {
            bound = by_time ? " AND (saved_unix > ?6 OR (saved_unix = ?6 AND seq >= ?2))"
                            : " AND seq >= ?2";
        }
        // A database of the schema before the annex (or the seconds) is
        // read as it is.
        const std::string annex = HasColumn(db, "history", "annex") ? "annex" : "NULL";
        const std::string secs = HasColumn(db, "history", "saved_unix") ? "saved_unix" : "NULL";
        jx3common::Statement st(db, "SELECT seq, data_id, saved_at, record, " + annex + ", " +
                                        secs + " FROM history" + filters + bound + " ORDER BY " +
                                        order);
        BindFilters(st, q);
        if (from) {
            st.Bind(2, from->second);
            if (by_time) st.Bind(6, from->first);
        }
        HistoryRow row;  // one for all: its storage is reused
        // Rows in a row mostly have the same annex text: parsed once.
        std::string annex_text;
        std::string text;
        bool parsed = false;  // row.annex is annex_text's
        while (st.Step()) {
            row.seq = st.ColumnInt(0);
            row.data_id = st.ColumnInt(1);
            st.ColumnTextInto(2, row.saved_at);
            st.ColumnBlobInto(3, row.record);
            if (st.ColumnIsNull(4)) {
                row.annex.reset();
                parsed = false;
            } else {
                st.ColumnTextInto(4, text);
                if (!parsed || text != annex_text) {
                    std::swap(annex_text, text);
                    row.annex = jx3model::ParseAnnex(annex_text);
                    parsed = true;
                }
            }
            row.saved_unix.reset();
            if (!st.ColumnIsNull(5)) row.saved_unix = st.ColumnInt(5);
            delivered = true;
            each(row);
        }
    });
}

void ReadAlarmRows(const std::string& path, const HistoryQuery& q,
                   const std::function<void(const jx3model::AlarmRow&)>& each) {
    bool delivered = false;
    ReadOnly(path, delivered, [&](jx3common::Database& db) {
        // A database of the schema before the alarms' epoch seconds (read,
        // not migrated) compares the local time text: fixed width, so text
        // order is time order but for the hour a fall-back repeats.
        const bool epoch = HasColumn(db, "alarms", "at_unix");
        const std::string time = epoch ? "at_unix" : "at";
        std::string where = " WHERE 1";
        if (q.data_id) where += " AND data_id = ?1";
        if (q.since) where += " AND " + time + " >= ?2";
        if (q.until) where += " AND " + time + " <= ?3";
        const std::string order = epoch && (q.since || q.until) ? "at_unix, seq" : "seq";
        jx3common::Statement st(
            db,
            "SELECT data_id, signal, field, state, value, threshold, direction, level, at"
            " FROM alarms" +
                where + " ORDER BY " + order);
        if (q.data_id) st.Bind(1, static_cast<int64_t>(*q.data_id));
        const auto bind = [&](int col, int64_t secs) {
            if (epoch) {
                st.Bind(col, secs);
            } else {
                st.Bind(col, jx3common::LocalTimeTextOf(static_cast<std::time_t>(secs)));
            }
        };
        if (q.since) bind(2, *q.since);
        if (q.until) bind(3, *q.until);
        while (st.Step()) {
            jx3model::AlarmRow a;
            a.data_id = static_cast<uint32_t>(st.ColumnInt(0));
            a.signal = st.ColumnText(1);
            a.field = st.ColumnText(2);
            a.raised = st.ColumnText(3) == "raised";
            a.value = st.ColumnDouble(4);
            a.threshold = st.ColumnDouble(5);
            a.direction = st.ColumnText(6);
            a.level = static_cast<int>(st.ColumnInt(7));
            a.at = st.ColumnText(8);
            delivered = true;
            each(a);
        }
    });
}

void ReadEventRows(const std::string& path, const HistoryQuery& q, std::size_t newest,
                   const std::function<void(const EventRow&)>& each) {
    bool delivered = false;
    ReadOnly(path, delivered, [&](jx3common::Database& db) {
        {
            jx3common::Statement table(
                db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'events'");
            if (!table.Step()) return;
        }
        // Newest first through the index on (data id, time), so that only
        // the rows handed over are read; then turned round.
        std::string where = " WHERE 1";
        if (q.data_id) where += " AND data_id = ?1";
        if (q.since) where += " AND at_unix >= ?2";
        if (q.until) where += " AND at_unix <= ?3";
        jx3common::Statement st(
            db, "SELECT seq, data_id, ups, at_unix, at, kind, detail FROM events" + where +
                    " ORDER BY at_unix DESC, seq DESC LIMIT ?4");
        if (q.data_id) st.Bind(1, static_cast<int64_t>(*q.data_id));
        if (q.since) st.Bind(2, *q.since);
        if (q.until) st.Bind(3, *q.until);
        const uint64_t wanted = newest;  // size_t is 32 bits on some units
        st.Bind(4, wanted > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX
                                                             : static_cast<int64_t>(wanted));
        std::vector<EventRow> rows;
        while (st.Step()) {
            EventRow e;
            e.seq = st.ColumnInt(0);
            e.data_id = st.ColumnInt(1);
            e.ups = st.ColumnText(2);
            e.at_unix = st.ColumnInt(3);
            e.at = st.ColumnText(4);
            e.kind = st.ColumnText(5);
            e.detail = st.ColumnText(6);
            rows.push_back(std::move(e));
        }
        st.Reset();
        delivered = true;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it) each(*it);
    });
}

std::vector<jx3model::AlarmRow> RaisedAlarms(jx3common::Database& db,
                                             std::optional<uint32_t> data_id) {
    jx3common::Statement st(
        db,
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
    std::vector<jx3model::AlarmRow> out;
    while (st.Step()) {
        jx3model::AlarmRow a;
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
    std::map<uint32_t, LatestRecord> by_id;
    const bool delivered = false;
    ReadOnly(path, delivered, [&](jx3common::Database& db) {
        by_id.clear();
        const std::string annex = HasColumn(db, "cache", "annex") ? "annex" : "NULL";
        const std::string secs = HasColumn(db, "cache", "saved_unix") ? "saved_unix" : "NULL";
        jx3common::Statement st(
            db, "SELECT data_id, data_type, saved_at, record, " + annex + ", " + secs +
                    " FROM cache WHERE ?1 IS NULL OR data_id = ?1 ORDER BY data_id");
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
            l.cached->annex = AnnexOfColumn(st, 4);
            if (!st.ColumnIsNull(5)) l.cached->saved_unix = st.ColumnInt(5);
        }
        for (jx3model::AlarmRow& a : RaisedAlarms(db, data_id))
            by_id[a.data_id].raised.push_back(std::move(a));
    });
    std::vector<LatestRecord> out;
    for (auto& [id, l] : by_id) {
        l.data_id = id;
        out.push_back(std::move(l));
    }
    return out;
}

}  // namespace jx3store
