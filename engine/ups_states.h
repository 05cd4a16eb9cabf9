// The one state of each UPS that every export shows (see UpsState): the
// host feeds it records, port changes, settings and the clients' forced
// shutdown, and hands each new state to the exports. Time comes from the
// caller, so the rules can be checked without waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"

namespace jx3state {

using Clock = std::chrono::steady_clock;

// ups.status of a record as the exports would show it, FSD aside: the
// UPS's own words, and ALARM while a threshold alarm is raised.
std::string RecordStatus(const jx3::Snapshot& snapshot,
                         const std::vector<jx3host::ThresholdAlarm>& alarms);

class UpsStates {
  public:
    using Emit = std::function<void(const jx3host::UpsInfo&, const jx3host::UpsState&)>;

    // `interval`: the host's seconds between rounds; a record older than
    // three of them is stale. `emit` gets every state that changed.
    UpsStates(double interval, int charge_low, Emit emit);

    // The UPSes in the host's order (each stale: no record yet).
    void SetUpses(const std::vector<jx3host::UpsInfo>& upses);
    // A record published with the threshold signals as its round left
    // them. `now` and `wall_now` are one moment on the two clocks: a
    // restored record's age is known only by its wall-clock time.
    void Published(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec,
                   std::vector<jx3host::ThresholdAlarm> alarms, Clock::time_point now,
                   std::time_t wall_now);
    void PortState(const jx3host::UpsInfo& ups, bool open, Clock::time_point now);
    // New settings: every UPS's state is computed again at once.
    void Retune(double interval, int charge_low, Clock::time_point now);
    // A primary client's forced shutdown: FSD stays in the status until the
    // host stops. False for a UPS the host does not poll.
    bool ForceShutdown(uint32_t data_id, Clock::time_point now);
    // Turns stale what has had no record for three intervals at `now`;
    // returns when the next one would, if any is fresh.
    std::optional<Clock::time_point> Tick(Clock::time_point now);

    const jx3host::UpsState* Find(uint32_t data_id) const;

  private:
    struct Entry {
        jx3host::UpsInfo info;
        jx3host::UpsState state;
        Clock::time_point received_at{};  // when the record was read (a restored one: polled)
        bool current = false;             // no port failure since the record
        bool port_open = false;
        // The battery.charge.low state.snapshot was decoded with; none
        // before the first record.
        std::optional<int> decoded_low;
    };

    Entry& EntryOf(const jx3host::UpsInfo& ups);
    // Computes the entry's state at `now` and emits it when it changed (or
    // always, for a new record).
    void Update(Entry& e, Clock::time_point now, bool news);
    Clock::duration MaxAge() const;

    double interval_;
    int charge_low_;
    Emit emit_;
    std::vector<Entry> entries_;
    uint64_t version_ = 0;
};

}  // namespace jx3state
