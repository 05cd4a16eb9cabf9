// What each pass of the loop hands on: the records to the exports (with
// their rows, once committed), the one state of each UPS, and the lines to
// standard output, in the order they came. It owns the observers, the
// records not yet published and the lines not yet printed.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_out.h"
#include "engine/api.h"
#include "engine/device.h"
#include "engine/stopper.h"
#include "engine/unnotified.h"
#include "engine/ups_states.h"

namespace jx3store {
struct HeldHistory;
}  // namespace jx3store

namespace jx3engine {

class Publisher {
  public:
    Publisher(boost::asio::io_context& io, const Stopper& stopper, jx3common::JsonOut& out);
    Publisher(const Publisher&) = delete;
    Publisher& operator=(const Publisher&) = delete;

    // Exports register before polling starts.
    void AddObserver(HostObserver* observer) { observers_.push_back(observer); }
    template <typename F>
    void Notify(F&& f) {
        for (HostObserver* o : observers_) f(*o);
    }

    // --- the one state of each UPS ---
    // From the first restored record on: the UPSes in the host's order.
    void StartStates(const StateConfig& config, const std::vector<UpsInfo>& upses);
    // New settings: every UPS's state is computed again at once.
    void Retune(const StateConfig& config);
    void PortChanged(const UpsInfo& ups, bool open);
    bool ForceShutdown(uint32_t data_id);
    // An administrator's clear of the forced shutdown of the UPS named
    // `ups` (every UPS: ""), logged with the UPS's name.
    void ClearForcedShutdown(const std::string& ups, const Devices& devices);
    const UpsState* State(uint32_t data_id) const;

    // --- the records and the lines of a pass ---
    // A record the plug-in published; it stays here until the pass ends.
    Unnotified& Add(Unnotified u);
    // A line for standard output, after the lines before it, printed once
    // the rows queued before it, up to row number `after`, are settled.
    void AddLine(std::string line, uint64_t after = 0) {
        unprinted_.push_back({after, std::move(line)});
    }
    // The rows written late (their records were published without them)
    // go to the exports again, decoded with `low`; the others' seqs (by
    // ticket) are kept for this pass's records.
    void AnnounceStoredLate(std::vector<jx3store::HeldHistory>& written, const Devices& devices,
                            const jx3model::LowLevels& low, std::map<uint64_t, int64_t>* seq_of);
    // The records whose rows are settled (row numbers up to `settled`:
    // written, or to be shown without them), in the order they came, each
    // as its second look decided; the first still waiting for its row
    // holds back those after it.
    void PublishPass(const std::map<uint64_t, int64_t>& seq_of, uint64_t settled = UINT64_MAX);
    // Queued, never waited for: the lines up to the first whose rows are
    // not settled.
    void PrintLines(uint64_t settled = UINT64_MAX);
    // This pass has records to publish or lines to print.
    bool pending() const { return !unnotified_.empty() || !unprinted_.empty(); }
    // The host stops: the lines of the records still held.
    void PrintHeldLines(const Devices& devices);

  private:
    void Publish(const Unnotified& u);
    void TellPowerEvent(const UpsInfo& u, PowerEvent ev);
    void ScheduleStale();

    boost::asio::io_context& io_;
    const Stopper& stopper_;
    jx3common::JsonOut& out_;
    std::vector<HostObserver*> observers_;
    // Records not yet published.
    std::vector<Unnotified> unnotified_;
    // Lines not yet printed, each after the row number it waits for.
    std::vector<std::pair<uint64_t, std::string>> unprinted_;
    // The one state of each UPS that the exports show, and when the next
    // fresh one turns stale.
    std::unique_ptr<UpsStates> states_;
    std::unique_ptr<boost::asio::steady_timer> stale_timer_;
    std::optional<Clock::time_point> stale_at_;  // what it is armed for
};

}  // namespace jx3engine
