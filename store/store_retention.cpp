#include "store/store_retention.h"

#include <algorithm>
#include <climits>
#include <utility>

#include "store/events.h"
#include "store/local_meanings.h"

namespace jx3store {

namespace {
constexpr int64_t kDay = 86400;

int64_t MinuteOf(int64_t t) {
    // Floor, also before 1970.
    return t >= 0 ? t / 60 * 60 : -((-t + 59) / 60) * 60;
}

struct Row {
    int64_t seq = 0;
    uint32_t data_id = 0;
    int64_t saved_unix = 0;
    std::vector<unsigned char> record;
    bool undelivered = false;
};
}  // namespace

Retention::Retention(Store& store, RetentionConfig config, StatusOf status_of)
    : store_(store), config_(config), status_of_(std::move(status_of)) {
    config_.batch_rows = std::max<std::size_t>(config_.batch_rows, 1);
}

// Whether a history row is beyond MQTT's mark of its device; a device the
// export does not know has no outbox.
std::string Retention::Undelivered() {
    return "(seq > COALESCE((SELECT m.seq FROM mqtt_delivered m WHERE m.data_id = history.data_id),"
           " 9223372036854775807))";
}

int64_t Retention::UsedBytes() {
    jx3common::Database& db = store_.db();
    const int64_t pages = std::stoll(db.QueryText("PRAGMA page_count"));
    const int64_t free_pages = std::stoll(db.QueryText("PRAGMA freelist_count"));
    const int64_t page_size = std::stoll(db.QueryText("PRAGMA page_size"));
    return (pages - free_pages) * page_size;
}

int64_t Retention::ThinnedUpTo() {
    jx3common::Statement st(store_.db(), "SELECT upto FROM thinned WHERE id = 1");
    return st.Step() ? st.ColumnInt(0) : INT64_MIN;
}

void Retention::Delete(const std::vector<int64_t>& seqs, std::optional<int64_t> thinned_upto) {
    jx3common::Database& db = store_.db();
    db.Exec("BEGIN IMMEDIATE");
    try {
        jx3common::Statement del(db, "DELETE FROM history WHERE seq = ?1");
        for (const int64_t seq : seqs) del.Bind(1, seq).Run();
        if (thinned_upto) {
            jx3common::Statement mark(db,
                                      "INSERT INTO thinned(id, upto) VALUES(1, ?1)"
                                      " ON CONFLICT(id) DO UPDATE SET upto = excluded.upto");
            mark.Bind(1, *thinned_upto).Run();
        }
        db.Exec("COMMIT");
    } catch (const jx3common::DbError&) {
        store_.Rollback();
        throw;
    }
}

bool Retention::Backfilling() {
    jx3common::Statement st(store_.db(), "SELECT 1 FROM backfill WHERE id = 1");
    return st.Step();
}

// Gives the rows with seqs from `from` to below `below` their seconds from
// their text, read as local time, as it was written; the rows are read
// newest first. In the hour a fall-back repeats a text has two meanings:
// the later one not after the row written next is taken, so that such rows
// keep their order. Returns the rows read.
int64_t Retention::FillSeconds(int64_t from, int64_t below) {
    jx3common::Database& db = store_.db();
    // The row written next: the newest of the range is read before it.
    std::optional<int64_t> next;
    {
        jx3common::Statement st(
            db,
            "SELECT saved_unix FROM history WHERE seq >= ?1 AND saved_unix IS NOT NULL"
            " ORDER BY seq LIMIT 1");
        st.Bind(1, below);
        if (st.Step()) next = st.ColumnInt(0);
    }
    std::vector<std::pair<int64_t, int64_t>> filled;  // seq, seconds
    int64_t rows = 0;  // a text of the form that is no date (month 13) too, as it stays NULL
    {
        jx3common::Statement st(
            db,
            "SELECT seq, saved_at, CAST(strftime('%s', saved_at, 'utc') AS INTEGER)"
            " FROM history WHERE seq >= ?1 AND seq < ?2 AND saved_unix IS NULL"
            " AND saved_at GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
            " [0-9][0-9]:[0-9][0-9]:[0-9][0-9]' ORDER BY seq DESC");
        st.Bind(1, from).Bind(2, below);
        while (st.Step()) {
            ++rows;
            if (st.ColumnIsNull(2)) continue;
            int64_t t = st.ColumnInt(2);
            const std::vector<int64_t> meanings = LocalMeanings(st.ColumnText(1), t);
            if (meanings.size() > 1 && next) {
                for (const int64_t m : meanings)
                    if (m <= *next) t = m;
            }
            filled.emplace_back(st.ColumnInt(0), t);
            next = t;
        }
    }
    jx3common::Statement set(db, "UPDATE history SET saved_unix = ?1 WHERE seq = ?2");
    for (const auto& [seq, t] : filled) set.Bind(1, t).Bind(2, seq).Run();
    return rows;
}

RetentionBatch Retention::Backfill() {
    RetentionBatch b;
    jx3common::Database& db = store_.db();
    int64_t below = 0;
    {
        jx3common::Statement st(db, "SELECT below FROM backfill WHERE id = 1");
        if (!st.Step()) return b;
        below = st.ColumnInt(0);
    }
    // A range of seqs: the rowid finds it, however many rows are left.
    const int64_t span = static_cast<int64_t>(config_.batch_rows) * 4;
    const int64_t from = below > INT64_MIN + span ? below - span : INT64_MIN;
    db.Exec("BEGIN IMMEDIATE");
    try {
        b.kept = FillSeconds(from, below);
        jx3common::Statement left(db, "SELECT 1 FROM history WHERE seq < ?1 LIMIT 1");
        left.Bind(1, from);
        const bool more = left.Step();
        left.Reset();
        if (more) {
            jx3common::Statement mark(db, "UPDATE backfill SET below = ?1 WHERE id = 1");
            mark.Bind(1, from).Run();
        } else {
            db.Exec("DELETE FROM backfill");
        }
        db.Exec("COMMIT");
        b.more = more;
    } catch (const jx3common::DbError&) {
        store_.Rollback();
        throw;
    }
    b.kind = RetentionBatch::Kind::Backfilled;
    return b;
}

RetentionBatch Retention::RunBatch(int64_t now) {
    if (Backfilling()) {
        if (config_.max_bytes > 0 && UsedBytes() > config_.max_bytes) {
            RetentionBatch b = Cap();
            if (b.kind != RetentionBatch::Kind::None) return b;
        }
        return Backfill();
    }
    if (config_.keep_days > 0) {
        RetentionBatch b = Expire(now);
        if (b.deleted > 0 || b.events > 0) return b;
    }
    const int64_t cut = MinuteOf(now - config_.full_days * kDay);
    RetentionBatch b = Thin(now, cut);
    if (b.kind != RetentionBatch::Kind::None) return b;
    if (config_.max_bytes > 0 && UsedBytes() > config_.max_bytes) {
        // Over the cap: the full-rate rows are thinned first, up to the
        // minute under way, and only then are the oldest rows deleted.
        b = Thin(now, MinuteOf(now));
        if (b.kind != RetentionBatch::Kind::None) {
            b.more = true;
            return b;
        }
        return Cap();
    }
    return b;
}

RetentionBatch Retention::Expire(int64_t now) {
    const std::string undelivered = Undelivered();
    jx3common::Statement st(store_.db(), "SELECT seq, " + undelivered +
                                             ", saved_unix FROM history"
                                             " WHERE saved_unix < ?1 AND NOT (" +
                                             undelivered +
                                             " AND saved_unix >= ?2) ORDER BY saved_unix LIMIT ?3");
    st.Bind(1, now - config_.keep_days * kDay)
        .Bind(2, now - config_.outbox_days * kDay)
        .Bind(3, static_cast<int64_t>(config_.batch_rows));
    RetentionBatch b = DeleteSelected(st, RetentionBatch::Kind::Expired);
    b.more = b.deleted == static_cast<int64_t>(config_.batch_rows);
    if (b.more) return b;
    // The events once the history of their time is gone.
    const auto limit = static_cast<int64_t>(config_.batch_rows);
    b.events = DeleteEventsBefore(store_.db(), now - config_.keep_days * kDay, limit);
    if (b.events > 0) {
        b.kind = RetentionBatch::Kind::Expired;
        b.more = b.events == limit;
    }
    return b;
}

// Deletes the rows `st` selects (seq, whether undelivered, saved_unix), as
// one batch of `kind`.
RetentionBatch Retention::DeleteSelected(jx3common::Statement& st, RetentionBatch::Kind kind) {
    RetentionBatch b;
    std::vector<int64_t> seqs;
    while (st.Step()) {
        seqs.push_back(st.ColumnInt(0));
        if (st.ColumnInt(1) != 0) ++b.undelivered;
        const int64_t at = st.ColumnInt(2);
        if (seqs.size() == 1) b.from = at;
        b.to = at;
    }
    st.Reset();
    if (seqs.empty()) return RetentionBatch{};
    Delete(seqs, std::nullopt);
    b.kind = kind;
    b.deleted = static_cast<int64_t>(seqs.size());
    return b;
}

namespace {
// The history rows saved in [from, to), oldest first, at most `limit`;
// `undelivered` tells a row of MQTT's outbox.
std::vector<Row> ReadRows(jx3common::Database& db, const std::string& undelivered, int64_t from,
                          int64_t to, std::optional<int64_t> limit) {
    jx3common::Statement st(db, "SELECT seq, data_id, saved_unix, record, " + undelivered +
                                    " FROM history WHERE saved_unix >= ?1 AND saved_unix < ?2"
                                    " ORDER BY saved_unix, seq" +
                                    (limit ? " LIMIT ?3" : ""));
    st.Bind(1, from).Bind(2, to);
    if (limit) st.Bind(3, *limit);
    std::vector<Row> rows;
    while (st.Step()) {
        Row r;
        r.seq = st.ColumnInt(0);
        r.data_id = static_cast<uint32_t>(st.ColumnInt(1));
        r.saved_unix = st.ColumnInt(2);
        r.record = st.ColumnBlob(3);
        r.undelivered = st.ColumnInt(4) != 0;
        rows.push_back(std::move(r));
    }
    return rows;
}

// The last row of each minute of each device.
void KeepLastOfEachMinute(const std::vector<Row>& rows, std::vector<bool>& keep) {
    std::map<std::pair<uint32_t, int64_t>, std::size_t> last;
    for (std::size_t i = 0; i < rows.size(); ++i)
        last[{rows[i].data_id, MinuteOf(rows[i].saved_unix)}] = i;
    for (const auto& [key, i] : last) keep[i] = true;
}

// Every row whose status differs from the device's row before it;
// `last_status` holds each device's status at the cursor and is moved on.
void KeepStatusChanges(jx3common::Database& db, const Retention::StatusOf& status_of,
                       std::map<uint32_t, std::string>& last_status, const std::vector<Row>& rows,
                       std::vector<bool>& keep) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        auto prev = last_status.find(r.data_id);
        if (prev == last_status.end()) {
            // The row before the batch (thinned rows are gone, but the
            // one left of their minute has the status they ended with).
            jx3common::Statement before(db,
                                        "SELECT record FROM history WHERE data_id = ?1 AND seq < ?2"
                                        " ORDER BY seq DESC LIMIT 1");
            before.Bind(1, static_cast<int64_t>(r.data_id)).Bind(2, r.seq);
            std::string status = before.Step() ? status_of(before.ColumnBlob(0)) : std::string();
            prev = last_status.emplace(r.data_id, std::move(status)).first;
        }
        const std::string status = status_of(r.record);
        if (status != prev->second) keep[i] = true;
        prev->second = status;
    }
}

// The outbox's rows are its own until they are older than its limit
// (saved before `since`).
void KeepOutbox(const std::vector<Row>& rows, int64_t since, std::vector<bool>& keep) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].undelivered && rows[i].saved_unix >= since) keep[i] = true;
}

// The first row of a device at or after each of its alarm changes before
// `end`.
void KeepAlarmChanges(jx3common::Database& db, const std::vector<Row>& rows, int64_t end,
                      std::vector<bool>& keep) {
    jx3common::Statement alarms(
        db, "SELECT data_id, at_unix FROM alarms WHERE at_unix >= ?1 AND at_unix < ?2");
    alarms.Bind(1, rows.empty() ? end : rows.front().saved_unix).Bind(2, end);
    while (alarms.Step()) {
        const auto id = static_cast<uint32_t>(alarms.ColumnInt(0));
        const int64_t at = alarms.ColumnInt(1);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].data_id == id && rows[i].saved_unix >= at) {
                keep[i] = true;
                break;
            }
        }
    }
}
}  // namespace

// One batch of thinning from the cursor toward `cut`: the rows of whole
// minutes, of which those worth keeping stay and the rest are deleted.
RetentionBatch Retention::Thin(int64_t now, int64_t cut) {
    RetentionBatch b;
    const int64_t cursor = ThinnedUpTo();
    if (cursor >= cut) return b;
    jx3common::Database& db = store_.db();
    const std::string undelivered = Undelivered();
    std::vector<Row> rows =
        ReadRows(db, undelivered, cursor, cut, static_cast<int64_t>(config_.batch_rows) + 1);
    if (rows.empty()) return b;
    // Whole minutes only: the last row of a minute is known once the
    // minute is read to its end.
    int64_t end = cut;
    if (rows.size() > config_.batch_rows) {
        end = MinuteOf(rows.back().saved_unix);
        if (end <= rows.front().saved_unix) {
            end = std::min(MinuteOf(rows.front().saved_unix) + 60, cut);
            rows = ReadRows(db, undelivered, cursor, end, std::nullopt);
        } else {
            while (!rows.empty() && rows.back().saved_unix >= end) rows.pop_back();
        }
    }

    std::vector<bool> keep(rows.size(), false);
    KeepLastOfEachMinute(rows, keep);
    KeepStatusChanges(db, status_of_, last_status_, rows, keep);
    KeepOutbox(rows, now - config_.outbox_days * kDay, keep);
    KeepAlarmChanges(db, rows, end, keep);

    std::vector<int64_t> seqs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (keep[i]) {
            ++b.kept;
        } else {
            seqs.push_back(rows[i].seq);
            if (rows[i].undelivered) ++b.undelivered;
        }
    }
    Delete(seqs, end);
    b.kind = RetentionBatch::Kind::Thinned;
    b.deleted = static_cast<int64_t>(seqs.size());
    b.from = rows.empty() ? cursor : rows.front().saved_unix;
    b.to = end;
    b.more = end < cut;
    return b;
}

RetentionBatch Retention::Cap() {
    jx3common::Statement st(store_.db(), "SELECT seq, " + Undelivered() +
                                             ", saved_unix FROM history ORDER BY seq LIMIT ?1");
    const auto limit = static_cast<int64_t>(config_.batch_rows);
    st.Bind(1, limit);
    RetentionBatch b = DeleteSelected(st, RetentionBatch::Kind::Capped);
    // Events up to the newest row deleted; with no history left, the
    // oldest events themselves.
    if (b.kind == RetentionBatch::Kind::Capped) {
        b.events = DeleteEventsBefore(store_.db(), b.to + 1, limit);
    } else {
        b.events = DeleteOldestEvents(store_.db(), limit);
        if (b.events > 0) b.kind = RetentionBatch::Kind::Capped;
    }
    // The size is looked at again by the next batch.
    b.more = b.kind != RetentionBatch::Kind::None;
    return b;
}

}  // namespace jx3store
