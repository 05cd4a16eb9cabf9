// The one state of each UPS that every export shows (see UpsState): the
// host feeds it records, port changes, settings and the clients' forced
// shutdown, and hands each new state to the exports, with the power events
// it made. Time comes from the caller, so the rules can be checked without
// waiting.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "model/jx3_50m_readings.h"

namespace jx3engine {

using Clock = std::chrono::steady_clock;

// The default of fsd-clear-after, in seconds: longer than a utility's
// automatic reclosing (a line that comes back and fails again within
// seconds keeps FSD), shorter than a server powered on by the returning
// line takes to boot to its upsmon (which would see FSD and shut down again).
inline constexpr double kDefaultFsdClearAfter = 60.0;

// The host's settings that the state depends on.
struct StateConfig {
    double interval = 5.0;  // seconds between rounds: older than three of them is stale
    jx3model::LowLevels low;
    // Seconds a UPS with FSD must have been on line, its records fresh,
    // before FSD clears.
    double fsd_clear_after = kDefaultFsdClearAfter;
};

// ups.status of a record as the exports would show it, FSD aside: the
// UPS's own words, and ALARM while a threshold alarm is raised.
std::string RecordStatus(const jx3model::Snapshot& snapshot,
                         const std::vector<ThresholdAlarm>& alarms);

class UpsStates {
  public:
    using Emit = std::function<void(const UpsInfo&, const UpsState&)>;
    using EmitEvent = std::function<void(const UpsInfo&, const PowerEvent&)>;

    // `emit` gets every state that changed; `event`, after it, each power
    // event that state made (its `at` left 0: the caller knows the wall
    // clock).
    UpsStates(const StateConfig& config, Emit emit, EmitEvent event = nullptr);

    // The UPSes in the host's order (each stale: no record yet).
    void SetUpses(const std::vector<UpsInfo>& upses);
    // A record published with the threshold signals as its round left
    // them. `now` and `wall_now` are one moment on the two clocks: a
    // restored record's age is known only by its wall-clock time.
    void Published(const UpsInfo& ups, const PublishedRecord& rec,
                   std::vector<ThresholdAlarm> alarms, Clock::time_point now, std::time_t wall_now);
    void PortState(const UpsInfo& ups, bool open, Clock::time_point now);
    // New settings: every UPS's state is computed again at once.
    void Retune(const StateConfig& config, Clock::time_point now);
    // A primary client's forced shutdown: FSD stays in the status while the
    // UPS is on battery, stale or without a record, and until its fresh
    // records have shown it on line for fsd_clear_after. False for a UPS
    // the host does not poll.
    bool ForceShutdown(uint32_t data_id, Clock::time_point now);
    // An administrator's clear of FSD, whatever the power.
    enum class Cleared { NotPolled, NotSet, Cleared };
    Cleared ClearForcedShutdown(uint32_t data_id, Clock::time_point now);
    // Turns stale what has had no record for three intervals at `now`, and
    // clears FSD that has been on line long enough; returns when the next
    // of these would be due, if any is. Only the UPSes due by `now` are
    // looked at: a tick costs nothing for the others.
    std::optional<Clock::time_point> Tick(Clock::time_point now);
    // When the next Tick has work, if ever.
    std::optional<Clock::time_point> NextDue() const;

    const UpsState* Find(uint32_t data_id) const;
    const StateConfig& config() const { return config_; }
    // The states computed so far (changed or not): one per record, port
    // change or deadline reached, whatever the number of UPSes.
    uint64_t updates() const { return updates_; }

  private:
    // What the power events were last told of, apart from the state the
    // exports see (which a setting or an alarm also changes).
    struct Told {
        bool fresh = false;
        bool ever_fresh = false;
        bool power_known = false;  // a fresh record has told on line or on battery
        bool on_battery = false;
        bool low = false;
        bool fsd = false;
    };
    struct Entry {
        UpsInfo info;
        UpsState state;
        Clock::time_point received_at{};  // when the record was read (a restored one: polled)
        bool current = false;             // no port failure since the record
        bool port_open = false;
        // The levels state.snapshot was decoded with; none before the
        // first record.
        std::optional<jx3model::LowLevels> decoded_low;
        // While FSD is set: since when the records have shown it on line
        // without a break (a record on battery, staleness).
        std::optional<Clock::time_point> on_line_since;
        std::string fsd_cleared_why;  // for the event of the clear being made
        Told told;
        // When time alone changes its state (staleness, FSD cleared);
        // filed in due_ under it.
        std::optional<Clock::time_point> due;
    };

    Entry& EntryOf(const UpsInfo& ups);
    // Computes the entry's state at `now` and emits it when it changed (or
    // always, for a new record).
    void Update(Entry& e, Clock::time_point now, bool news);
    // Clears FSD of the state being made once it has been on line long
    // enough.
    // `fsd` is that of the state being made.
    void HoldOrClearFsd(Entry& e, bool fresh, bool& fsd, Clock::time_point now);
    // Files the entry under the next moment time alone changes its state.
    void Refile(std::size_t index, Clock::time_point now);
    void TellEvents(Entry& e, const UpsState& s);
    Clock::duration MaxAge() const;
    Clock::duration ClearAfter() const;

    StateConfig config_;
    Emit emit_;
    EmitEvent event_;
    std::vector<Entry> entries_;
    // (due, index in entries_) of every entry that has a deadline.
    std::set<std::pair<Clock::time_point, std::size_t>> due_;
    uint64_t version_ = 0;
    uint64_t updates_ = 0;
};

}  // namespace jx3engine
