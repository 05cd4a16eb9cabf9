#include "engine/device.h"

#include <algorithm>
#include <cstring>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"
#include "engine/naming.h"
#include "engine/record_time.h"
#include "engine/serial_line.h"
#include "engine/ups_states.h"
#include "model/jx3_50m_readings.h"
#include "model/record_json.h"
#include "store/store.h"

namespace jx3engine {

Device::Device(boost::asio::io_context& io, std::unique_ptr<SerialLine> line, DeviceEvents& events,
               Stopper& stopper, PluggedDevice dev, uint32_t data_id, std::string ups_name,
               UpsIdent ident)
    : events_(events),
      stopper_(stopper),
      dev_(std::move(dev)),
      data_id_(data_id),
      rounds_(io, std::move(line), *this),
      commands_([this](const CommandEvent& e, const CommandDone& done) {
          events_.CommandOutcome(*this, e, done);
      }) {
    info_.data_id = data_id;
    info_.name = std::move(ups_name);
    info_.ident = std::move(ident);
}

// --- commands -------------------------------------------------------------------

void Device::RoundEnded(RoundEnd how) {
    // The bits of this round's answers (a restored record's are old).
    if (how == RoundEnd::Published && !restoring_) {
        bits_ = annex_ ? StatusBitsOf(*annex_) : std::nullopt;
        commands_.Observe(status_bits(), std::time(nullptr));
    }
    events_.RoundEnded(*this, how);
}

std::string Device::NextCommand() {
    return commands_.TakeNext(status_bits());
}

void Device::CommandAnswered(const std::string& answer, bool whole) {
    commands_.Answered(answer, whole, std::time(nullptr));
}

void Device::CommandsLost(const std::string& why) {
    bits_.reset();
    commands_.DropAll(why, std::time(nullptr));
}

void Device::SetPort(const std::string& path) {
    path_ = path;
    name_ = UpsLabel(info_.name, data_id_) + " on " + path_;
    info_.port = path_;
    rounds_.SetPort(path_, name_);
}

// --- the rounds -----------------------------------------------------------------

bool Device::BeginRound() {
    record_time_.reset();
    gathered_ = 0;
    provisional_ = false;
    for (std::string& t : taken_) t.clear();
    return Call("starting a round", [&] { dev_->RefreshStatus(); });
}

// The answer's bytes are gathered by the rounds (answers()); at its end the
// device checks its form (TakeForm) before the plug-in reads it, and hands
// the plug-in the answer from its "(" on, all at once.
FeedResult Device::Feed(unsigned char* bytes, std::size_t n) {
    FeedResult r;
    if (std::memchr(bytes, '\r', n) == nullptr) {
        gathered_ += n;
        return r;
    }
    const std::size_t held = gathered_;
    gathered_ = 0;
    if (held + 1 > static_cast<std::size_t>(ZRNSPDevice::kRecvBufSize)) {
        r.more = false;
        r.overflow = true;
        return r;
    }
    std::string answer;
    const std::size_t k = rounds_.answer_index();
    if (k < taken_.size() && !TakeForm(k, &r, &answer)) return r;
    answer += '\r';
    round_published_ = false;
    if (!Call("reading an answer", [&] {
            r.more = dev_->process(reinterpret_cast<unsigned char*>(answer.data()),
                                   static_cast<unsigned int>(answer.size()));
        })) {
        r.ok = false;
        return r;
    }
    events_.Answered(*this);
    r.published = round_published_;
    return r;
}

// The form of the answer to command k (FormBook): refused (the round ends,
// `r` says why), or taken from its "(" on into `answer`, a round whose form
// is being learned provisional.
bool Device::TakeForm(std::size_t k, FeedResult* r, std::string* answer) {
    auto command = [&] { return Printable(rounds_.last_command()); };
    const std::string& bytes_in = rounds_.answers()[k];
    const auto kind = static_cast<jx3driver::Answer>(k);
    const jx3forms::FormBook::Verdict v = forms_.Check(kind, bytes_in);
    switch (v.kind) {
        case jx3forms::FormBook::Kind::Refused:
            r->more = false;
            r->again = true;
            r->refused_kind =
                std::string("answers to \"") + command() + "\" of another form than the UPS sends";
            r->refused_text = name_ + ": round " + std::to_string(rounds_.round_no()) +
                              ": the answer \"" + Printable(bytes_in) + "\" to \"" + command() +
                              "\" was refused: " + v.why + "; no record this round";
            return false;
        case jx3forms::FormBook::Kind::Learning:
            provisional_ = true;
            break;
        case jx3forms::FormBook::Kind::Adopted:
            JX3_LOG_NOTICE(name_ << ": the answers to \"" << command() << "\" came in a new form "
                                 << jx3forms::FormBook::kAdoptAfter
                                 << " times in a row, taken from now on: " << v.why);
            break;
        case jx3forms::FormBook::Kind::Taken:
            break;
    }
    *answer = "(" + bytes_in.substr(v.start);
    taken_[k] = *answer;
    return true;
}

// --- restoring ------------------------------------------------------------------

void Device::BeginRestore(const jx3store::CachedRecord& cached) {
    restoring_ = true;
    restored_record_ = cached.record;
    restored_saved_at_ = cached.saved_at;
    restored_annex_ = cached.annex;
    record_time_.reset();
}

void Device::EndRestore() {
    restoring_ = false;
    restored_record_.clear();
    restored_annex_.reset();
}

// --- a record being published -----------------------------------------------------

void Device::BeginPublish(const unsigned char* data, unsigned int len) {
    if (restoring_) {
        annex_ = restored_annex_;
        return;
    }
    annex_ = RoundAnnex();
    StampRecordTime(data, len);
}

std::time_t Device::RecordTime() {
    if (!record_time_) record_time_ = std::time(nullptr);
    return *record_time_;
}

// A record's rows and lines keep the moment of its stamp: one reading of
// the clock for the stamp, the cache row, the history row and the alarms.
void Device::StampRecordTime(const unsigned char* data, unsigned int len) {
    const std::time_t now = std::time(nullptr);
    record_time_ = now;
    if (!jx3model::IsWholeRecord(len)) return;
    const std::optional<std::time_t> stamp =
        StampSeconds(data + offsetof(JX3_50M_Data_t, time_stamp), now);
    if (stamp) record_time_ = *stamp;
}

void Device::TakePublished(int data_type, const unsigned char* data, unsigned int len,
                           const jx3model::LowLevels& low) {
    pending_.assign(data, data + len);
    // A restored record is the cached one, saved time and all; its cache
    // row already holds it.
    if (restoring_ && jx3model::IsWholeRecord(len) && restored_record_.size() == len) {
        constexpr std::size_t at = offsetof(JX3_50M_Data_t, time_stamp);
        std::copy(restored_record_.begin() + at, restored_record_.end(), pending_.begin() + at);
    }
    pending_type_ = data_type;
    have_pending_ = true;
    snapshot_.reset();
    // The checks that follow in the round see this record's readings; the
    // exports get the same decoding with the record.
    if (jx3model::IsWholeRecord(len)) {
        snapshot_ = jx3model::Decode(pending_.data(), annex_ ? &*annex_ : nullptr, low);
        thresholds_.SetCheckedValues(*dev_, data, *snapshot_, annex_);
    }
}

Unnotified Device::TakeRecord(const unsigned char* data, unsigned int len,
                              const jx3model::LowLevels& low) {
    const std::time_t now = RecordTime();
    Unnotified u;
    u.device = this;
    u.record = RecordOf(data, len, low, now);
    snapshot_.reset();
    record_time_.reset();
    u.wall_now = now;
    u.alarms = Alarms();
    if (!restoring_ && provisional_) {
        u.provisional = true;
        u.answers = taken_;
    }
    return u;
}

PublishedRecord Device::RecordOf(const unsigned char* data, unsigned int len,
                                 const jx3model::LowLevels& low, std::time_t now) {
    PublishedRecord published;
    if (restoring_) {
        // The record's history row was written when it was polled; this is
        // not a new reading.
        published.saved_at = restored_saved_at_;
        published.unix_time = jx3common::LocalSecondsOf(restored_saved_at_).value_or(0);
        published.restored = true;
        published.annex = restored_annex_;
        if (have_pending_) {
            published.record = pending_;
        } else {
            published.record.assign(data, data + len);
        }
    } else {
        published.unix_time = now;
        published.saved_at = jx3common::LocalTimeTextOf(published.unix_time);
        published.annex = annex_;
        published.record.assign(data, data + len);
    }
    // Decoded once, in SendSP; a record that came without it is decoded here.
    if (snapshot_ && published.record == pending_) {
        published.snapshot = std::move(snapshot_);
    } else if (jx3model::IsWholeRecord(published.record)) {
        published.snapshot = jx3model::Decode(published.record.data(),
                                              published.annex ? &*published.annex : nullptr, low);
    }
    published.low = low;
    return published;
}

// A line without parity or checksum can turn one bit of an answer into
// another status ("0" and "1" differ in one bit), so a change of ups.status
// is shown only once two rounds in a row say it, and so is a record of
// answers whose form is not known yet. The held record's row is written at
// once, marked; the next round confirms it (both are shown, in order) or
// contradicts it (it is never shown; its row says so).
std::optional<HistoryMark> Device::SecondLook(Unnotified& u) {
    if (!u.record.snapshot) return std::nullopt;
    const std::string status = jx3engine::RecordStatus(*u.record.snapshot, u.alarms);
    if (restoring_) {
        shown_status_ = status;
        return std::nullopt;
    }
    std::optional<HistoryMark> mark;
    if (held_status_) {
        bool forms_agree = !provisional_;
        if (forms_agree && held_ && held_->provisional)
            for (std::size_t k = 0; k < held_->answers.size(); ++k)
                forms_agree = forms_agree &&
                              forms_.Conforms(static_cast<jx3driver::Answer>(k), held_->answers[k]);
        const int64_t held_seq = held_ ? held_->record.seq : 0;
        if (forms_agree && status == *held_status_) {
            u.release_held = true;
            shown_status_ = status;
            held_status_.reset();
            return HistoryMark{held_ticket_, held_seq, "confirmed"};
        }
        u.drop_held = true;
        mark = HistoryMark{held_ticket_, held_seq, "contradicted"};
        if (forms_agree) {
            JX3_LOG_WARN(name_ << ": the status \"" << *held_status_
                               << "\" of the last round was not said again (\"" << status
                               << "\" now); that round's record is kept in history, marked, and"
                                  " not shown");
        } else {
            JX3_LOG(name_ << ": the answers of the last round were not of the form the UPS"
                             " sends; that round's record is kept in history, marked, and not"
                             " shown");
        }
        held_status_.reset();
        if (!provisional_ && shown_status_ && status == *shown_status_) return mark;
    } else if (!provisional_ && shown_status_ && status == *shown_status_) {
        return std::nullopt;
    }
    u.hold = true;
    held_status_ = status;
    return mark;
}

jx3model::Annex Device::RoundAnnex() {
    std::vector<jx3model::TooLarge> large;
    jx3model::Annex annex = jx3model::AnnexOf(taken_[0], taken_[1], taken_[2], &large);
    for (const jx3model::TooLarge& t : large) {
        const uint64_t bit = uint64_t{1} << t.field;
        if ((large_logged_ & bit) != 0) continue;
        large_logged_ |= bit;
        const jx3model::ReadingRow* r = jx3model::ReadingByMember(jx3driver::kFields[t.field].name);
        JX3_LOG_WARN(name_ << ": the UPS sent \"" << Printable(t.text) << "\" for "
                           << (r != nullptr ? r->name : jx3driver::kFields[t.field].name)
                           << ", too large for its field; shown as absent");
    }
    return annex;
}

std::optional<std::string> Device::TakeLine(const jx3model::LowLevels& low) {
    if (!have_pending_) return std::nullopt;
    have_pending_ = false;
    if (!jx3model::IsWholeRecord(pending_)) {
        JX3_LOG_WARN(name_ << ": published " << pending_.size() << " bytes of type "
                           << pending_type_ << ", not a record this host decodes; not printed");
        return std::nullopt;
    }
    jx3model::RecordLineInfo info;
    info.restored = restoring_;
    info.low = low;
    if (annex_) info.annex = &*annex_;
    return jx3model::RecordLine(pending_type_, data_id_, pending_.data(), info);
}

void Device::Counted() {
    round_published_ = true;
    ++published_;
}

// --- the list -------------------------------------------------------------------

void Devices::Add(std::unique_ptr<Device> d) {
    by_device_[&d->plugin_device()] = d.get();
    devices_.push_back(std::move(d));
}

Device* Devices::Find(const ZRNVDevice& dev) const {
    const auto it = by_device_.find(&dev);
    return it == by_device_.end() ? nullptr : it->second;
}

const Device* Devices::ByDataId(uint32_t data_id) const {
    const Device* found = nullptr;
    for (const auto& d : devices_)
        if (d->data_id() == data_id) found = d.get();
    return found;
}

Device* Devices::ByDataId(uint32_t data_id) {
    return const_cast<Device*>(static_cast<const Devices&>(*this).ByDataId(data_id));
}

bool Devices::AllPublished(uint64_t rounds) const {
    for (const auto& d : devices_)
        if (d->published() < rounds) return false;
    return true;
}

bool Devices::AnyGathering() const {
    for (const auto& d : devices_)
        if (d->rounds().gathering()) return true;
    return false;
}

std::vector<UpsInfo> Devices::Upses() const {
    std::vector<UpsInfo> out;
    for (const auto& d : devices_) out.push_back(d->info());
    return out;
}

void Devices::Clear() {
    by_device_.clear();
    devices_.clear();
}

}  // namespace jx3engine
