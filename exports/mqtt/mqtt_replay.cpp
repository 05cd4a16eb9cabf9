// The MQTT export's records: what the host handed over, else the outbox
// from the last record sent, out in turns while the token bucket lasts; the
// marks of what the broker acknowledged go back to the host.
#include <unistd.h>

#include <algorithm>

#include "common/log.h"
#include "common/seconds.h"
#include "exports/mqtt/mqtt_exporter.h"
#include "exports/mqtt/mqtt_messages.h"
#include "exports/mqtt/mqtt_topics.h"

namespace jx3mqtt {

using jx3common::Seconds;

void Exporter::TakeHandoff() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    woken_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& c : conns_) {
        const auto it = handoff_.find(c->ups.data_id);
        if (it == handoff_.end()) continue;
        Handoff& h = it->second;
        if (h.overflow || c->state != Conn::State::Up) {
            c->exhausted = false;  // read from the outbox again
            c->fresh.clear();
            h.overflow = false;
        }
        if (c->state == Conn::State::Up)
            for (OutboxRecord& r : h.fresh) c->fresh.push_back(std::move(r));
        h.fresh.clear();
        if (c->fresh.size() > kFreshMax) {
            c->fresh.clear();
            c->exhausted = false;
        }
        for (std::string& r : h.results)
            if (c->state == Conn::State::Up) c->results.push_back(std::move(r));
        h.results.clear();
        if (h.current) c->current = *h.current;
        c->low = h.low;
        if (h.state_seq) {
            c->state_seq = *h.state_seq;
            c->state_payload = std::move(h.state_payload);
            c->state_pending = true;
            h.state_seq.reset();
        }
    }
    if (interval_ != budget_interval_) SetBudget(interval_);
    if (stop_) stop_asked_ = true;
}

// Availability of every connection that is up, then records, one per
// connection in turn while tokens last, so that no UPS's backlog holds
// up the others. The turn goes on from where the last pass left it, so
// that a budget short of one message per UPS is still shared evenly,
// not always spent on the UPSes first in device order.
void Exporter::Pump(Clock::time_point now) {
    PublishControl();
    const double elapsed = std::chrono::duration<double>(now - refilled_).count();
    refilled_ = now;
    tokens_ = std::min(budget_.burst, tokens_ + elapsed * budget_.rate);
    const std::size_t n = conns_.size();
    // Connections looked at since one last got a message: a whole turn
    // of them without one means none has anything to send.
    std::size_t idle = 0;
    while (tokens_ >= 1.0 && idle < n) {
        Conn& c = *conns_[turn_ % n];
        turn_ = (turn_ + 1) % n;
        ++idle;
        if (c.state != Conn::State::Up ||
            c.flights.size() >= static_cast<std::size_t>(config_.inflight) || !FillAhead(c))
            continue;
        OutboxRecord row = std::move(c.ahead.front());
        c.ahead.pop_front();
        c.sent = row.seq;
        idle = 0;
        SendRecord(c, row);
    }
}

// Whether the connection has a row to send next, from what was handed
// over once the outbox was read to its end, else from the outbox.
bool Exporter::FillAhead(Conn& c) {
    if (!c.ahead.empty()) return true;
    if (c.exhausted) {
        // Handed over, possibly also read already.
        DropSent(c);
        if (c.fresh.empty()) return false;
        c.ahead.push_back(std::move(c.fresh.front()));
        c.fresh.pop_front();
        return true;
    }
    try {
        c.ahead = outbox_.After(c.ups.data_id, c.sent, config_.inflight);
    } catch (const std::exception& e) {
        LogDb(std::string("cannot read the outbox: ") + e.what());
        return false;
    }
    last_db_error_.clear();  // said again should it fail again
    c.exhausted = c.ahead.size() < static_cast<std::size_t>(config_.inflight);
    return !c.ahead.empty();
}

// Publishes the row taken off the connection's rows ahead, for a token.
void Exporter::SendRecord(Conn& c, const OutboxRecord& row) {
    if (!jx3model::IsWholeRecord(row.record)) {
        // Not a record of this UPS type: nothing to send, and it must
        // not hold up the mark.
        c.flights.push_back({-1, row.seq, true});
        Advance(c);
        return;
    }
    // Only the newest record is the state; those before it are held
    // ones, each with its own seq and time. A row with more known after
    // it is held too (rows the database took late come in a run).
    bool more = !c.ahead.empty() || !c.exhausted;
    for (const OutboxRecord& f : c.fresh) more = more || f.seq > row.seq;
    const bool newest = row.seq >= c.state_seq && !more;
    const bool stated = row.seq == c.state_seq && !c.state_payload.empty();
    if (stated) c.state_pending = false;
    const std::string payload = stated ? c.state_payload
                                       : RecordMessage(c.ups.data_id, row.seq, row.record.data(),
                                                       c.low, row.annex ? &*row.annex : nullptr);
    int mid = 0;
    Publish(c, newest ? c.state_topic : c.record_topic, payload,
            RowOf(newest ? Topic::State : Topic::Record).retained, &mid);
    if (newest) c.state_sent = payload;
    c.flights.push_back({mid, row.seq, false});
    tokens_ -= 1.0;
}

void Exporter::DropSent(Conn& c) {
    while (!c.fresh.empty() && c.fresh.front().seq <= c.sent) c.fresh.pop_front();
}

// Records of the connection waiting to be sent.
bool Exporter::HasWork(Conn& c) {
    DropSent(c);
    return !c.ahead.empty() || !c.exhausted || !c.fresh.empty();
}

void Exporter::LogDb(const std::string& text) {
    if (text == last_db_error_) return;
    last_db_error_ = text;
    JX3_LOG_ERROR("mqtt: " << text << "; trying again");
}

// The marks go to the writer's thread; the last ones are written
// before the export's thread ends (MarkWriter::Stop).
void Exporter::SaveMarks(Clock::time_point now, bool force) {
    if (!marks_dirty_ || (!force && now < next_mark_save_)) return;
    outbox_.PostMarks(marks_);
    marks_dirty_ = false;
    next_mark_save_ = now + Seconds(kMarkInterval);
}

bool Exporter::WantsTokens() const {
    for (const auto& c : conns_)
        if (c->state == Conn::State::Up &&
            c->flights.size() < static_cast<std::size_t>(config_.inflight) && HasWork(*c))
            return true;
    return false;
}

}  // namespace jx3mqtt
