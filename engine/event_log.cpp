#include "engine/event_log.h"

#include <utility>

#include "common/time_text.h"
#include "engine/store_link.h"
#include "store/events.h"
#include "store/store.h"
#include "store/store_writer.h"

namespace jx3engine {

std::string CommandAsked(const CommandRequest& r) {
    return r.command + (r.value.empty() ? "" : " " + r.value) + " by " +
           (r.who.empty() ? "(no user)" : r.who) + " at " + r.where;
}

void EventLog::Add(const UpsInfo& ups, std::time_t at, std::string kind, std::string detail) {
    // A host without its database yet has nowhere to keep them.
    if (!store_.open()) return;
    jx3store::EventRow e;
    e.data_id = ups.data_id;
    e.ups = ups.name;
    e.at_unix = static_cast<int64_t>(at);
    e.at = jx3common::LocalTimeTextOf(at);
    e.kind = std::move(kind);
    e.detail = std::move(detail);
    store_.writer().AddEvent(std::move(e));
}

void EventLog::OnPortState(const UpsInfo& u, bool open) {
    const auto was = port_open_.find(u.data_id);
    if (was != port_open_.end() && was->second == open) return;
    port_open_[u.data_id] = open;
    if (!open) {
        port_lost_[u.data_id] = true;
        Add(u, std::time(nullptr), "port lost", u.port);
    } else if (port_lost_[u.data_id]) {
        Add(u, std::time(nullptr), "port back", u.port);
    }
}

std::string EventLog::LastPowerKind(uint32_t data_id) {
    if (!store_.open()) return "";
    try {
        return store_.Read([&](jx3store::Store& s) -> std::string {
            jx3common::Statement st(s.db(),
                                    "SELECT kind FROM events WHERE data_id = ?1 AND kind IN"
                                    " ('on battery', 'back on line', 'low battery')"
                                    " ORDER BY at_unix DESC, seq DESC LIMIT 1");
            st.Bind(1, static_cast<int64_t>(data_id));
            return st.Step() ? st.ColumnText(0) : "";
        });
    } catch (const std::exception& e) {
        // Read as none: at worst a row the list already has comes again.
        StoreLink::ReadFailed(e);
        return "";
    }
}

void EventLog::OnState(const UpsInfo& u, const UpsState& s) {
    Start& start = start_[u.data_id];
    if (start.settled) {
        // The events of the state before have all come by now.
        start.skip_on_battery = false;
        start.skip_low_battery = false;
        return;
    }
    if (!s.fresh || s.snapshot.source == jx3model::PowerSource::Unknown) return;
    start.settled = true;
    const std::string last = LastPowerKind(u.data_id);
    const bool was_on_battery = last == "on battery" || last == "low battery";
    const bool on_battery = s.snapshot.source == jx3model::PowerSource::Battery;
    if (was_on_battery && !on_battery) Add(u, std::time(nullptr), "back on line", "");
    start.skip_on_battery = was_on_battery && on_battery;
    start.skip_low_battery = last == "low battery" && on_battery && s.HasFlag("LB");
}

void EventLog::OnPowerEvent(const UpsInfo& u, const PowerEvent& ev) {
    // The state's events of the state just seen (they come right after it).
    Start& start = start_[u.data_id];
    const bool skip = (ev.kind == PowerEventKind::OnBattery && start.skip_on_battery) ||
                      (ev.kind == PowerEventKind::LowBattery && start.skip_low_battery);
    if (ev.kind == PowerEventKind::OnBattery) start.skip_on_battery = false;
    if (ev.kind == PowerEventKind::LowBattery) start.skip_low_battery = false;
    if (skip) return;
    Add(u, ev.at, PowerEventName(ev.kind), ev.detail);
}

// Which command, who asked from where, and what the UPS said.
void EventLog::OnCommandEvent(const UpsInfo& u, const CommandEvent& ev) {
    std::string detail = CommandAsked(ev.request);
    if (!ev.detail.empty()) detail += ": " + ev.detail;
    Add(u, ev.at, std::string("command ") + CommandOutcomeName(ev.outcome), std::move(detail));
}

void EventLog::OnSelfTest(const UpsInfo& u, const SelfTestStatus& status) {
    const std::pair<SelfTestResult, std::time_t> now{status.result, status.started};
    const auto seen = test_seen_.find(u.data_id);
    if (seen == test_seen_.end()) {
        test_seen_.emplace(u.data_id, now);
        return;
    }
    if (seen->second == now) return;
    seen->second = now;
    if (status.result == SelfTestResult::NoTest || status.result == SelfTestResult::InProgress)
        return;
    std::string detail = SelfTestResultText(status.result);
    if (!status.detail.empty()) detail += ": " + status.detail;
    Add(u, status.ended != 0 ? status.ended : std::time(nullptr), "self-test", std::move(detail));
}

void EventLog::Alarm(const UpsInfo& u, const jx3model::AlarmRow& row, std::time_t at) {
    Add(u, at, jx3store::AlarmEventKind(row), jx3store::AlarmEventDetail(row));
}

void EventLog::CommandQueued(const UpsInfo& u, uint64_t id, const CommandRequest& request) {
    Add(u, std::time(nullptr), "command queued",
        CommandAsked(request) + ": number " + std::to_string(id));
}

void EventLog::CommandRefused(const UpsInfo& u, const CommandRequest& request,
                              const std::string& why) {
    const Clock::time_point now = now_();
    Refusals& r = refusals_[u.data_id];
    if (r.written == 0 || now - r.since >= std::chrono::minutes(1)) {
        r.since = now;
        r.written = 0;
    }
    if (r.written >= kRefusalsPerMinute) {
        ++r.left_out;
        return;
    }
    ++r.written;
    std::string detail = CommandAsked(request) + ": " + why;
    if (r.left_out > 0) {
        detail += " (" + std::to_string(r.left_out) + " refused before it not listed)";
        r.left_out = 0;
    }
    Add(u, std::time(nullptr), "command refused", std::move(detail));
}

}  // namespace jx3engine
