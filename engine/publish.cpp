// What each pass of the loop hands on: the records to the exports (with
// their rows, once committed), the UPSes' states, and the lines to standard
// output, in the order they came.
#include <map>

#include "common/log.h"
#include "engine/bench_device.h"
#include "engine/bench_host.h"
#include "model/jx3_50m_snapshot.h"
#include "store/store_writer.h"

namespace jx3host {

// Writes what the plug-in's calls queued since the last time, then
// publishes the records and prints their lines, in the order they came.
// A write that fails stops nothing: the rows stay held (StoreWriter) and
// the records go to the exports without a row (seq 0); once written they
// are handed over again (OnStoredLate).
void BenchHost::FlushLines() {
    std::vector<HeldHistory> written;
    bool attempted = false;
    WriteHeld(&written, &attempted);
    std::map<uint64_t, int64_t> seq_of;
    AnnounceStoredLate(written, &seq_of);
    PublishPass(seq_of);
    // Every row still held has been published without its row.
    writer_->AnnounceAll();
    if (attempted && store_state_.failing && writer_->empty()) StoreRecovered();
    if (attempted || store_state_.failing) ReportStoreState();
    if (!writer_->empty()) ScheduleStoreRetry();
    Notify([](HostObserver& o) { o.OnLoopPass(); });
    PrintLines();
}

// The rows written late (their records were published without them) go to
// the exports again; the others' seqs are kept for this pass's records.
void BenchHost::AnnounceStoredLate(std::vector<HeldHistory>& written,
                                   std::map<uint64_t, int64_t>* seq_of) {
    for (HeldHistory& h : written) {
        if (!h.announced) {
            (*seq_of)[h.ticket] = h.seq;
            continue;
        }
        const Device* d = nullptr;
        for (const auto& dev : devices_)
            if (dev->data_id == h.data_id) d = dev.get();
        if (d == nullptr) continue;
        PublishedRecord rec;
        rec.seq = h.seq;
        rec.saved_at = std::move(h.saved_at);
        rec.unix_time = static_cast<std::time_t>(h.saved_unix);
        rec.record = std::move(h.record);
        if (jx3::IsWholeRecord(rec.record))
            rec.snapshot = jx3::Decode(rec.record.data(), nullptr, config_.low);
        rec.low = config_.low;
        Notify([&](HostObserver& o) { o.OnStoredLate(d->info, rec); });
    }
}

// Each record as its second look decided (SecondLook): the one held
// before it shown first or dropped, and it shown or held in turn, asking
// the UPS again at once.
void BenchHost::PublishPass(const std::map<uint64_t, int64_t>& seq_of) {
    for (Unnotified& u : unnotified_) {
        const auto seq = seq_of.find(u.ticket);
        if (seq != seq_of.end()) u.record.seq = seq->second;
        Device& d = *u.device;
        if (u.release_held && d.held) Publish(*d.held);
        if (u.release_held || u.drop_held) d.held.reset();
        if (u.hold) {
            d.held = std::make_unique<Unnotified>(std::move(u));
            d.rounds.PollSoon();
            continue;
        }
        Publish(u);
    }
    unnotified_.clear();
}

void BenchHost::Publish(const Unnotified& u) {
    Notify([&](HostObserver& o) { o.OnPublished(u.device->info, u.record); });
    StateOfRecord(*u.device, u.record, u.alarms, u.wall_now);
    if (!u.line.empty()) unprinted_.push_back(u.line);
}

// The host stops: no round will look again at a record still held, and
// its row is written; its line is the run's last word on it.
void BenchHost::PrintHeldLines() {
    for (const auto& d : devices_)
        if (d->held && !d->held->line.empty()) unprinted_.push_back(d->held->line);
    PrintLines();
}

// Queued, never waited for: a reader that stalls costs it lines, not the
// polling (the rows are committed already).
void BenchHost::PrintLines() {
    for (const std::string& line : unprinted_)
        if (!out_.Write(line)) break;
    unprinted_.clear();
}

void BenchHost::StateOfRecord(const Device& d, const PublishedRecord& rec,
                              const std::vector<ThresholdAlarm>& alarms, std::time_t wall_now) {
    if (!states_) return;
    states_->Published(d.info, rec, alarms, Clock::now(), wall_now);
    ScheduleStale();
}

void BenchHost::ScheduleStale() {
    if (!stale_timer_) stale_timer_ = std::make_unique<boost::asio::steady_timer>(io_);
    const std::optional<Clock::time_point> next = states_->Tick(Clock::now());
    if (!next) {
        stale_timer_->cancel();
        return;
    }
    stale_timer_->expires_at(*next);
    stale_timer_->async_wait([this](const boost::system::error_code& ec) {
        if (!ec && !stopping_) ScheduleStale();
    });
}

}  // namespace jx3host
