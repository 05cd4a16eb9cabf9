#include "store/store_writer.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace jx3store {

// The limit is at least 1: with 0 the loop in MakeRoom would never end and would pop from empty
// deques.
StoreWriter::StoreWriter(Store& store, std::size_t limit)
    : store_(store), limit_(std::max<std::size_t>(limit, 1)) {}

void StoreWriter::MakeRoom() {
    // The oldest go first: what a site looks at after a fault is what came
    // last. Event and alarm rows are kept longest, being few and the ones
    // that tell what happened. A batch being written is not dropped from
    // under it.
    while (held() >= limit_ && (!history_.empty() || !events_.empty() || !alarms_.empty())) {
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
    alarms_.push_back({next_ticket_++, alarm, at_unix});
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
    // A row of the batch out: marked once it is back.
    if (in_flight_ && ticket >= in_flight_first_ && ticket <= in_flight_last_) {
        in_flight_marks_.emplace_back(ticket, look);
        return;
    }
    if (seq > 0) marks_.emplace_back(seq, look);
}

void StoreWriter::AnnounceAll() {
    for (HeldHistory& h : history_) h.announced = true;
    announced_upto_ = last_queued();
    if (in_flight_) in_flight_announced_ = true;
}

uint64_t StoreWriter::settled() const {
    uint64_t first = next_ticket_;  // the oldest row that waits for its write
    if (!history_.empty()) first = std::min(first, history_.front().ticket);
    if (!alarms_.empty()) first = std::min(first, alarms_.front().order);
    // Queued rows up to announced_upto_ were shown without theirs already.
    first = std::max(first, announced_upto_ + 1);
    if (in_flight_ && !in_flight_announced_) first = std::min(first, in_flight_first_);
    return first - 1;
}

StoreBatch StoreWriter::Take(std::size_t max_rows) {
    StoreBatch batch;
    if (in_flight_) return batch;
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
    const auto h_end = history_.begin() + static_cast<std::ptrdiff_t>(n_history);
    const auto a_end = alarms_.begin() + static_cast<std::ptrdiff_t>(n_alarms);
    batch.history.assign(std::make_move_iterator(history_.begin()), std::make_move_iterator(h_end));
    batch.alarms.assign(std::make_move_iterator(alarms_.begin()), std::make_move_iterator(a_end));
    history_.erase(history_.begin(), h_end);
    alarms_.erase(alarms_.begin(), a_end);
    batch.events.assign(std::make_move_iterator(events_.begin()),
                        std::make_move_iterator(events_.end()));
    events_.clear();
    batch.marks.swap(marks_);
    batch.cache.swap(cache_);
    in_flight_ = true;
    in_flight_rows_ = n_history + n_alarms + batch.events.size();
    in_flight_first_ = next_ticket_;
    in_flight_last_ = 0;
    if (!batch.history.empty()) {
        in_flight_first_ = std::min(in_flight_first_, batch.history.front().ticket);
        in_flight_last_ = std::max(in_flight_last_, batch.history.back().ticket);
    }
    if (!batch.alarms.empty()) {
        in_flight_first_ = std::min(in_flight_first_, batch.alarms.front().order);
        in_flight_last_ = std::max(in_flight_last_, batch.alarms.back().order);
    }
    return batch;
}

StoreWriter::Result StoreWriter::WriteBatch(Store& store, StoreBatch& batch) {
    Result result;
    if (batch.empty()) return result;
    std::vector<int64_t> seqs;
    seqs.reserve(batch.history.size());
    try {
        store.Begin();
        std::size_t h = 0;
        std::size_t a = 0;
        while (h < batch.history.size() || a < batch.alarms.size()) {
            const bool alarm_next =
                a < batch.alarms.size() &&
                (h == batch.history.size() || batch.alarms[a].order <= batch.history[h].ticket);
            if (alarm_next) {
                const HeldAlarm& alarm = batch.alarms[a++];
                store.SaveAlarm(alarm.row, alarm.at_unix);
            } else {
                const HeldHistory& row = batch.history[h++];
                seqs.push_back(store.SaveHistory(row.data_id, row.saved_at, row.saved_unix,
                                                 row.record.data(), row.record.size(), row.annex,
                                                 row.look));
            }
        }
        for (const EventRow& e : batch.events) store.SaveEvent(e);
        for (const auto& [seq, look] : batch.marks) store.MarkHistory(seq, look);
        for (const auto& [id, c] : batch.cache)
            store.SaveCache(id, c.data_type, c.saved_at, c.saved_unix, c.record.data(),
                            c.record.size(), c.annex);
        store.Commit();
    } catch (const jx3common::DbError& e) {
        try {
            store.Rollback();
        } catch (const jx3common::DbError&) {
            // The connection has no transaction open any more either way.
        }
        result.ok = false;
        result.error = e.what();
        result.code = e.code();
        return result;
    }
    for (std::size_t i = 0; i < seqs.size(); ++i) batch.history[i].seq = seqs[i];
    return result;
}

StoreWriter::Result StoreWriter::Finish(StoreBatch batch, Result result) {
    in_flight_ = false;
    in_flight_rows_ = 0;
    if (in_flight_announced_)
        for (HeldHistory& h : batch.history) h.announced = true;
    in_flight_announced_ = false;
    std::vector<std::pair<uint64_t, std::string>> late_marks;
    late_marks.swap(in_flight_marks_);
    if (result.ok) {
        for (const auto& [ticket, look] : late_marks) {
            for (const HeldHistory& h : batch.history)
                if (h.ticket == ticket) marks_.emplace_back(h.seq, look);
        }
        result.written.assign(std::make_move_iterator(batch.history.begin()),
                              std::make_move_iterator(batch.history.end()));
        return result;
    }
    // Back ahead of what came meanwhile, as if never taken; a cache row
    // queued meanwhile is the newer one.
    for (HeldHistory& h : batch.history)
        for (const auto& [ticket, look] : late_marks)
            if (h.ticket == ticket) h.look = look;
    history_.insert(history_.begin(), std::make_move_iterator(batch.history.begin()),
                    std::make_move_iterator(batch.history.end()));
    alarms_.insert(alarms_.begin(), std::make_move_iterator(batch.alarms.begin()),
                   std::make_move_iterator(batch.alarms.end()));
    events_.insert(events_.begin(), std::make_move_iterator(batch.events.begin()),
                   std::make_move_iterator(batch.events.end()));
    marks_.insert(marks_.begin(), batch.marks.begin(), batch.marks.end());
    for (auto& [id, c] : batch.cache) cache_.emplace(id, std::move(c));
    // The queue may be over its limit now by what came while the batch
    // was out: the oldest go, as they would have.
    while (history_.size() + alarms_.size() + events_.size() > limit_) {
        if (!history_.empty()) {
            history_.pop_front();
        } else if (!events_.empty()) {
            events_.pop_front();
        } else {
            alarms_.pop_front();
        }
        ++dropped_;
    }
    return result;
}

StoreWriter::Result StoreWriter::Write(std::size_t max_rows) {
    if (empty() || in_flight_) return Result{};
    StoreBatch batch = Take(max_rows);
    Result r = WriteBatch(store_, batch);
    return Finish(std::move(batch), std::move(r));
}

}  // namespace jx3store
