// The events of each UPS as rows of the database, written as they happen
// through the store's writer, with the records of the same pass of the
// loop: status and power changes, the forced shutdown, communication, the
// port, alarms and commands. The texts are those the events list shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "engine/api.h"
#include "model/alarm.h"

namespace jx3engine {

class StoreLink;

class EventLog : public HostObserver {
  public:
    using Clock = std::chrono::steady_clock;
    explicit EventLog(StoreLink& store, std::function<Clock::time_point()> now = &Clock::now)
        : store_(store), now_(std::move(now)) {}

    // A port's first opening is no event; each loss is, and so is its
    // coming back.
    void OnPortState(const UpsInfo& ups, bool open) override;
    // The power a UPS is found with at the start goes on from the last
    // power event stored: the same power again is no new row (a restart
    // in an outage), and power back since is one (the host stopped on
    // battery), though the state, which starts afresh, tells neither.
    void OnState(const UpsInfo& ups, const UpsState& state) override;
    void OnPowerEvent(const UpsInfo& ups, const PowerEvent& ev) override;
    void OnCommandEvent(const UpsInfo& ups, const CommandEvent& ev) override;
    // A self-test's result once it is in (passed, warning, error,
    // aborted); its start is the command's row. The result the host
    // starts with is no new row.
    void OnSelfTest(const UpsInfo& ups, const SelfTestStatus& status) override;

    // A threshold alarm raised or cleared, at the time of its record.
    void Alarm(const UpsInfo& ups, const jx3model::AlarmRow& row, std::time_t at);
    void CommandQueued(const UpsInfo& ups, uint64_t id, const CommandRequest& request);
    // A command the host refused before it reached the line. Clients can
    // ask as often as they like: a UPS gets at most kRefusalsPerMinute such
    // rows a minute, and the next row says how many were left out.
    void CommandRefused(const UpsInfo& ups, const CommandRequest& request, const std::string& why);

    static constexpr int kRefusalsPerMinute = 10;

  private:
    void Add(const UpsInfo& ups, std::time_t at, std::string kind, std::string detail);
    // The kind of the UPS's last power event in the database; "" none.
    std::string LastPowerKind(uint32_t data_id);

    // Until the first fresh state of a known power since the start.
    struct Start {
        bool settled = false;
        bool skip_on_battery = false;   // the state's first "on battery" is stored already
        bool skip_low_battery = false;  // and its "low battery"
    };

    struct Refusals {
        Clock::time_point since{};
        int written = 0;
        uint64_t left_out = 0;
    };
    StoreLink& store_;
    std::function<Clock::time_point()> now_;
    std::map<uint32_t, bool> port_open_;  // by data id, once known
    std::map<uint32_t, bool> port_lost_;  // lost since the start
    std::map<uint32_t, Refusals> refusals_;
    std::map<uint32_t, Start> start_;
    std::map<uint32_t, std::pair<SelfTestResult, std::time_t>> test_seen_;  // result, start
};

// "beeper.toggle by admin at nut 127.0.0.1:40112", with the value when
// there is one: who asked for what, as the events list says it.
std::string CommandAsked(const CommandRequest& request);

}  // namespace jx3engine
