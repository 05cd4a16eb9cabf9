// The services the plug-in calls (HostSink): its commands go to the port's
// rounds, its published record to the cache, the history and the lines.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <ctime>
#include <optional>

#include "common/log.h"
#include "common/time_text.h"
#include "driver/jx3_50m_data.h"
#include "engine/bench_device.h"
#include "engine/bench_host.h"
#include "engine/record_time.h"
#include "model/jx3_50m_snapshot.h"
#include "model/record_json.h"
#include "store/store_writer.h"

namespace jx3host {

// --- the round logic's client -----------------------------------------------

RoundTiming BenchHost::Device::Timing() const {
    RoundTiming t;
    t.interval = host.config_.interval;
    t.round_timeout = host.config_.round_timeout;
    t.answer_quiet = host.config_.answer_quiet;
    return t;
}

bool BenchHost::Device::BeginRound() {
    record_time.reset();
    return host.PluginCall(*this, "starting a round", [&] { dev->RefreshStatus(); });
}

FeedResult BenchHost::Device::Feed(unsigned char* bytes, std::size_t n) {
    FeedResult r;
    const int32_t held = dev->recv_len_;
    r.overflow = held < 0 ||
                 static_cast<uint64_t>(held) + n > static_cast<uint64_t>(ZRNSPDevice::kRecvBufSize);
    round_published = false;
    if (!host.PluginCall(*this, "reading an answer",
                         [&] { r.more = dev->process(bytes, static_cast<unsigned int>(n)); })) {
        r.ok = false;
        return r;
    }
    host.TakePending(*this);  // a record published without a history row
    r.published = round_published;
    return r;
}

void BenchHost::Device::RoundStarted() {
    host.Notify([&](HostObserver& o) { o.OnRoundStarted(info); });
}

void BenchHost::Device::RoundEnded(RoundEnd how) {
    host.Notify([&](HostObserver& o) { o.OnRoundEnded(info, how); });
}

// --- the services -------------------------------------------------------------

int BenchHost::InitSetting(ZRNVDevice& dev, const Json::Value& setting) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    TakeSignals(*d, setting);
    return 0;
}

void BenchHost::OnRefreshStatus(ZRNSPDevice&) {}

int BenchHost::SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) {
    Device* d = Find(dev);
    if (d == nullptr || !d->rounds.Send(data, len)) return -1;
    return static_cast<int>(len);
}

std::time_t BenchHost::RecordTime(Device& d) {
    if (!d.record_time) d.record_time = std::time(nullptr);
    return *d.record_time;
}

// A record's rows and lines keep the moment of its stamp: one reading of
// the clock for the stamp, the cache row, the history row and the alarms.
void BenchHost::TakeRecordTime(Device& d, const unsigned char* data, unsigned int len) {
    const std::time_t now = std::time(nullptr);
    d.record_time = now;
    if (!jx3::IsWholeRecord(len)) return;
    const std::optional<std::time_t> stamp =
        StampSeconds(data + offsetof(JX3_50M_Data_t, time_stamp), now);
    if (stamp) d.record_time = *stamp;
}

int BenchHost::SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
                      bool) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    if (d->restoring) {
        d->annex = d->restored_annex;
    } else {
        d->annex = RoundAnnex(*d);
        TakeRecordTime(*d, data, len);
        // The rows of one pass of the loop are written in one transaction
        // (FlushLines): one sync of the log for every round ending in it.
        const std::time_t at = RecordTime(*d);
        writer_->SetCache(d->data_id, data_type, LocalTimeTextOf(at), at, data, len,
                          jx3::AnnexText(*d->annex));
    }
    d->pending.assign(data, data + len);
    // A restored record is the cached one, saved time and all; its cache
    // row already holds it.
    if (d->restoring && jx3::IsWholeRecord(len) && d->restored_record.size() == len) {
        constexpr std::size_t at = offsetof(JX3_50M_Data_t, time_stamp);
        std::copy(d->restored_record.begin() + at, d->restored_record.end(),
                  d->pending.begin() + at);
    }
    d->pending_type = data_type;
    d->have_pending = true;
    d->snapshot.reset();
    // The checks that follow in the round see this record's readings; the
    // exports get the same decoding with the record.
    if (jx3::IsWholeRecord(len)) {
        d->snapshot = jx3::Decode(d->pending.data(), d->annex ? &*d->annex : nullptr, config_.low);
        SetCheckedValues(*d, data, len, *d->snapshot);
    }
    return 0;
}

int BenchHost::SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) {
    Device* d = Find(dev);
    if (d == nullptr) return -1;
    PublishedRecord published;
    uint64_t ticket = 0;
    const std::time_t now = RecordTime(*d);
    if (d->restoring) {
        // The record's history row was written when it was polled; this is
        // not a new reading.
        published.saved_at = d->restored_saved_at;
        published.unix_time = LocalSecondsOf(d->restored_saved_at).value_or(0);
        published.restored = true;
        published.annex = d->restored_annex;
        if (d->have_pending) {
            published.record = d->pending;
        } else {
            published.record.assign(data, data + len);
        }
    } else {
        published.unix_time = now;
        published.saved_at = LocalTimeTextOf(published.unix_time);
        published.annex = d->annex;
        ticket = writer_->AddHistory(d->data_id, published.saved_at,
                                     static_cast<int64_t>(published.unix_time), data, len,
                                     d->annex ? jx3::AnnexText(*d->annex) : "");
        published.record.assign(data, data + len);
    }
    // Decoded once, in SendSP; a record that came without it is decoded here.
    if (d->snapshot && published.record == d->pending) {
        published.snapshot = std::move(d->snapshot);
    } else if (jx3::IsWholeRecord(published.record)) {
        published.snapshot = jx3::Decode(
            published.record.data(), published.annex ? &*published.annex : nullptr, config_.low);
    }
    published.low = config_.low;
    d->snapshot.reset();
    d->record_time.reset();
    unnotified_.push_back({d, std::move(published), ticket, now});
    // Printed once its history row is committed (FlushLines): while the
    // database works, a line on standard output always has its row,
    // whenever the host is killed.
    TakePending(*d);
    return 0;
}

jx3::Annex BenchHost::RoundAnnex(Device& d) {
    std::vector<jx3::TooLarge> large;
    const std::array<std::string, 3>& answers = d.rounds.answers();
    jx3::Annex annex = jx3::AnnexOf(answers[0], answers[1], answers[2], &large);
    for (const jx3::TooLarge& t : large) {
        const uint64_t bit = uint64_t{1} << t.field;
        if ((d.large_logged & bit) != 0) continue;
        d.large_logged |= bit;
        const jx3::ReadingRow* r = jx3::ReadingByMember(jx3::kFields[t.field].name);
        JX3_LOG_WARN(d.name << ": the UPS sent \"" << Printable(t.text) << "\" for "
                            << (r != nullptr ? r->name : jx3::kFields[t.field].name)
                            << ", too large for its field; shown as absent");
    }
    return annex;
}

// The line of the record the plug-in published, and (for a round's record)
// the count that may end the host's run.
void BenchHost::TakePending(Device& d) {
    if (!d.have_pending) return;
    d.have_pending = false;
    if (!QueueLine(d) || d.restoring) return;
    CountRecord(d);
}

bool BenchHost::QueueLine(Device& d) {
    if (!jx3::IsWholeRecord(d.pending)) {
        JX3_LOG_WARN(d.name << ": published " << d.pending.size() << " bytes of type "
                            << d.pending_type << ", not a record this host decodes; not printed");
        return false;
    }
    RecordLineInfo info;
    info.restored = d.restoring;
    info.low = config_.low;
    if (d.annex) info.annex = &*d.annex;
    unprinted_.push_back(RecordLine(d.pending_type, d.data_id, d.pending.data(), info));
    return true;
}

void BenchHost::CountRecord(Device& d) {
    d.round_published = true;
    ++d.published;
    if (config_.rounds == 0) return;
    for (const auto& other : devices_)
        if (other->published < config_.rounds) return;
    Stop(status_);
}

}  // namespace jx3host
