#include "store/outbox.h"

#include <utility>

namespace jx3store {

Outbox::Outbox(const std::string& path) : db_(path, SQLITE_OPEN_READWRITE) {
    sqlite3_busy_timeout(db_.handle(), 5000);
    db_.Exec("PRAGMA synchronous=FULL");
    {
        jx3common::Statement table(db_,
                                   "SELECT 1 FROM sqlite_master WHERE type = 'table'"
                                   " AND name = 'mqtt_delivered'");
        if (!table.Step())
            throw jx3common::DbError(
                "database " + path + " has no outbox table (not opened by this host)",
                SQLITE_ERROR);
    }
    init_ = std::make_unique<jx3common::Statement>(
        db_,
        "INSERT OR IGNORE INTO mqtt_delivered(data_id, seq)"
        " SELECT ?1, COALESCE(MAX(seq), 0) FROM history WHERE data_id = ?1");
    mark_ = std::make_unique<jx3common::Statement>(
        db_, "SELECT seq FROM mqtt_delivered WHERE data_id = ?1");
    after_ = std::make_unique<jx3common::Statement>(
        db_,
        "SELECT seq, record, annex FROM history WHERE data_id = ?1 AND seq > ?2"
        " ORDER BY seq LIMIT ?3");
    save_ = std::make_unique<jx3common::Statement>(
        db_,
        "INSERT INTO mqtt_delivered(data_id, seq) VALUES(?1, ?2)"
        " ON CONFLICT(data_id) DO UPDATE SET seq = excluded.seq");
    name_ = std::make_unique<jx3common::Statement>(
        db_, "UPDATE mqtt_delivered SET name = ?2 WHERE data_id = ?1");
    marked_ = std::make_unique<jx3common::Statement>(
        db_, "SELECT data_id, name FROM mqtt_delivered ORDER BY data_id");
    forget_ = std::make_unique<jx3common::Statement>(
        db_, "DELETE FROM mqtt_delivered WHERE data_id = ?1");
}

Outbox::~Outbox() = default;

int64_t Outbox::InitMark(uint32_t data_id) {
    init_->Bind(1, static_cast<int64_t>(data_id)).Run();
    mark_->Bind(1, static_cast<int64_t>(data_id));
    const int64_t seq = mark_->Step() ? mark_->ColumnInt(0) : 0;
    mark_->Reset();
    return seq;
}

std::deque<OutboxRow> Outbox::After(uint32_t data_id, int64_t seq, int limit) {
    std::deque<OutboxRow> out;
    after_->Bind(1, static_cast<int64_t>(data_id)).Bind(2, seq).Bind(3, int64_t{limit});
    // Reset whatever happens: an open read would keep the log from being
    // checkpointed.
    struct ResetAfter {
        jx3common::Statement& st;
        ~ResetAfter() { st.Reset(); }
    } reset{*after_};
    while (after_->Step()) {
        std::optional<jx3model::Annex> annex;
        if (!after_->ColumnIsNull(2)) annex = jx3model::ParseAnnex(after_->ColumnText(2));
        out.push_back({after_->ColumnInt(0), after_->ColumnBlob(1), std::move(annex)});
    }
    return out;
}

void Outbox::SetName(uint32_t data_id, const std::string& name) {
    name_->Bind(1, static_cast<int64_t>(data_id)).Bind(2, name).Run();
}

std::vector<MarkedUps> Outbox::Marked() {
    std::vector<MarkedUps> out;
    struct ResetAfter {
        jx3common::Statement& st;
        ~ResetAfter() { st.Reset(); }
    } reset{*marked_};
    while (marked_->Step()) {
        MarkedUps m;
        m.data_id = static_cast<uint32_t>(marked_->ColumnInt(0));
        if (!marked_->ColumnIsNull(1)) m.name = marked_->ColumnText(1);
        out.push_back(std::move(m));
    }
    return out;
}

void Outbox::Forget(uint32_t data_id) {
    forget_->Bind(1, static_cast<int64_t>(data_id)).Run();
}

void Outbox::SaveMarks(const std::map<uint32_t, int64_t>& marks) {
    // Takes the write lock up front, waiting up to 5 seconds; failing here, outside the try,
    // leaves nothing to roll back.
    db_.Exec("BEGIN IMMEDIATE");
    try {
        for (const auto& [id, seq] : marks)
            save_->Bind(1, static_cast<int64_t>(id)).Bind(2, seq).Run();
        db_.Exec("COMMIT");
    } catch (...) {
        // SQLite may have rolled back already, so a failure here is swallowed and the first error
        // is the one rethrown.
        try {
            db_.Exec("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

}  // namespace jx3store
