#include "store/store_writer.h"

#include <algorithm>
#include <utility>

namespace jx3store {

StoreWriter::StoreWriter(Store& store, std::size_t limit)
    : store_(store), limit_(std::max<std::size_t>(limit, 1)) {}

void StoreWriter::MakeRoom() {
    // The oldest go first: what a site looks at after a fault is what came
    // last. Event and alarm rows are kept longest, being few and the ones
    // that tell what happened.
    while (held() >= limit_) {
        if (!history_.empty()) {
            history_.pop_front();
        } else if (!events_.empty()) {
            events_.pop_front();
        } else {
            alarms_.pop_front();
        }
        ++dropped_;
    }
}

uint64_t StoreWriter::AddHistory(uint32_t data_id, const std::string& saved_at, int64_t saved_unix,
                                 const unsigned char* record, std::size_t len,
                                 const std::string& annex, const std::string& look) {
    MakeRoom();
    HeldHistory h;
    h.look = look;
    h.ticket = next_ticket_++;
    h.data_id = data_id;
    h.saved_at = saved_at;
    h.saved_unix = saved_unix;
    h.record.assign(record, record + len);
    h.annex = annex;
    history_.push_back(std::move(h));
    return history_.back().ticket;
}

void StoreWriter::SetCache(uint32_t data_id, int data_type, const std::string& saved_at,
                           int64_t saved_unix, const unsigned char* record, std::size_t len,
                           const std::string& annex) {
    HeldCache& c = cache_[data_id];
    c.data_type = data_type;
    c.saved_at = saved_at;
    c.saved_unix = saved_unix;
    c.record.assign(record, record + len);
    c.annex = annex;
}

void StoreWriter::AddAlarm(const jx3model::AlarmRow& alarm, int64_t at_unix) {
    MakeRoom();
    alarms_.push_back({next_ticket_, alarm, at_unix});
}

void StoreWriter::AddEvent(EventRow event) {
    MakeRoom();
    events_.push_back(std::move(event));
}

void StoreWriter::MarkHistory(uint64_t ticket, int64_t seq, const std::string& look) {
    for (HeldHistory& h : history_) {
        if (h.ticket != ticket) continue;
        h.look = look;
        return;
    }
    if (seq > 0) marks_.emplace_back(seq, look);
}

void StoreWriter::AnnounceAll() {
    for (HeldHistory& h : history_) h.announced = true;
}

StoreWriter::Result StoreWriter::Write(std::size_t max_rows) {
    Result result;
    if (empty() && marks_.empty()) return result;
    // The rows in the order they were queued: an alarm row before the
    // history rows queued after it.
    std::size_t n_history = 0;
    std::size_t n_alarms = 0;
    while (n_history + n_alarms < max_rows &&
           (n_history < history_.size() || n_alarms < alarms_.size())) {
        const bool alarm_next =
            n_alarms < alarms_.size() &&
            (n_history == history_.size() || alarms_[n_alarms].order <= history_[n_history].ticket);
        if (alarm_next) {
            ++n_alarms;
        } else {
            ++n_history;
        }
    }
    std::vector<int64_t> seqs;
    seqs.reserve(n_history);
    try {
        store_.Begin();
        std::size_t h = 0;
        std::size_t a = 0;
        while (h < n_history || a < n_alarms) {
            const bool alarm_next =
                a < n_alarms && (h == n_history || alarms_[a].order <= history_[h].ticket);
            if (alarm_next) {
                const HeldAlarm& alarm = alarms_[a++];
                store_.SaveAlarm(alarm.row, alarm.at_unix);
            } else {
                const HeldHistory& row = history_[h++];
                seqs.push_back(store_.SaveHistory(row.data_id, row.saved_at, row.saved_unix,
                                                  row.record.data(), row.record.size(), row.annex,
                                                  row.look));
            }
        }
        for (const EventRow& e : events_) store_.SaveEvent(e);
        for (const auto& [seq, look] : marks_) store_.MarkHistory(seq, look);
        for (const auto& [id, c] : cache_)
            store_.SaveCache(id, c.data_type, c.saved_at, c.saved_unix, c.record.data(),
                             c.record.size(), c.annex);
        store_.Commit();
    } catch (const jx3common::DbError& e) {
        try {
            store_.Rollback();
        } catch (const jx3common::DbError&) {
            // The connection has no transaction open any more either way.
        }
        result.ok = false;
        result.error = e.what();
        result.code = e.code();
        return result;
    }
    result.written.reserve(n_history);
    for (std::size_t i = 0; i < n_history; ++i) {
        HeldHistory row = std::move(history_.front());
        history_.pop_front();
        row.seq = seqs[i];
        result.written.push_back(std::move(row));
    }
    alarms_.erase(alarms_.begin(), alarms_.begin() + static_cast<std::ptrdiff_t>(n_alarms));
    events_.clear();
    cache_.clear();
    marks_.clear();
    return result;
}

}  // namespace jx3store
