// The battery self-test of each UPS: what became of the last one (from the
// commands' outcomes and the status bits of the records during it), the
// schedule that starts one every so many days, and the small file beside
// the database that keeps both across a restart.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/commands.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3engine {

// A port's "self-test" settings.
struct SelfTestConfig {
    int every_days = 0;           // 0: no schedule
    int at = 3 * 3600 + 30 * 60;  // seconds after local midnight ("03:30")
    std::string kind = "quick";   // "quick" or "deep"
    // A quick or timed test warns when battery.voltage falls more than this
    // many percent below its value before the test: 15 % takes a lead-acid
    // cell from its float of about 2.25 V to about 1.9 V, which a healthy
    // battery does not reach in a short test.
    double warn_drop = kDefaultWarnDrop;

    static constexpr double kDefaultWarnDrop = 15.0;
    bool operator==(const SelfTestConfig& o) const {
        return every_days == o.every_days && at == o.at && kind == o.kind &&
               warn_drop == o.warn_drop;
    }
    // The command the schedule sends.
    const char* command() const {
        return kind == "deep" ? "test.battery.start.deep" : "test.battery.start.quick";
    }
};

// A "self-test" value it cannot take; `key` is the member at fault ("" the
// value itself).
class SelfTestConfigError : public std::runtime_error {
  public:
    SelfTestConfigError(std::string key, const std::string& what, bool unknown_key = false)
        : std::runtime_error(what), key_(std::move(key)), unknown_key_(unknown_key) {}
    const std::string& key() const { return key_; }
    bool unknown_key() const { return unknown_key_; }  // `key` is no key of it

  private:
    std::string key_;
    bool unknown_key_;
};

// Reads a port's "self-test" object: "every-days" (1 to 365; absent: no
// schedule), "at" ("HH:MM" or "HH:MM:SS", local time), "kind" ("quick" or
// "deep"), "warn-drop" (percent, above 0 and below 100).
SelfTestConfig ParseSelfTestConfig(const Json::Value& v);
// "03:30", or "03:30:15" when it has seconds.
std::string ClockText(int seconds_of_day);

// The local time `at` seconds after the midnight `days` days after t's
// local day. A time the clocks skip (a spring-forward hour) is the one
// after it.
std::time_t LocalAt(std::time_t t, int days, int at);
// When the schedule is due: `every_days` after the day of the last
// scheduled test, at its time; never run, the first time of day at or
// after `since` (when the schedule was first seen).
std::time_t NextDue(const SelfTestConfig& c, std::time_t last_run, std::time_t since);
// The first time of day strictly after `now`: where a skipped slot tries
// again.
std::time_t NextSlot(const SelfTestConfig& c, std::time_t now);

// What became of the last self-test of one UPS, from the outcomes of the
// test commands and the status bits of the records while it ran.
class SelfTestTracker {
  public:
    const SelfTestStatus& status() const { return status_; }
    bool running() const { return status_.result == SelfTestResult::InProgress; }
    void set_warn_drop(double percent) { warn_drop_ = percent; }
    // A status kept from before the start; one in progress is seen through
    // the first records, which show whether it still runs.
    void Restore(const SelfTestStatus& s);
    // A command's outcome; whether the status changed.
    bool OnCommand(const CommandEvent& e);
    // A polled record's status bits and readings; whether the status changed.
    bool OnRecord(const StatusBits& bits, const jx3model::Snapshot& snap, std::time_t at);

  private:
    void Begin(std::time_t at, const std::string& command, uint64_t id);
    void End(SelfTestResult r, std::string detail, std::time_t at);
    void Finish(std::time_t at);

    SelfTestStatus status_;
    double warn_drop_ = SelfTestConfig::kDefaultWarnDrop;
    uint64_t start_id_ = 0;   // the command that began it; 0 none
    bool seen_up_ = false;    // its bit was seen up
    bool unwatched_ = false;  // restored in progress: the host did not see it all
    bool deep_ = false;
    bool failed_ = false;           // the UPS failed bit came up
    bool low_ = false;              // the battery low bit came up
    bool utility_ = false;          // the utility failed
    std::string stopped_;           // who stopped it; "" none
    std::optional<double> before_;  // battery.voltage before the test
    std::optional<double> lowest_;  // its lowest during the test
    std::optional<double> last_;    // of the last record outside a test
};

// What is kept across a restart per UPS: the last test and the schedule's
// own times.
struct SelfTestSaved {
    SelfTestStatus status;
    std::time_t last_run = 0;  // the schedule last sent a test; 0 never
    std::time_t since = 0;     // the schedule was first seen; 0 never
};

// The file beside the database ("DB-selftest"), JSON, replaced whole on
// each change (rare: a test begins or ends, the schedule sends one).
std::string SelfTestFilePath(const std::string& db);
// What the file holds by data id; a missing file holds nothing; one that is
// no such file throws std::runtime_error.
std::map<uint32_t, SelfTestSaved> ReadSelfTestFile(const std::string& path);
// Writes it (a temporary file renamed over it); throws std::runtime_error.
void WriteSelfTestFile(const std::string& path, const std::map<uint32_t, SelfTestSaved>& all);

// The self-tests of every UPS of a host: each one's tracker and schedule,
// and the file that keeps them. The host feeds it the commands' outcomes
// and the states, and calls Tick when the next look is due.
class SelfTestBook {
  public:
    struct Hooks {
        std::function<const UpsState*(uint32_t)> state;
        // A shutdown is queued, on its way or showing.
        std::function<bool(uint32_t)> shutdown_pending;
        // A test's start is queued or on its way.
        std::function<bool(uint32_t)> test_pending;
        // Queues the schedule's command as any other.
        std::function<CommandSubmitted(const CommandRequest&)> submit;
        // A status changed (after the event that changed it).
        std::function<void(const UpsInfo&, const SelfTestStatus&)> changed;
    };
    explicit SelfTestBook(Hooks hooks);
    // What is still to be written goes to the file first.
    ~SelfTestBook();
    SelfTestBook(const SelfTestBook&) = delete;
    SelfTestBook& operator=(const SelfTestBook&) = delete;

    // The UPSes with their settings (by position), the file ("" none) and
    // the time now: what the file kept is restored, a new schedule counts
    // from now.
    void Start(const std::vector<UpsInfo>& upses, const std::vector<SelfTestConfig>& configs,
               const std::string& file, std::time_t now);
    std::optional<SelfTestStatus> Status(uint32_t data_id) const;
    // Some UPS has a schedule: Tick has work.
    bool scheduled() const;
    void OnCommand(const UpsInfo& ups, const CommandEvent& e);
    void OnState(const UpsInfo& ups, const UpsState& state);
    // Sends what the schedules have due at `now` (or says why not and
    // moves it to the next slot); the time of the next look.
    std::time_t Tick(std::time_t now);
    // Waits until the file holds the last status handed to it.
    void Flush();

  private:
    struct Unit {
        UpsInfo info;
        SelfTestConfig config;
        SelfTestTracker tracker;
        std::time_t last_run = 0;
        std::time_t since = 0;
        std::time_t retry_at = 0;     // a skipped slot tries again then
        bool seen_fresh = false;      // a fresh record came since the start
        std::time_t record_time = 0;  // the last record looked at
        int64_t record_seq = 0;
    };
    Unit* Find(uint32_t data_id);
    void Changed(Unit& u);
    void Save();

    // The file is written on a thread of its own, the newest status
    // replacing one not written yet: the host's loop never waits on the
    // disk (the write ends in an fsync).
    class FileWriter;

    Hooks hooks_;
    std::vector<Unit> units_;
    std::string file_;
    std::string save_error_;  // the last write's failure, logged once
    std::unique_ptr<FileWriter> writer_;
};

// "Done and passed" and the others, and the SelfTestResult of such a word.
std::optional<SelfTestResult> SelfTestResultOf(const std::string& text);

}  // namespace jx3engine
