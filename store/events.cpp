#include "store/events.h"

#include <climits>
#include <ctime>
#include <optional>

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

// A row's seconds: its own column, or else its local time text read as it
// was written (after the row before it).
std::optional<int64_t> SecondsOf(const jx3common::Statement& st, int unix_col, int text_col,
                                 std::optional<int64_t> before) {
    if (!st.ColumnIsNull(unix_col)) return st.ColumnInt(unix_col);
    return LocalSecondsAfter(st.ColumnText(text_col), before);
}

class Inserter {
  public:
    explicit Inserter(jx3common::Database& db)
        : st_(db,
              "INSERT INTO events(data_id, ups, at, at_unix, kind, detail)"
              " VALUES(?1, '', ?2, ?3, ?4, ?5)") {}
    void Add(int64_t data_id, const std::string& at, int64_t at_unix, const std::string& kind,
             const std::string& detail) {
        st_.Bind(1, data_id).Bind(2, at).Bind(3, at_unix).Bind(4, kind).Bind(5, detail).Run();
    }

  private:
    jx3common::Statement st_;
};

void FillFromHistory(jx3common::Database& db, const jx3model::LowLevels& low, Inserter& out) {
    // Each UPS's rows in the order they were written (the index on data id
    // and seq): one pass over the history, one record in memory at a time,
    // each event written as it is found.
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
        for (const char* kind : kinds)
            out.Add(id, jx3common::LocalTimeTextOf(static_cast<std::time_t>(*at)), *at, kind, "");
    }
}

void FillFromAlarms(jx3common::Database& db, Inserter& out) {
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
        out.Add(st.ColumnInt(0), st.ColumnText(7), *at, AlarmEventKind(a), AlarmEventDetail(a));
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
    // so none of those is known from before. The records' go in first: in
    // the same second, theirs come before an alarm's, as they did.
    Inserter out(db);
    FillFromHistory(db, low, out);
    FillFromAlarms(db, out);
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
