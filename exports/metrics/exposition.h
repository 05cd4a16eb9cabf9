// The Prometheus text exposition (version 0.0.4) of the host's UPSes: one
// gauge family per reading of the readings table, the power source, the
// time of the last record, and counters of rounds and port reopens.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3metrics {

struct UpsCounters {
    uint64_t rounds_started = 0;
    uint64_t rounds_published = 0;
    uint64_t rounds_refused = 0;
    uint64_t rounds_timed_out = 0;
    uint64_t rounds_abandoned = 0;
    uint64_t port_reopens = 0;
};

// What the host's state says of the UPS beside its record.
struct UpsNow {
    bool fresh = true;   // false: its readings are not shown
    std::string status;  // ups.status words; "" not known
    std::vector<jx3engine::ThresholdAlarm> alarms;
    int charge_low = -1;   // battery.charge.low in percent; -1 not known
    int runtime_low = -1;  // battery.runtime.low in seconds; -1 not known
};

struct UpsMetrics {
    std::string name;  // the `ups` label
    UpsCounters counters;
    // The last record read from the UPS; empty until there is one.
    std::vector<unsigned char> record;
    std::time_t record_time = 0;  // seconds since the epoch
    // The host's one decoding of `record` (with its low-battery levels);
    // none: the record's readings are not shown.
    std::optional<jx3model::Snapshot> snapshot;
    UpsNow live;
    jx3engine::UpsIdent ident{};  // ups_info's labels
};

// Whether the metric is a ratio of a reading given in percent.
bool IsRatio(const jx3model::ReadingRow& r);
// The sample of a reading in the metric's base unit, as exact decimal text
// ("221.3", "-5", "50", "0.23" for 23 %), read with the reading's sign.
std::string SampleValue(const jx3model::ReadingRow& r, const unsigned char* record);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(std::string_view v);
// The HELP text of a metric family; rows sharing a metric (the phases of one
// quantity) share the part of their descriptions before the phase.
std::string FamilyHelp(std::string_view metric);

// The status words that each UPS has a ups_status sample of.
inline constexpr const char* kStatusFlags[] = {"OL", "OB", "LB", "BYPASS", "ALARM", "CAL", "FSD"};

// What the clients of one of the host's servers did.
struct ServerCounters {
    std::string server;  // the `server` label: "nut"
    uint64_t login_failures = 0;
    uint64_t refused = 0;
};

// The host's database writes (the host's StoreState).
struct StoreMetrics {
    uint64_t failures = 0;  // writes that failed
    uint64_t held = 0;      // records waiting in memory to be written
    uint64_t dropped = 0;   // records dropped because that queue was full
    bool checking = false;  // the integrity check of the file runs
    bool damaged = false;   // the check found the file damaged
    uint64_t reopened = 0;  // times the file was deleted or replaced and opened afresh
};

// How the MQTT export's broker acknowledges (the host's BrokerAcks).
struct BrokerMetrics {
    uint64_t stalled = 0;         // connections whose broker acknowledges nothing
    uint64_t stalls = 0;          // times a broker stopped acknowledging
    uint64_t unacknowledged = 0;  // messages sent, not acknowledged yet
};

// The MQTT export's families, without a label.
std::string RenderBroker(const BrokerMetrics& broker);

// The families of the database writes, without a label.
std::string RenderStore(const StoreMetrics& store);

// What a page keeps from one scrape to the next: each UPS's reading
// samples, made again only for a UPS whose record (or name) changed since,
// so that a UPS scraped more often than its records come is written once
// per record.
class ReadingCache {
  public:
    struct Ups {
        std::string name;
        std::vector<unsigned char> record;
        std::array<bool, jx3model::kReadingCount> present{};
        std::string text;  // every sample line, by family
        // Each family's lines in `text`, by the family's first reading.
        std::array<uint32_t, jx3model::kReadingCount> begin{}, end{};
    };
    // The entry of the UPS at `index`, made again when it no longer fits.
    const Ups& Of(std::size_t index, const UpsMetrics& ups, std::string_view label);
    // Room for `count` UPSes: entries already given out stay where they are
    // while Of is asked for no index beyond.
    void Reserve(std::size_t count) {
        if (upses_.size() < count) upses_.resize(count);
    }

  private:
    std::vector<Ups> upses_;
};

// The whole page, families in table order, UPSes in the given order. A
// family without a sample (no record yet, or every UPS stale) is left out.
// `now`: seconds since the epoch, for the records' age. The servers'
// counters follow, when there are servers. `cache`: kept by the caller
// from page to page; null, none kept.
std::string Render(const std::vector<UpsMetrics>& upses, std::time_t now,
                   const std::vector<ServerCounters>& servers = {}, ReadingCache* cache = nullptr);

}  // namespace jx3metrics
