#include "engine/publisher.h"

#include <ctime>

#include "common/log.h"
#include "engine/naming.h"
#include "model/jx3_50m_snapshot.h"
#include "store/store_writer.h"

namespace jx3engine {

Publisher::Publisher(boost::asio::io_context& io, const Stopper& stopper, jx3common::JsonOut& out)
    : io_(io), stopper_(stopper), out_(out) {}

// --- the one state --------------------------------------------------------------

void Publisher::StartStates(const StateConfig& config, const std::vector<UpsInfo>& upses) {
    states_ = std::make_unique<UpsStates>(
        config,
        [this](const UpsInfo& u, const UpsState& s) {
            Notify([&](HostObserver& o) { o.OnState(u, s); });
        },
        [this](const UpsInfo& u, const PowerEvent& ev) { TellPowerEvent(u, ev); });
    states_->SetUpses(upses);
}

void Publisher::Retune(const StateConfig& config) {
    // Every export shows the new low-battery levels and age limit at once.
    if (!states_) return;
    states_->Retune(config, Clock::now());
    ScheduleStale();
}

void Publisher::PortChanged(const UpsInfo& ups, bool open) {
    Notify([&](HostObserver& o) { o.OnPortState(ups, open); });
    if (!states_) return;
    states_->PortState(ups, open, Clock::now());
    ScheduleStale();
}

bool Publisher::ForceShutdown(uint32_t data_id) {
    if (!states_ || !states_->ForceShutdown(data_id, Clock::now())) return false;
    ScheduleStale();  // when FSD may clear
    return true;
}

void Publisher::ClearForcedShutdown(const std::string& ups, const Devices& devices) {
    if (!states_) return;
    bool found = false;
    for (const auto& d : devices.all()) {
        if (!ups.empty() && d->info().name != ups) continue;
        found = true;
        using C = UpsStates::Cleared;
        if (states_->ClearForcedShutdown(d->data_id(), Clock::now()) == C::NotSet)
            JX3_LOG_INFO(d->info().name << ": no forced shutdown to clear");
    }
    if (!found)
        JX3_LOG_WARN("forced shutdown clear asked for " << ups
                                                        << ", which this host does not poll");
    ScheduleStale();
}

const UpsState* Publisher::State(uint32_t data_id) const {
    return states_ ? states_->Find(data_id) : nullptr;
}

// The one place that logs the power events, each once, with the UPS's name.
void Publisher::TellPowerEvent(const UpsInfo& u, PowerEvent ev) {
    ev.at = std::time(nullptr);
    // "jx3-1: communication lost: port failed", "jx3-1: forced shutdown
    // cleared after 60 s on line".
    const char* sep = ev.kind == PowerEventKind::CommLost ? ": " : " ";
    const std::string line = UpsLabel(u.name, u.data_id) + ": " + PowerEventName(ev.kind) +
                             (ev.detail.empty() ? "" : sep + ev.detail);
    if (ev.warning)
        JX3_LOG_WARN(line);
    else
        JX3_LOG_INFO(line);
    Notify([&](HostObserver& o) { o.OnPowerEvent(u, ev); });
}

// One timer for the nearest deadline of all UPSes, armed again only when
// that moment moves.
void Publisher::ScheduleStale() {
    if (!stale_timer_) stale_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
    const std::optional<Clock::time_point> next = states_->Tick(Clock::now());
    if (next == stale_at_) return;
    stale_at_ = next;
    if (!next) {
        stale_timer_->cancel();
        return;
    }
    stale_timer_->expires_at(*next);
    stale_timer_->async_wait([this](const boost::system::error_code& ec) {
        if (ec || stopper_.stopping()) return;
        stale_at_.reset();
        ScheduleStale();
    });
}

// --- the records and the lines -----------------------------------------------------

Unnotified& Publisher::Add(Unnotified u) {
    unnotified_.push_back(std::move(u));
    return unnotified_.back();
}

void Publisher::AnnounceStoredLate(std::vector<jx3store::HeldHistory>& written,
                                   const Devices& devices, const jx3model::LowLevels& low,
                                   std::map<uint64_t, int64_t>* seq_of) {
    for (jx3store::HeldHistory& h : written) {
        if (!h.announced) {
            (*seq_of)[h.ticket] = h.seq;
            continue;
        }
        const Device* d = devices.ByDataId(h.data_id);
        if (d == nullptr) continue;
        PublishedRecord rec;
        rec.seq = h.seq;
        rec.saved_at = std::move(h.saved_at);
        rec.unix_time = static_cast<std::time_t>(h.saved_unix);
        rec.record = std::move(h.record);
        if (jx3model::IsWholeRecord(rec.record))
            rec.snapshot = jx3model::Decode(rec.record.data(), nullptr, low);
        rec.low = low;
        Notify([&](HostObserver& o) { o.OnStoredLate(d->info(), rec); });
    }
}

// The one held before it shown first or dropped, and it shown or held in
// turn, asking the UPS again at once.
void Publisher::PublishPass(const std::map<uint64_t, int64_t>& seq_of, uint64_t settled) {
    std::size_t shown = 0;
    for (Unnotified& u : unnotified_) {
        if (u.ticket > settled) break;
        ++shown;
        const auto seq = seq_of.find(u.ticket);
        if (seq != seq_of.end()) u.record.seq = seq->second;
        Device& d = *u.device;
        if (u.release_held && d.held() != nullptr) Publish(*d.held());
        if (u.release_held || u.drop_held) d.ForgetHeld();
        if (u.hold) {
            d.Hold(std::move(u));
            d.rounds().PollSoon();
            continue;
        }
        Publish(u);
    }
    unnotified_.erase(unnotified_.begin(),
                      unnotified_.begin() + static_cast<std::ptrdiff_t>(shown));
}

void Publisher::Publish(const Unnotified& u) {
    Notify([&](HostObserver& o) { o.OnPublished(u.device->info(), u.record); });
    if (states_) {
        states_->Published(u.device->info(), u.record, u.alarms, Clock::now(), u.wall_now);
        ScheduleStale();
    }
    if (!u.line.empty()) unprinted_.push_back({0, u.line});
}

// No round will look again at a record still held, and its row is
// written; its line is the run's last word on it.
void Publisher::PrintHeldLines(const Devices& devices) {
    for (const auto& d : devices.all())
        if (d->held() != nullptr && !d->held()->line.empty())
            unprinted_.push_back({0, d->held()->line});
    PrintLines();
}

// A reader that stalls costs it lines, not the polling (the rows are
// committed already).
void Publisher::PrintLines(uint64_t settled) {
    std::size_t done = 0;
    bool stalled = false;
    for (const auto& [after, line] : unprinted_) {
        if (after > settled) break;
        ++done;
        if (!stalled && !out_.Write(line)) stalled = true;
    }
    unprinted_.erase(unprinted_.begin(), unprinted_.begin() + static_cast<std::ptrdiff_t>(done));
}

}  // namespace jx3engine
