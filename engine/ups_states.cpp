#include "engine/ups_states.h"

#include <cmath>
#include <cstdio>

#include "model/jx3_50m_snapshot.h"

namespace jx3state {

namespace {

std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

void AddWord(std::string& to, const std::string& word, const char* sep) {
    if (word.empty()) return;
    if (!to.empty()) to += sep;
    to += word;
}

bool SameState(const jx3host::UpsState& a, const jx3host::UpsState& b) {
    return a.fresh == b.fresh && a.stale_why == b.stale_why && a.status == b.status &&
           a.alarm == b.alarm && a.fsd == b.fsd && a.charge_low == b.charge_low &&
           a.interval == b.interval && a.has_record == b.has_record;
}

}  // namespace

std::string RecordStatus(const jx3::Snapshot& snapshot,
                         const std::vector<jx3host::ThresholdAlarm>& alarms) {
    std::string status = snapshot.status;
    bool raised = false;
    for (const jx3host::ThresholdAlarm& a : alarms) raised = raised || a.raised;
    // The UPS's own failure already says ALARM.
    jx3host::UpsState words;
    words.status = status;
    if (raised && !words.HasFlag("ALARM")) AddWord(status, "ALARM", " ");
    return status;
}

UpsStates::UpsStates(double interval, int charge_low, Emit emit)
    : interval_(interval), charge_low_(charge_low), emit_(std::move(emit)) {}

Clock::duration UpsStates::MaxAge() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(3.0 * interval_));
}

UpsStates::Entry& UpsStates::EntryOf(const jx3host::UpsInfo& ups) {
    for (Entry& e : entries_)
        if (e.info.data_id == ups.data_id) return e;
    entries_.push_back(Entry{});
    entries_.back().info = ups;
    entries_.back().state.stale_why = "no record yet";
    entries_.back().state.charge_low = charge_low_;
    entries_.back().state.interval = interval_;
    return entries_.back();
}

void UpsStates::SetUpses(const std::vector<jx3host::UpsInfo>& upses) {
    for (const jx3host::UpsInfo& u : upses) EntryOf(u).info = u;
}

void UpsStates::Published(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec,
                          std::vector<jx3host::ThresholdAlarm> alarms, Clock::time_point now,
                          std::time_t wall_now) {
    if (!jx3::IsWholeRecord(rec.record)) return;
    Entry& e = EntryOf(ups);
    e.info = ups;
    e.state.record = rec;
    e.state.has_record = true;
    // The host decoded the record once; it is decoded again only for
    // another battery.charge.low.
    e.decoded_low.reset();
    if (rec.snapshot && rec.charge_low == charge_low_) {
        e.state.snapshot = *rec.snapshot;
        e.decoded_low = charge_low_;
    }
    e.state.alarms = std::move(alarms);
    e.received_at = now;
    e.current = true;
    if (rec.restored) {
        // A record restored from the cache counts from when it was polled;
        // one of unknown or future time is never current.
        const double age = std::difftime(wall_now, rec.unix_time);
        e.current = rec.unix_time > 0 && age >= 0;
        if (e.current)
            e.received_at = now - std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(age));
    }
    Update(e, now, true);
}

void UpsStates::PortState(const jx3host::UpsInfo& ups, bool open, Clock::time_point now) {
    Entry& e = EntryOf(ups);
    e.port_open = open;
    // What was read before the port failed may no longer hold: only a
    // record polled after it came back is current.
    if (!open) e.current = false;
    Update(e, now, false);
}

void UpsStates::Retune(double interval, int charge_low, Clock::time_point now) {
    interval_ = interval;
    charge_low_ = charge_low;
    for (Entry& e : entries_) Update(e, now, false);
}

bool UpsStates::ForceShutdown(uint32_t data_id, Clock::time_point now) {
    for (Entry& e : entries_) {
        if (e.info.data_id != data_id) continue;
        e.state.fsd = true;
        Update(e, now, false);
        return true;
    }
    return false;
}

std::optional<Clock::time_point> UpsStates::Tick(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (Entry& e : entries_) {
        Update(e, now, false);
        if (!e.state.fresh) continue;
        const Clock::time_point due = e.received_at + MaxAge() + Clock::duration(1);
        if (!next || due < *next) next = due;
    }
    return next;
}

const jx3host::UpsState* UpsStates::Find(uint32_t data_id) const {
    for (const Entry& e : entries_)
        if (e.info.data_id == data_id) return &e.state;
    return nullptr;
}

void UpsStates::Update(Entry& e, Clock::time_point now, bool news) {
    if (e.state.has_record && e.decoded_low != charge_low_) {
        e.state.snapshot = e.state.record.Decode(charge_low_);
        e.decoded_low = charge_low_;
    }
    jx3host::UpsState s = e.state;
    s.charge_low = charge_low_;
    s.interval = interval_;
    if (!s.has_record) {
        s.fresh = false;
        s.stale_why = "no record yet";
    } else if (!e.port_open) {
        s.fresh = false;
        s.stale_why = "port failed";
    } else if (!e.current) {
        s.fresh = false;
        s.stale_why = e.state.record.restored ? "restored record of unknown age" : "port failed";
    } else if (now - e.received_at > MaxAge()) {
        s.fresh = false;
        s.stale_why = "no record for " + Number(3.0 * interval_) + " s";
    } else {
        s.fresh = true;
        s.stale_why.clear();
    }
    s.status.clear();
    s.alarm.clear();
    static const jx3::Snapshot kNoRecord;
    s.status = RecordStatus(s.has_record ? s.snapshot : kNoRecord, s.alarms);
    if (s.has_record) s.alarm = s.snapshot.alarm;
    for (const jx3host::ThresholdAlarm& a : s.alarms) {
        if (!a.raised) continue;
        AddWord(
            s.alarm,
            a.signal + ": " + a.reading + (a.below ? " below " : " above ") + Number(a.threshold),
            "; ");
    }
    if (s.fsd) s.status = s.status.empty() ? "FSD" : "FSD " + s.status;
    if (!news && SameState(s, e.state)) return;
    s.version = ++version_;
    e.state = std::move(s);
    if (emit_) emit_(e.info, e.state);
}

}  // namespace jx3state
