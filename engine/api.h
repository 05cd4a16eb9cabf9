// The host's public API: all that an export (the UPS network protocol
// server, MQTT, metrics, the web page, SNMP, the service manager) sees of
// the engine. The host tells its observers about its devices; every call
// comes on the host's event loop thread, so an export that also runs its
// sockets on that loop needs no lock; one with a thread of its own copies
// what it needs and hands it over.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/jx3_50m_snapshot.h"
#include "store/store_state.h"

namespace jx3host {

// Grows when a change of this header asks something new of the exports.
inline constexpr int kHostApiVersion = 3;

// One polled UPS, as the exports name it.
struct UpsInfo {
    uint32_t data_id = 0;
    std::string name;  // the UPS's name for the clients: "jx3-<data id>" unless configured
    std::string port;  // the serial port it is polled on
};

// A record the host published, once its history row is committed.
struct PublishedRecord {
    int64_t seq = 0;            // the history row's seq; 0 when the record has no row of its own
    std::string saved_at;       // local time text of the record ("YYYY-MM-DD HH:MM:SS")
    std::time_t unix_time = 0;  // the same moment, seconds since the epoch
    bool restored = false;      // restored from the cache at start, not read from the UPS
    std::vector<unsigned char> record;
    // What the answers said beyond the record (absent fields, status bits);
    // none for a record stored before the host kept it: every field present.
    std::optional<jx3::Annex> annex;
    // The record decoded once by the host, with its annex, for every
    // export; none for a record of another size. Its status is that of the
    // low-battery levels `low` (the host's when it was published).
    std::optional<jx3::Snapshot> snapshot;
    jx3::LowLevels low;

    // The record decoded with `levels`: the host's decoding when it was
    // made with them, else one made now (a record made by hand, other
    // levels; the status is all that depends on them).
    jx3::Snapshot Decode(const jx3::LowLevels& levels) const {
        if (snapshot && low == levels) return *snapshot;
        return jx3::Decode(record.data(), annex ? &*annex : nullptr, levels);
    }
};

// A threshold signal of the settings, as the host last checked it.
struct ThresholdAlarm {
    std::string signal;   // the signal's key in the settings
    std::string reading;  // what it watches ("input.voltage", or a record member)
    bool below = false;   // raised below the threshold, not above it
    double threshold = 0.0;
    bool raised = false;
};

// What every export shows of one UPS: computed by the host once per record
// and again when the UPS turns stale, a setting changes or a client forces
// a shutdown. No export works out status or staleness on its own.
struct UpsState {
    // Whether the record may be shown as current. Stale before the first
    // record, after the port failed (until a record comes again), and once
    // no record came for three intervals.
    bool fresh = false;
    std::string stale_why;  // "" while fresh: "no record yet", "port failed", ...
    bool has_record = false;
    PublishedRecord record;  // the last record; empty before the first
    jx3::Snapshot snapshot;  // its readings, decoded with `low`
    // ups.status: the UPS's own words, ALARM while a threshold alarm is
    // raised, FSD first from a primary client's forced shutdown until the
    // UPS has been back on line for the host's fsd-clear-after (or an
    // administrator cleared it).
    std::string status;
    // ups.alarm: the UPS's own failures and the raised threshold alarms,
    // "; " between them; "" none.
    std::string alarm;
    std::vector<ThresholdAlarm> alarms;  // every threshold signal, raised or not
    bool fsd = false;
    jx3::LowLevels low;     // battery.charge.low and battery.runtime.low
    double interval = 0.0;  // the host's seconds between rounds
    uint64_t version = 0;   // grows with every state handed out

    // Whether `flag` ("OB", "LB", "FSD", ...) is one of the status words.
    bool HasFlag(const std::string& flag) const {
        std::size_t at = 0;
        while (at <= status.size()) {
            std::size_t end = status.find(' ', at);
            if (end == std::string::npos) end = status.size();
            if (status.compare(at, end - at, flag) == 0) return true;
            at = end + 1;
        }
        return false;
    }
};

// How a poll round ended.
enum class RoundEnd : uint8_t {
    Published,  // all three answers taken, record published
    Refused,    // an answer refused by the plug-in (or an overflow)
    TimedOut,   // the round timeout passed
    Abandoned,  // the port failed, or the next round started first
};

// What changed in a UPS's state that the site watches: power source, low
// battery, the forced shutdown and whether records come.
enum class PowerEventKind : uint8_t {
    OnBattery,
    BackOnLine,
    LowBattery,
    FsdSet,
    FsdCleared,
    CommLost,
    CommBack,
};

struct PowerEvent {
    PowerEventKind kind = PowerEventKind::OnBattery;
    std::time_t at = 0;    // wall-clock time of the change
    std::string detail;    // "" or why: "no record for 15 s", "on line for 60 s", ...
    bool warning = false;  // the site must act: on battery, low battery, FSD set, comm lost
};

// The event's name in the log, the events list and the exports: "on battery",
// "back on line", "low battery", "forced shutdown set", "forced shutdown
// cleared", "communication lost", "communication back".
inline const char* PowerEventName(PowerEventKind kind) {
    switch (kind) {
        case PowerEventKind::OnBattery:
            return "on battery";
        case PowerEventKind::BackOnLine:
            return "back on line";
        case PowerEventKind::LowBattery:
            return "low battery";
        case PowerEventKind::FsdSet:
            return "forced shutdown set";
        case PowerEventKind::FsdCleared:
            return "forced shutdown cleared";
        case PowerEventKind::CommLost:
            return "communication lost";
        case PowerEventKind::CommBack:
            return "communication back";
    }
    return "";
}

// A threshold of the settings crossed (raised) or crossed back (cleared).
struct ThresholdEvent {
    std::string signal;  // the signal's settings key
    std::string field;   // the record member it watches
    bool raised = false;
    bool below = false;  // a "below" threshold
};

// What the clients of one of the host's servers did that the site may want
// to watch (the metrics show it): kept by the host, counted by the server
// on the event loop thread.
struct ClientCounts {
    // LOGINs refused: unknown user, wrong password or UPS, too many waiting.
    uint64_t login_failures = 0;
    // Connections closed at once at the client limit.
    uint64_t refused = 0;
};

class HostObserver {
  public:
    virtual ~HostObserver() = default;
    // The host is about to poll: the database is open and each port has been
    // tried once.
    virtual void OnReady(const std::vector<UpsInfo>&) {}
    virtual void OnRoundStarted(const UpsInfo&) {}
    virtual void OnRoundEnded(const UpsInfo&, RoundEnd) {}
    // While the database fails, records are published with seq 0 and
    // written later: OnStoredLate hands each one over again once it has its
    // row (oldest first; exports that show the latest record ignore it).
    virtual void OnPublished(const UpsInfo&, const PublishedRecord&) {}
    virtual void OnStoredLate(const UpsInfo&, const PublishedRecord&) {}
    // The database began or stopped failing, or the counts changed while it
    // fails; called after the loop pass's records were published.
    virtual void OnStoreState(const StoreState&) {}
    // The port was opened (`open`) or found failed and closed.
    virtual void OnPortState(const UpsInfo&, bool /*open*/) {}
    // The UPS's state changed (a record, staleness, a setting, FSD). Comes
    // after the OnPublished of the record it was computed from.
    virtual void OnState(const UpsInfo&, const UpsState&) {}
    // A threshold alarm raised or cleared; those still raised from before
    // the start come right after OnReady.
    virtual void OnThreshold(const UpsInfo&, const ThresholdEvent&) {}
    // A power event of the UPS's state, once per change (the host logs
    // each); comes after the OnState of the state that made it.
    virtual void OnPowerEvent(const UpsInfo&, const PowerEvent&) {}
    // Once per pass of the event loop, after the pass's rows are committed.
    virtual void OnLoopPass() {}
    // The host is stopping; the event loop runs no more handlers.
    virtual void OnStopping() {}
};

// The host as its exports see it. Exports are made once the devices are
// created and before polling starts, and are called on the loop thread.
class HostApi {
  public:
    virtual ~HostApi() = default;
    // The loop that serves the ports; exports put their sockets on it too.
    virtual boost::asio::io_context& io() = 0;
    // An export registers before polling starts.
    virtual void AddObserver(HostObserver* observer) = 0;
    // The polled UPSes as the exports name them, in device order; their
    // ports are known once polling has begun.
    virtual std::vector<UpsInfo> Upses() const = 0;
    // The seconds between rounds and the low-battery levels, as now
    // configured (a reload may change them).
    virtual double interval() const = 0;
    virtual jx3::LowLevels low_levels() const = 0;
    // The counts of the server `name` ("nut"), made on first use; the entry
    // stays put, so a server may keep the reference.
    virtual ClientCounts& ClientCountsOf(const std::string& name) = 0;
    virtual const std::map<std::string, ClientCounts>& client_counts() const = 0;
    // How the database's writes fare.
    virtual StoreState StoreStatus() const = 0;
    // A primary client's forced shutdown of a UPS: FSD in its status for
    // every export, held while the UPS is on battery and until it has been
    // back on line for the host's fsd-clear-after. False for a data id not
    // polled.
    virtual bool ForceShutdown(uint32_t data_id) = 0;
    // The state every export shows of a UPS (once polling has begun).
    virtual const UpsState* State(uint32_t data_id) const = 0;
};

}  // namespace jx3host
