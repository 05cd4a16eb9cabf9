#include "store/events.h"

#include <algorithm>
#include <climits>
#include <ctime>
#include <map>
#include <optional>
#include <utility>

#include "common/time_text.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"
#include "store/local_meanings.h"

namespace jx3store {

std::string AlarmEventKind(const jx3model::AlarmRow& a) {
    return a.raised ? "alarm raised" : "alarm cleared";
}

std::string AlarmEventDetail(const jx3model::AlarmRow& a) {
    return a.signal + " (" + a.field + "): " + jx3model::FixedText(a.value, 2) + " " + a.direction +
           " " + jx3model::FixedText(a.threshold, 2);
}

void RecordEvents::Add(const std::vector<unsigned char>& record, std::vector<const char*>* kinds) {
    if (!jx3model::IsWholeRecord(record)) return;
    const jx3model::PowerSource src = jx3model::PowerSourceOf(record.data());
    if (src == jx3model::PowerSource::Unknown) return;
    const bool ob = src == jx3model::PowerSource::Battery;
    const bool lb = jx3model::DecodeWords(record.data(), nullptr, low_).status == "OB LB";
    if (known_) {
        if (ob && !on_battery_) kinds->push_back("on battery");
        if (!ob && on_battery_) kinds->push_back("back on line");
        if (lb && !low_battery_) kinds->push_back("low battery");
    }
    known_ = true;
    on_battery_ = ob;
    low_battery_ = lb;
}

namespace {

struct Filled {
    EventRow row;
    int source = 0;  // 0 records, 1 alarms: the records' first at the same second
};

// A row's seconds: its own column, or else its local time text read as it
// was written (after the row before it).
std::optional<int64_t> SecondsOf(const jx3common::Statement& st, int unix_col, int text_col,
                                 std::optional<int64_t> before) {
    if (!st.ColumnIsNull(unix_col)) return st.ColumnInt(unix_col);
    return LocalSecondsAfter(st.ColumnText(text_col), before);
}

void FillFromHistory(jx3common::Database& db, const jx3model::LowLevels& low,
                     std::vector<Filled>* out) {
    // Each UPS's rows in the order they were written (the index on data id
    // and seq): one pass over the history, one record in memory at a time.
    jx3common::Statement st(
        db, "SELECT data_id, saved_at, saved_unix, record FROM history ORDER BY data_id, seq");
    std::optional<int64_t> device;
    std::optional<int64_t> last;
    RecordEvents events(low);
    std::vector<unsigned char> record;
    std::vector<const char*> kinds;
    while (st.Step()) {
        const int64_t id = st.ColumnInt(0);
        if (id < 0 || id > UINT32_MAX) continue;
        if (device != id) {
            device = id;
            last.reset();
            events = RecordEvents(low);
        }
        const std::optional<int64_t> at = SecondsOf(st, 2, 1, last);
        if (!at) continue;
        last = at;
        st.ColumnBlobInto(3, record);
        kinds.clear();
        events.Add(record, &kinds);
        for (const char* kind : kinds) {
            Filled f;
            f.row.data_id = id;
            f.row.at_unix = *at;
            f.row.at = jx3common::LocalTimeTextOf(static_cast<std::time_t>(*at));
            f.row.kind = kind;
            out->push_back(std::move(f));
        }
    }
}

void FillFromAlarms(jx3common::Database& db, std::vector<Filled>* out) {
    jx3common::Statement st(db,
                            "SELECT data_id, signal, field, state, value, threshold, direction,"
                            " at, at_unix FROM alarms ORDER BY seq");
    std::optional<int64_t> last;
    while (st.Step()) {
        const std::optional<int64_t> at = SecondsOf(st, 8, 7, last);
        if (!at) continue;
        last = at;
        jx3model::AlarmRow a;
        a.signal = st.ColumnText(1);
        a.field = st.ColumnText(2);
        a.raised = st.ColumnText(3) == "raised";
        a.value = st.ColumnDouble(4);
        a.threshold = st.ColumnDouble(5);
        a.direction = st.ColumnText(6);
        Filled f;
        f.row.data_id = st.ColumnInt(0);
        f.row.at_unix = *at;
        f.row.at = st.ColumnText(7);
        f.row.kind = AlarmEventKind(a);
        f.row.detail = AlarmEventDetail(a);
        f.source = 1;
        out->push_back(std::move(f));
    }
}

}  // namespace

void AddEventsTable(jx3common::Database& db, const jx3model::LowLevels& low) {
    db.Exec(
        "CREATE TABLE events("
        " seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, ups TEXT NOT NULL,"
        " at TEXT NOT NULL, at_unix INTEGER NOT NULL, kind TEXT NOT NULL,"
        " detail TEXT NOT NULL);"
        "CREATE INDEX events_by_device_time ON events(data_id, at_unix);"
        "CREATE INDEX events_by_time ON events(at_unix);");
    // The events of the rows already there, as the list showed them when
    // it worked them out of the records and alarms at each request: the
    // port's, the forced shutdowns' and the commands' were never stored,
    // so none of those is known from before.
    std::vector<Filled> filled;
    FillFromHistory(db, low, &filled);
    FillFromAlarms(db, &filled);
    std::stable_sort(filled.begin(), filled.end(), [](const Filled& a, const Filled& b) {
        if (a.row.at_unix != b.row.at_unix) return a.row.at_unix < b.row.at_unix;
        return a.source < b.source;
    });
    jx3common::Statement insert(db,
                                "INSERT INTO events(data_id, ups, at, at_unix, kind, detail)"
                                " VALUES(?1, '', ?2, ?3, ?4, ?5)");
    for (const Filled& f : filled)
        insert.Bind(1, f.row.data_id)
            .Bind(2, f.row.at)
            .Bind(3, f.row.at_unix)
            .Bind(4, f.row.kind)
            .Bind(5, f.row.detail)
            .Run();
}

int64_t DeleteEventsBefore(jx3common::Database& db, int64_t before, int64_t limit) {
    jx3common::Statement st(db,
                            "DELETE FROM events WHERE seq IN (SELECT seq FROM events"
                            " WHERE at_unix < ?1 ORDER BY at_unix LIMIT ?2)");
    st.Bind(1, before).Bind(2, limit).Run();
    return sqlite3_changes(db.handle());
}

int64_t DeleteOldestEvents(jx3common::Database& db, int64_t limit) {
    jx3common::Statement st(db,
                            "DELETE FROM events WHERE seq IN (SELECT seq FROM events"
                            " ORDER BY at_unix LIMIT ?1)");
    st.Bind(1, limit).Run();
    return sqlite3_changes(db.handle());
}

}  // namespace jx3store
