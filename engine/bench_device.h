// A device of the bench host, as the host's own files see it: the plug-in's
// device, its port's rounds, and what a record being published carries
// between the plug-in's calls. Not for the exports (they see api.h).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "engine/bench_host.h"
#include "engine/rounds.h"
#include "forms/answer_forms.h"
#include "framework/zrn_spdevice.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3host {

struct DeviceDelete {
    void operator()(ZRNSPDevice* d) const { delete d; }
};

// The round logic's client is the plug-in's device: its calls run through
// PluginCall, its state changes go to the observers.
struct BenchHost::Device : RoundClient {
    Device(BenchHost& h, boost::asio::io_context& io)
        : host(h), rounds(io, std::make_unique<TtyLine>(io), *this) {}

    struct Signal {
        SignalConfig config;
        bool raised = false;
        std::optional<float> last_reported;
    };

    int Baud() const override { return dev->baud_rate_; }
    RoundTiming Timing() const override;
    bool Stopping() const override { return host.stopping_; }
    bool BeginRound() override;
    FeedResult Feed(unsigned char* bytes, std::size_t n) override;
    void Reset() override { dev->Reset(); }
    void RoundStarted() override;
    void RoundEnded(RoundEnd how) override;
    void PortChanged(bool open) override { host.PortChanged(*this, open); }
    void PortTakenAtStart() override { host.Stop(2); }

    BenchHost& host;
    std::unique_ptr<ZRNSPDevice, DeviceDelete> dev;
    uint32_t data_id = 0;
    UpsInfo info;
    std::string path;
    std::string name;  // for the log
    PortRounds rounds;

    uint64_t published = 0;           // records from rounds, restores not counted
    std::optional<jx3::Annex> annex;  // of the record being published
    // The record being published, decoded once (SendSP) for its checks and
    // every export, and the moment it is published at (RecordTime).
    std::optional<jx3::Snapshot> snapshot;
    std::optional<std::time_t> record_time;
    uint64_t large_logged = 0;  // fields whose too-large number was logged

    bool restoring = false;
    // While restoring: the cached record and when it was saved, which the
    // restored record keeps (the plug-in re-stamps it with the current time).
    std::vector<unsigned char> restored_record;
    std::string restored_saved_at;
    std::optional<jx3::Annex> restored_annex;
    bool round_published = false;  // a round's record was printed in this call of process
    bool have_pending = false;     // published, line not printed yet
    int pending_type = 0;
    std::vector<unsigned char> pending;

    std::map<std::string, Signal> signals;

    // The form of the UPS's answers (FormBook), the bytes of the answer
    // being gathered, and this round's answers as the plug-in got them,
    // from their "(" on. A round whose answers are of a form not yet agreed
    // on is provisional: its record waits for the next round.
    jx3forms::FormBook forms;
    std::size_t gathered = 0;
    std::array<std::string, 3> taken;
    bool provisional = false;

    // The second look: a record that would change ups.status (or whose
    // round was provisional) is held until the next round says the same.
    // The status of the last record shown to the exports (none before the
    // first), and the record held with the status it would show.
    std::optional<std::string> shown_status;
    std::optional<std::string> held_status;
    std::unique_ptr<Unnotified> held;
    uint64_t held_ticket = 0;  // its history row's ticket
};

// A record of this pass not yet published, with its held row's ticket (0:
// no row of its own) and the wall-clock moment it was published at.
struct BenchHost::Unnotified {
    Device* device = nullptr;
    PublishedRecord record;
    uint64_t ticket = 0;
    std::time_t wall_now = 0;
    // The threshold signals as this record's round left them.
    std::vector<ThresholdAlarm> alarms;
    // Decided when its round ended (SecondLook): held for the next round,
    // and what becomes of the record held before it.
    bool hold = false;
    bool release_held = false;  // confirmed: published first
    bool drop_held = false;     // contradicted: never published
    std::string line;           // its line, printed once it is shown
    // A record of answers of a form not agreed yet: the answers, which must
    // have the form learned by the time a round confirms it.
    bool provisional = false;
    std::array<std::string, 3> answers;
};

}  // namespace jx3host

namespace jx3host {

template <typename F>
bool BenchHost::PluginCall(Device& d, const char* doing, F&& f) {
    try {
        f();
        return true;
    } catch (const std::exception& e) {
        JX3_LOG_ERROR(d.name << ": the plug-in failed " << doing << ": " << e.what());
    } catch (...) {
        JX3_LOG_ERROR(d.name << ": the plug-in failed " << doing
                             << ": it threw something that is not a std::exception");
    }
    Stop(1);
    return false;
}

}  // namespace jx3host
