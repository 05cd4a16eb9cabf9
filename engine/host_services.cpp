// The services the plug-in calls (HostSink): its commands go to the port's
// rounds, its published record to the cache, the history and the lines.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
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
    gathered = 0;
    provisional = false;
    for (std::string& t : taken) t.clear();
    return host.PluginCall(*this, "starting a round", [&] { dev->RefreshStatus(); });
}

// The answer's bytes are gathered by the rounds (answers()); at its end the
// host checks its form (FormBook) before the plug-in reads it, and hands
// the plug-in the answer from its "(" on, all at once.
FeedResult BenchHost::Device::Feed(unsigned char* bytes, std::size_t n) {
    FeedResult r;
    if (std::memchr(bytes, '\r', n) == nullptr) {
        gathered += n;
        return r;
    }
    const std::size_t held = gathered;
    gathered = 0;
    if (held + 1 > static_cast<std::size_t>(ZRNSPDevice::kRecvBufSize)) {
        r.more = false;
        r.overflow = true;
        return r;
    }
    const std::size_t k = rounds.answer_index();
    auto command = [&] { return Printable(rounds.last_command()); };
    std::string answer;
    if (k < taken.size()) {
        const std::string& bytes_in = rounds.answers()[k];
        const auto kind = static_cast<jx3::Answer>(k);
        const jx3forms::FormBook::Verdict v = forms.Check(kind, bytes_in);
        switch (v.kind) {
            case jx3forms::FormBook::Kind::Refused: {
                r.more = false;
                r.again = true;
                r.refused_kind = std::string("answers to \"") + command() +
                                 "\" of another form than the UPS sends";
                r.refused_text = name + ": round " + std::to_string(rounds.round_no()) +
                                 ": the answer \"" + Printable(bytes_in) + "\" to \"" + command() +
                                 "\" was refused: " + v.why + "; no record this round";
                return r;
            }
            case jx3forms::FormBook::Kind::Learning:
                provisional = true;
                break;
            case jx3forms::FormBook::Kind::Adopted:
                JX3_LOG_NOTICE(name << ": the answers to \"" << command()
                                    << "\" came in a new form " << jx3forms::FormBook::kAdoptAfter
                                    << " times in a row, taken from now on: " << v.why);
                break;
            case jx3forms::FormBook::Kind::Taken:
                break;
        }
        answer = "(" + bytes_in.substr(v.start);
        taken[k] = answer;
    }
    answer += '\r';
    round_published = false;
    if (!host.PluginCall(*this, "reading an answer", [&] {
            r.more = dev->process(reinterpret_cast<unsigned char*>(answer.data()),
                                  static_cast<unsigned int>(answer.size()));
        })) {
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
    Unnotified u;
    u.device = d;
    u.record = std::move(published);
    u.ticket = ticket;
    u.wall_now = now;
    u.alarms = AlarmsOf(*d);
    if (!d->restoring && d->provisional) {
        u.provisional = true;
        u.answers = d->taken;
    }
    SecondLook(*d, u);
    if (!d->restoring)
        u.ticket = writer_->AddHistory(
            d->data_id, u.record.saved_at, static_cast<int64_t>(u.record.unix_time), data, len,
            d->annex ? jx3::AnnexText(*d->annex) : "", u.hold ? "held" : "");
    if (u.hold) d->held_ticket = u.ticket;
    unnotified_.push_back(std::move(u));
    // Printed once its history row is committed and the record is shown
    // (FlushLines): while the database works, a line on standard output
    // always has its row, whenever the host is killed.
    TakePending(*d, &unnotified_.back());
    return 0;
}

// Whether the record shows the exports what the UPS says, or waits for the
// next round: a line without parity or checksum can turn one bit of an
// answer into another status ("0" and "1" differ in one bit), so a change
// of ups.status is shown only once two rounds in a row say it, and so is a
// record of answers whose form is not known yet. The held record's row is
// written at once, marked; the next round confirms it (both are shown, in
// order) or contradicts it (it is never shown; its row says so).
void BenchHost::SecondLook(Device& d, Unnotified& u) {
    if (!u.record.snapshot) return;
    const std::string status = jx3state::RecordStatus(*u.record.snapshot, u.alarms);
    if (d.restoring) {
        d.shown_status = status;
        return;
    }
    if (d.held_status) {
        bool forms_agree = !d.provisional;
        if (forms_agree && d.held && d.held->provisional)
            for (std::size_t k = 0; k < d.held->answers.size(); ++k)
                forms_agree = forms_agree &&
                              d.forms.Conforms(static_cast<jx3::Answer>(k), d.held->answers[k]);
        if (forms_agree && status == *d.held_status) {
            u.release_held = true;
            writer_->MarkHistory(d.held_ticket, d.held ? d.held->record.seq : 0, "confirmed");
            d.shown_status = status;
            d.held_status.reset();
            return;
        }
        u.drop_held = true;
        writer_->MarkHistory(d.held_ticket, d.held ? d.held->record.seq : 0, "contradicted");
        if (forms_agree) {
            JX3_LOG_WARN(d.name << ": the status \"" << *d.held_status
                                << "\" of the last round was not said again (\"" << status
                                << "\" now); that round's record is kept in history, marked, and"
                                   " not shown");
        } else {
            JX3_LOG(d.name << ": the answers of the last round were not of the form the UPS"
                              " sends; that round's record is kept in history, marked, and not"
                              " shown");
        }
        d.held_status.reset();
        if (!d.provisional && d.shown_status && status == *d.shown_status) return;
    } else if (!d.provisional && d.shown_status && status == *d.shown_status) {
        return;
    }
    u.hold = true;
    d.held_status = status;
}

jx3::Annex BenchHost::RoundAnnex(Device& d) {
    std::vector<jx3::TooLarge> large;
    const std::array<std::string, 3>& answers = d.taken;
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
// `u`: the record's own entry, which prints the line once the record is
// shown; without one (a record without a history row) that is now.
void BenchHost::TakePending(Device& d, Unnotified* u) {
    if (!d.have_pending) return;
    d.have_pending = false;
    std::optional<std::string> line = LineOf(d);
    if (!line) return;
    if (u != nullptr) {
        u->line = std::move(*line);
    } else {
        unprinted_.push_back(std::move(*line));
    }
    if (!d.restoring) CountRecord(d);
}

std::optional<std::string> BenchHost::LineOf(Device& d) {
    if (!jx3::IsWholeRecord(d.pending)) {
        JX3_LOG_WARN(d.name << ": published " << d.pending.size() << " bytes of type "
                            << d.pending_type << ", not a record this host decodes; not printed");
        return std::nullopt;
    }
    RecordLineInfo info;
    info.restored = d.restoring;
    info.low = config_.low;
    if (d.annex) info.annex = &*d.annex;
    return RecordLine(d.pending_type, d.data_id, d.pending.data(), info);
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
