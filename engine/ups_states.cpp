#include "engine/ups_states.h"

#include <cmath>
#include <cstdio>

#include "model/jx3_50m_snapshot.h"
#include "model/record_json.h"

namespace jx3engine {

namespace {

// Six significant digits, trailing zeros dropped: 30.0 gives 30, and a float's 221.300003 gives
// 221.3.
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

}  // namespace

std::string RecordStatus(const jx3model::Snapshot& snapshot,
                         const std::vector<ThresholdAlarm>& alarms) {
    std::string status = snapshot.status;
    bool raised = false;
    for (const ThresholdAlarm& a : alarms) raised = raised || a.raised;
    // The UPS's own failure already says ALARM.
    UpsState words;
    words.status = status;
    if (raised && !words.HasFlag("ALARM")) AddWord(status, "ALARM", " ");
    return status;
}

UpsStates::UpsStates(const StateConfig& config, Emit emit, EmitEvent event)
    : config_(config), emit_(std::move(emit)), event_(std::move(event)) {}

Clock::duration UpsStates::MaxAge() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(3.0 * config_.interval));
}

Clock::duration UpsStates::ClearAfter() const {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(config_.fsd_clear_after));
}

UpsStates::Entry& UpsStates::EntryOf(const UpsInfo& ups) {
    for (Entry& e : entries_)
        if (e.info.data_id == ups.data_id) return e;
    entries_.push_back(Entry{});
    entries_.back().info = ups;
    entries_.back().state.stale_why = "no record yet";
    entries_.back().state.low = config_.low;
    entries_.back().state.interval = config_.interval;
    return entries_.back();
}

void UpsStates::SetUpses(const std::vector<UpsInfo>& upses) {
    for (const UpsInfo& u : upses) EntryOf(u).info = u;
}

void UpsStates::Published(const UpsInfo& ups, const PublishedRecord& rec,
                          std::vector<ThresholdAlarm> alarms, Clock::time_point now,
                          std::time_t wall_now) {
    if (!jx3model::IsWholeRecord(rec.record)) return;
    Entry& e = EntryOf(ups);
    e.info = ups;
    e.state.record = rec;
    e.state.has_record = true;
    // The host decoded the record once; it is decoded again only for
    // other low-battery levels.
    e.decoded_low.reset();
    if (rec.snapshot && rec.low == config_.low) {
        e.state.snapshot = *rec.snapshot;
        e.decoded_low = config_.low;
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

void UpsStates::PortState(const UpsInfo& ups, bool open, Clock::time_point now) {
    Entry& e = EntryOf(ups);
    e.port_open = open;
    // What was read before the port failed may no longer hold: only a
    // record polled after it came back is current.
    if (!open) e.current = false;
    Update(e, now, false);
}

void UpsStates::Retune(const StateConfig& config, Clock::time_point now) {
    config_ = config;
    for (Entry& e : entries_) Update(e, now, false);
}

bool UpsStates::ForceShutdown(uint32_t data_id, Clock::time_point now) {
    for (Entry& e : entries_) {
        if (e.info.data_id != data_id) continue;
        // Set anew, the time on line counts from now.
        if (!e.state.fsd) e.on_line_since.reset();
        e.state.fsd = true;
        Update(e, now, false);
        return true;
    }
    return false;
}

UpsStates::Cleared UpsStates::ClearForcedShutdown(uint32_t data_id, Clock::time_point now) {
    for (Entry& e : entries_) {
        if (e.info.data_id != data_id) continue;
        if (!e.state.fsd) return Cleared::NotSet;
        e.state.fsd = false;
        e.on_line_since.reset();
        e.fsd_cleared_why = "by the administrator";
        Update(e, now, false);
        return Cleared::Cleared;
    }
    return Cleared::NotPolled;
}

std::optional<Clock::time_point> UpsStates::Tick(Clock::time_point now) {
    while (!due_.empty() && due_.begin()->first <= now) {
        const std::size_t index = due_.begin()->second;
        Update(entries_[index], now, false);
    }
    return NextDue();
}

std::optional<Clock::time_point> UpsStates::NextDue() const {
    if (due_.empty()) return std::nullopt;
    return due_.begin()->first;
}

void UpsStates::Refile(std::size_t index, Clock::time_point now) {
    Entry& e = entries_[index];
    std::optional<Clock::time_point> due;
    const auto sooner = [&due](Clock::time_point at) {
        if (!due || at < *due) due = at;
    };
    if (e.state.fsd && e.on_line_since) sooner(*e.on_line_since + ClearAfter());
    if (e.state.fresh) sooner(e.received_at + MaxAge() + Clock::duration(1));
    // A deadline already past (a clock that jumped, a tick run late) is
    // met by the next tick, never by this one again.
    if (due && *due <= now) due = now + Clock::duration(1);
    if (due == e.due) return;
    if (e.due) due_.erase({*e.due, index});
    e.due = due;
    if (due) due_.insert({*due, index});
}

const UpsState* UpsStates::Find(uint32_t data_id) const {
    for (const Entry& e : entries_)
        if (e.info.data_id == data_id) return &e.state;
    return nullptr;
}

void UpsStates::Update(Entry& e, Clock::time_point now, bool news) {
    ++updates_;
    if (e.state.has_record && e.decoded_low != config_.low) {
        e.state.snapshot = e.state.record.Decode(config_.low);
        e.decoded_low = config_.low;
    }
    // The state's own fields, apart from the record it keeps (not copied).
    const UpsState& was = e.state;
    bool fresh = false;
    std::string stale_why;
    if (!was.has_record) {
        stale_why = "no record yet";
    } else if (!e.port_open) {
        stale_why = "port failed";
    } else if (!e.current) {
        stale_why = was.record.restored ? "restored record of unknown age" : "port failed";
    } else if (now - e.received_at > MaxAge()) {
        stale_why = "no record for " + Number(3.0 * config_.interval) + " s";
    } else {
        fresh = true;
    }
    static const jx3model::Snapshot kNoRecord;
    std::string status = RecordStatus(was.has_record ? was.snapshot : kNoRecord, was.alarms);
    std::string alarm;
    if (was.has_record) alarm = was.snapshot.alarm;
    for (const ThresholdAlarm& a : was.alarms) {
        if (!a.raised) continue;
        const jx3model::ReadingValue* v =
            was.has_record ? was.snapshot.Present(a.reading) : nullptr;
        AddWord(alarm,
                jx3model::AlarmText(a.signal, a.reading,
                                    v != nullptr ? std::optional<double>(v->value) : std::nullopt,
                                    a.below, a.threshold),
                "; ");
    }
    bool fsd = was.fsd;
    HoldOrClearFsd(e, fresh, fsd, now);
    if (fsd) status = status.empty() ? "FSD" : "FSD " + status;
    const std::size_t index = static_cast<std::size_t>(&e - entries_.data());
    const bool same = fresh == was.fresh && stale_why == was.stale_why && status == was.status &&
                      alarm == was.alarm && fsd == was.fsd && config_.low == was.low &&
                      config_.interval == was.interval;
    if (!news && same) {
        Refile(index, now);
        return;
    }
    UpsState& s = e.state;
    s.fresh = fresh;
    s.stale_why = std::move(stale_why);
    s.status = std::move(status);
    s.alarm = std::move(alarm);
    s.fsd = fsd;
    s.low = config_.low;
    s.interval = config_.interval;
    s.version = ++version_;
    Refile(index, now);
    if (emit_) emit_(e.info, e.state);
    TellEvents(e, e.state);
}

// FSD is what makes every secondary shut down: it holds while the UPS is
// on battery and while nothing fresh says otherwise, and clears only once
// the line has been back long enough that the site may come up again.
void UpsStates::HoldOrClearFsd(Entry& e, bool fresh, bool& fsd, Clock::time_point now) {
    if (!fsd) return;
    const bool on_line = fresh && e.state.snapshot.source == jx3model::PowerSource::Line;
    if (!on_line) {
        e.on_line_since.reset();
        return;
    }
    if (!e.on_line_since) e.on_line_since = now;
    if (now - *e.on_line_since < ClearAfter()) return;
    fsd = false;
    e.on_line_since.reset();
    e.fsd_cleared_why = "after " + Number(config_.fsd_clear_after) + " s on line";
}

// Each change of what the site watches, once: a setting or an alarm that
// makes a new state tells nothing, and neither does a record that repeats
// the power the last fresh one showed.
void UpsStates::TellEvents(Entry& e, const UpsState& s) {
    std::vector<PowerEvent> out;
    const auto tell = [&out](PowerEventKind kind, bool warning, std::string detail) {
        PowerEvent ev;
        ev.kind = kind;
        ev.warning = warning;
        ev.detail = std::move(detail);
        out.push_back(std::move(ev));
    };
    using K = PowerEventKind;
    Told& t = e.told;
    if (t.fresh && !s.fresh) tell(K::CommLost, true, s.stale_why);
    if (!t.fresh && s.fresh && t.ever_fresh) tell(K::CommBack, false, "");
    t.fresh = s.fresh;
    t.ever_fresh = t.ever_fresh || s.fresh;
    // The power is what the last fresh record said: a stale one says
    // nothing new.
    if (s.fresh && s.snapshot.source != jx3model::PowerSource::Unknown) {
        const bool ob = s.snapshot.source == jx3model::PowerSource::Battery;
        const bool lb = ob && s.HasFlag("LB");
        if (ob && (!t.power_known || !t.on_battery)) tell(K::OnBattery, true, "");
        if (!ob && t.power_known && t.on_battery) tell(K::BackOnLine, false, "");
        if (lb && !(t.power_known && t.low)) tell(K::LowBattery, true, "");
        t.power_known = true;
        t.on_battery = ob;
        // Told once an outage: a charge that wavers about its level is no
        // new event until the line is back.
        t.low = lb || (ob && t.low);
    }
    if (s.fsd && !t.fsd) tell(K::FsdSet, true, "by a primary client");
    if (!s.fsd && t.fsd) tell(K::FsdCleared, false, e.fsd_cleared_why);
    t.fsd = s.fsd;
    if (!event_) return;
    for (const PowerEvent& ev : out) event_(e.info, ev);
}

}  // namespace jx3engine
