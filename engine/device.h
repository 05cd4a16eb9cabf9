// One UPS the host polls: the plug-in's device, its port's rounds, its
// threshold signals, the form its answers come in, and what a record being
// published carries between the plug-in's calls until it is an Unnotified.
// Its state is written by its own methods only. Not for the exports (they
// see api.h).
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/api.h"
#include "engine/commands.h"
#include "engine/rounds.h"
#include "engine/stopper.h"
#include "engine/thresholds.h"
#include "engine/unnotified.h"
#include "forms/answer_forms.h"
#include "framework/zrn_spdevice.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3store {
struct CachedRecord;
}  // namespace jx3store

namespace jx3engine {

class Device;

struct DeviceDelete {
    void operator()(ZRNSPDevice* d) const { delete d; }
};
using PluggedDevice = std::unique_ptr<ZRNSPDevice, DeviceDelete>;

// What a device's rounds tell the host it belongs to. Calls come on the loop.
class DeviceEvents {
  public:
    virtual ~DeviceEvents() = default;
    virtual RoundTiming Timing() const = 0;
    // The plug-in has read an answer: what it published in that call is
    // taken (a record published without a history row).
    virtual void Answered(Device& d) = 0;
    virtual void RoundStarted(const Device& d) = 0;
    virtual void RoundEnded(const Device& d, RoundEnd how) = 0;
    virtual void PortChanged(const Device& d, bool open) = 0;
    // A command's outcome, for its asker, the log and the exports.
    virtual void CommandOutcome(const Device& /*d*/, const CommandEvent& /*e*/,
                                const CommandDone& /*done*/) {}
};

// A history row's second-look mark: the held row `ticket` (its seq, once
// written) "confirmed" or "contradicted".
struct HistoryMark {
    uint64_t ticket = 0;
    int64_t seq = 0;
    const char* look = "";
};

// The round logic's client is the plug-in's device: its calls run through
// Call, its state changes go to the DeviceEvents.
class Device : public RoundClient {
  public:
    // `line`: the port's line (a TtyLine, or a test's own).
    Device(boost::asio::io_context& io, std::unique_ptr<SerialLine> line, DeviceEvents& events,
           Stopper& stopper, PluggedDevice dev, uint32_t data_id, std::string ups_name,
           UpsIdent ident = {});
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // RoundClient.
    int Baud() const override { return dev_->baud_rate_; }
    RoundTiming Timing() const override { return events_.Timing(); }
    bool Stopping() const override { return stopper_.stopping(); }
    bool BeginRound() override;
    FeedResult Feed(unsigned char* bytes, std::size_t n) override;
    void Reset() override { dev_->Reset(); }
    void RoundStarted() override { events_.RoundStarted(*this); }
    void RoundEnded(RoundEnd how) override;
    void PortChanged(bool open) override { events_.PortChanged(*this, open); }
    void PortTakenAtStart() override { stopper_.Stop(2); }
    std::string NextCommand() override;
    void CommandAnswered(const std::string& answer, bool whole) override;
    void CommandsLost(const std::string& why) override;

    // The UPS's commands; Submit's then go out through the rounds.
    CommandQueue& commands() { return commands_; }
    const CommandQueue& commands() const { return commands_; }
    // The status bits of the last round's record; nullptr unknown.
    const StatusBits* status_bits() const { return bits_ ? &*bits_ : nullptr; }

    uint32_t data_id() const { return data_id_; }
    const UpsInfo& info() const { return info_; }
    const std::string& name() const { return name_; }  // for the log
    ZRNSPDevice& plugin_device() { return *dev_; }
    PortRounds& rounds() { return rounds_; }
    const PortRounds& rounds() const { return rounds_; }
    uint64_t published() const { return published_; }  // records from rounds, restores not counted
    bool restoring() const { return restoring_; }
    // The form book of the UPS's answers, as agreed on so far.
    const jx3forms::FormBook& forms() const { return forms_; }
    // The port's path; the log names the device by it.
    void SetPort(const std::string& path);

    // Runs a call into the plug-in; whatever it throws stops the host
    // (status 1).
    template <typename F>
    bool Call(const char* doing, F&& f);

    // The cached record restored: the plug-in re-stamps it with the current
    // time, the restored record keeps its own and its saved time.
    void BeginRestore(const jx3store::CachedRecord& cached);
    void EndRestore();

    // The plug-in's settings (its InitSetting hands them on); a reload; the
    // alarm states the database keeps.
    void TakeSignals(const Json::Value& setting) { thresholds_.Take(*dev_, setting); }
    void ReloadSignals(const Json::Value& settings, const Thresholds::RaisedOf& raised_of) {
        thresholds_.Reload(*dev_, settings, raised_of);
    }
    void LoadAlarmStates(const std::function<bool(const std::string& key)>& raised_of) {
        thresholds_.LoadRaised(raised_of);
    }
    bool ReportDue(const std::string& key, float value) {
        return thresholds_.ReportDue(name_, key, value);
    }
    int CheckThreshold(const std::string& key, float value,
                       std::optional<Thresholds::Crossing>* crossing) {
        return thresholds_.Check(*dev_, data_id_, name_, key, value, crossing);
    }
    std::vector<ThresholdAlarm> Alarms() const { return thresholds_.Alarms(*dev_); }
    std::vector<ThresholdEvent> RaisedAlarmEvents() const { return thresholds_.RaisedEvents(); }

    // --- a record being published (the plug-in's SendSP, then its
    // SaveDeviceHistory) ---

    // SendSP begins: the record's annex (a restored one's, else this
    // round's answers') and its moment.
    void BeginPublish(const unsigned char* data, unsigned int len);
    // What the answers said beyond the record being published.
    const std::optional<jx3model::Annex>& annex() const { return annex_; }
    // The moment of the record being published, for its cache row, history
    // row, alarm rows and state: its stamp's, else one read of the clock.
    std::time_t RecordTime();
    // SendSP's record, decoded once for the checks that follow in the round
    // and for every export.
    void TakePublished(int data_type, const unsigned char* data, unsigned int len,
                       const jx3model::LowLevels& low);
    // SaveDeviceHistory's record, as it goes to the exports (its row's
    // ticket left to the caller).
    Unnotified TakeRecord(const unsigned char* data, unsigned int len,
                          const jx3model::LowLevels& low);
    // Whether the record shows the exports what the UPS says, or waits for
    // the next round (sets u.hold, u.release_held, u.drop_held); the mark of
    // the row held before it, when it is decided.
    std::optional<HistoryMark> SecondLook(Unnotified& u);
    // The history row of the record held by SecondLook.
    void HeldRowIs(uint64_t ticket) { held_ticket_ = ticket; }
    // The line of the record the plug-in published, once; none when there is
    // none or it is no record this host decodes (logged).
    std::optional<std::string> TakeLine(const jx3model::LowLevels& low);
    // A round's record counted.
    void Counted();
    bool round_published() const { return round_published_; }

    // The record held for its second look, until the next round decides.
    const Unnotified* held() const { return held_.get(); }
    void Hold(Unnotified u) { held_ = std::make_unique<Unnotified>(std::move(u)); }
    void ForgetHeld() { held_.reset(); }

  private:
    bool TakeForm(std::size_t k, FeedResult* r, std::string* answer);
    // The record as the exports get it: a restored one keeps its saved
    // time, a polled one is of `now`; the snapshot of SendSP moved in.
    PublishedRecord RecordOf(const unsigned char* data, unsigned int len,
                             const jx3model::LowLevels& low, std::time_t now);
    jx3model::Annex RoundAnnex();
    void StampRecordTime(const unsigned char* data, unsigned int len);

    DeviceEvents& events_;
    Stopper& stopper_;
    PluggedDevice dev_;
    uint32_t data_id_ = 0;
    UpsInfo info_;
    std::string path_;
    std::string name_;
    PortRounds rounds_;
    Thresholds thresholds_;
    CommandQueue commands_;
    std::optional<StatusBits> bits_;

    uint64_t published_ = 0;
    std::optional<jx3model::Annex> annex_;  // of the record being published
    // The record being published, decoded once (SendSP) for its checks and
    // every export, and the moment it is published at (RecordTime).
    std::optional<jx3model::Snapshot> snapshot_;
    std::optional<std::time_t> record_time_;
    uint64_t large_logged_ = 0;  // fields whose too-large number was logged

    bool restoring_ = false;
    // While restoring: the cached record and when it was saved, which the
    // restored record keeps (the plug-in re-stamps it with the current time).
    std::vector<unsigned char> restored_record_;
    std::string restored_saved_at_;
    std::optional<jx3model::Annex> restored_annex_;
    bool round_published_ = false;  // a round's record was printed in this call of process
    bool have_pending_ = false;     // published, line not printed yet
    int pending_type_ = 0;
    std::vector<unsigned char> pending_;

    // The form of the UPS's answers (FormBook), the bytes of the answer
    // being gathered, and this round's answers as the plug-in got them,
    // from their "(" on. A round whose answers are of a form not yet agreed
    // on is provisional: its record waits for the next round.
    jx3forms::FormBook forms_;
    std::size_t gathered_ = 0;
    std::array<std::string, 3> taken_;
    bool provisional_ = false;

    // The second look: a record that would change ups.status (or whose
    // round was provisional) is held until the next round says the same.
    // The status of the last record shown to the exports (none before the
    // first), and the record held with the status it would show.
    std::optional<std::string> shown_status_;
    std::optional<std::string> held_status_;
    std::unique_ptr<Unnotified> held_;
    uint64_t held_ticket_ = 0;  // its history row's ticket
};

template <typename F>
bool Device::Call(const char* doing, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        JX3_LOG_ERROR(name_ << ": the plug-in failed " << doing << ": " << e.what());
    } catch (...) {
        JX3_LOG_ERROR(name_ << ": the plug-in failed " << doing
                            << ": it threw something that is not a std::exception");
    }
    stopper_.Stop(1);
    return false;
}

// The host's devices, in the order of their ports, found by the plug-in's
// device or by data id.
class Devices {
  public:
    void Add(std::unique_ptr<Device> d);
    Device* Find(const ZRNVDevice& dev) const;
    const Device* ByDataId(uint32_t data_id) const;
    Device* ByDataId(uint32_t data_id);
    std::size_t count() const { return devices_.size(); }
    Device& operator[](std::size_t k) { return *devices_[k]; }
    const std::vector<std::unique_ptr<Device>>& all() const { return devices_; }
    // Every device has published at least `rounds` records.
    bool AllPublished(uint64_t rounds) const;
    // Some device is gathering an answer: work that can wait should.
    bool AnyGathering() const;
    std::vector<UpsInfo> Upses() const;
    // The devices' code lives in the plug-in: they go while it is loaded.
    void Clear();

  private:
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<const ZRNVDevice*, Device*> by_device_;
};

}  // namespace jx3engine
