// The host's public API: all that an export (the UPS network protocol
// server, MQTT, metrics, the web page, SNMP, the service manager) sees of
// the engine. The host tells its observers about its devices; every call
// comes on the host's event loop thread, so an export that also runs its
// sockets on that loop needs no lock; one with a thread of its own copies
// what it needs and hands it over.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/alarm.h"
#include "model/jx3_50m_snapshot.h"
#include "store/store_state.h"

namespace jx3engine {

// What a UPS is, as its port's configuration says: the UPS's answers do
// not tell (the RT text's meaning is not known). Empty: not configured.
struct UpsIdent {
    std::string mfr;     // ups.mfr
    std::string model;   // ups.model
    std::string serial;  // ups.serial
    bool operator==(const UpsIdent& o) const {
        return mfr == o.mfr && model == o.model && serial == o.serial;
    }
};

// One polled UPS, as the exports name it.
struct UpsInfo {
    uint32_t data_id = 0;
    std::string name;  // the UPS's name for the clients: "jx3-<data id>" unless configured
    std::string port;  // the serial port it is polled on
    UpsIdent ident{};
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
    std::optional<jx3model::Annex> annex;
    // The record decoded once by the host, with its annex, for every
    // export; none for a record of another size. Its status is that of the
    // low-battery levels `low` (the host's when it was published).
    std::optional<jx3model::Snapshot> snapshot;
    jx3model::LowLevels low;

    // The record decoded with `levels`: the host's decoding when it was
    // made with them, else one made now (a record made by hand, other
    // levels; the status is all that depends on them).
    jx3model::Snapshot Decode(const jx3model::LowLevels& levels) const {
        if (snapshot && low == levels) return *snapshot;
        return jx3model::Decode(record.data(), annex ? &*annex : nullptr, levels);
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
    PublishedRecord record;       // the last record; empty before the first
    jx3model::Snapshot snapshot;  // its readings, decoded with `low`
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
    jx3model::LowLevels low;  // battery.charge.low and battery.runtime.low
    double interval = 0.0;    // the host's seconds between rounds
    uint64_t version = 0;     // grows with every state handed out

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

// How the MQTT export's broker acknowledges what it is sent (the metrics
// show it): kept by the host, written by the export's own thread.
struct BrokerAcks {
    std::atomic<bool> used{false};     // an MQTT export runs
    std::atomic<uint32_t> stalled{0};  // connections whose broker acknowledges nothing
    std::atomic<uint64_t> stalls{0};   // times a connection's broker stopped, since the start
    std::atomic<uint64_t> unacknowledged{0};  // messages sent and not acknowledged yet
};

// --- commands to a UPS -----------------------------------------------------

// Why the host refused a command before anything reached the line; each
// kind has the clients' error (CommandErrorCode) and a text of its own.
enum class CommandError : uint8_t {
    None,
    UnknownUps,       // no UPS of that data id is polled
    NotSupported,     // no such command
    InvalidValue,     // a value out of range, or one the command takes none of
    Disabled,         // commands are not enabled in the host's configuration
    AccessDenied,     // the user may not send it
    Stale,            // the UPS's data are stale: its line is not answering
    QueueFull,        // the UPS's queue holds as many as it takes
    ShutdownPending,  // a shutdown is queued, on its way or showing already
};

// The clients' error word for it (the UPS network protocol's).
inline const char* CommandErrorCode(CommandError e) {
    switch (e) {
        case CommandError::None:
            return "";
        case CommandError::UnknownUps:
            return "UNKNOWN-UPS";
        case CommandError::NotSupported:
            return "CMD-NOT-SUPPORTED";
        case CommandError::InvalidValue:
            return "INVALID-VALUE";
        case CommandError::Disabled:
        case CommandError::AccessDenied:
            return "ACCESS-DENIED";
        case CommandError::Stale:
            return "DATA-STALE";
        case CommandError::QueueFull:
        case CommandError::ShutdownPending:
            return "INVALID-ARGUMENT";
    }
    return "";
}

// A command as a client asks for it.
struct CommandRequest {
    uint32_t data_id = 0;
    std::string command;  // the clients' name: "beeper.toggle"
    std::string value;    // "" none
    std::string who;      // the user; for the log and the events
    std::string where;    // the client: "nut 127.0.0.1:40112", "mqtt", ...
    // The caller's permission for the shutdowns (its user lists them).
    bool may_shutdown = false;
};

// What became of a command once it was queued.
enum class CommandOutcome : uint8_t {
    Taken,         // sent, and the UPS answered nothing or "(ACK"
    RefusedByUps,  // "(NAK", or an answer that is none of those
    Confirmed,     // its status bit showed the effect
    NotConfirmed,  // the status bit did not show it within a few rounds
    Dropped,       // never sent: the port failed or the host stopped
};

inline const char* CommandOutcomeName(CommandOutcome o) {
    switch (o) {
        case CommandOutcome::Taken:
            return "taken";
        case CommandOutcome::RefusedByUps:
            return "refused by the UPS";
        case CommandOutcome::Confirmed:
            return "confirmed";
        case CommandOutcome::NotConfirmed:
            return "not confirmed";
        case CommandOutcome::Dropped:
            return "dropped";
    }
    return "";
}

struct CommandEvent {
    uint64_t id = 0;  // the host's number of the command, from 1
    CommandRequest request;
    std::string bytes;  // as sent ("T\r"); "" before
    CommandOutcome outcome = CommandOutcome::Taken;
    std::string detail;  // the answer, or why
    std::time_t at = 0;
    bool final = false;  // nothing more comes of this command
};

using CommandDone = std::function<void(const CommandEvent&)>;

struct CommandSubmitted {
    uint64_t id = 0;  // 0 when refused
    CommandError error = CommandError::None;
    std::string why;  // the refusal as logged
};

// The delays the shutdown commands send, in seconds (ups.delay.shutdown
// and ups.delay.start).
struct CommandDelays {
    int shutdown = 0;
    int start = 0;
};

// --- the battery self-test ------------------------------------------------

// How the last battery self-test of a UPS went, as the host watched it.
enum class SelfTestResult : uint8_t { NoTest, InProgress, Passed, Warning, Error, Aborted };

// The clients' words for it (ups.test.result): "No test initiated", "In
// progress", "Done and passed", "Done and warning", "Done and error",
// "Aborted".
inline const char* SelfTestResultText(SelfTestResult r) {
    switch (r) {
        case SelfTestResult::NoTest:
            return "No test initiated";
        case SelfTestResult::InProgress:
            return "In progress";
        case SelfTestResult::Passed:
            return "Done and passed";
        case SelfTestResult::Warning:
            return "Done and warning";
        case SelfTestResult::Error:
            return "Done and error";
        case SelfTestResult::Aborted:
            return "Aborted";
    }
    return "";
}

struct SelfTestStatus {
    SelfTestResult result = SelfTestResult::NoTest;
    std::string detail;       // why a warning/error/abort, "" otherwise
    std::time_t started = 0;  // 0: never
    std::time_t ended = 0;    // 0: running or never
    std::string command;      // the command that began it ("test.battery.start.quick")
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
    virtual void OnStoreState(const jx3store::StoreState&) {}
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
    // A command's outcome (taken, refused by the UPS, confirmed or not),
    // after its asker heard it; the host logs each.
    virtual void OnCommandEvent(const UpsInfo&, const CommandEvent&) {}
    // The UPS's self-test status: each UPS's once right after OnReady, then
    // whenever it changes (a test begun or ended), from the OnCommandEvent
    // or the state that changed it (the host sees a state before the
    // exports do).
    virtual void OnSelfTest(const UpsInfo&, const SelfTestStatus&) {}
    // Once per pass of the event loop, after the pass's rows are committed.
    virtual void OnLoopPass() {}
    // The host is stopping; the event loop runs no more handlers.
    virtual void OnStopping() {}
};

// A read of the host's database that failed (none there yet, locked past
// the timeout, not the host's): what() says why.
struct StoreReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The rows a history read asks for.
struct HistoryRange {
    std::optional<uint32_t> data_id;  // only this UPS's; none: every UPS's
    std::optional<int64_t> since;     // saved at or after this, seconds since the epoch
    std::optional<int64_t> until;     // saved at or before it
};

// A history row as the host stored it.
struct StoredRecord {
    int64_t seq = 0;
    int64_t data_id = 0;   // as stored: a row another program wrote may hold any integer
    std::string saved_at;  // local time text ("YYYY-MM-DD HH:MM:SS")
    std::vector<unsigned char> record;     // of any size: check with jx3model::IsWholeRecord
    std::optional<jx3model::Annex> annex;  // none: stored by an older host, every field present
};

// The database as one read job sees it; valid only while the job runs.
// Every call throws StoreReadError when the database cannot be read.
class HistoryView {
  public:
    virtual ~HistoryView() = default;
    // History rows in the range, oldest first.
    virtual void Records(const HistoryRange& range,
                         const std::function<void(const StoredRecord&)>& each) = 0;
    // Alarm rows, raised and cleared, whose time is in the range, oldest first.
    virtual void Alarms(const HistoryRange& range,
                        const std::function<void(const jx3model::AlarmRow&)>& each) = 0;
    // The alarms now raised, by data id and signal.
    virtual std::vector<jx3model::AlarmRow> RaisedAlarms() = 0;
};

// The host's history for the exports that show it. The host reads it off
// its loop, on threads and connections of its own; a job hands what it made
// back to the loop by posting to io().
class HistoryReader {
  public:
    virtual ~HistoryReader() = default;
    // Runs `job` on one of the host's reader threads (two: a page asks for
    // its history and its events at once). The job must not touch what the
    // loop thread owns; an exception it lets out is logged and dropped. The
    // queue is the callers' to bound: one job per request waiting.
    virtual void Read(std::function<void(HistoryView&)> job) = 0;
};

// A history row as the MQTT export sends it.
struct OutboxRecord {
    int64_t seq = 0;
    std::vector<unsigned char> record;
    std::optional<jx3model::Annex> annex;  // none: every field present
};

// A UPS with a delivery mark, by the name it last had for the MQTT export;
// none for a mark from before names were kept.
struct MarkedUps {
    uint32_t data_id = 0;
    std::optional<std::string> name;
};

// The history as the MQTT export's outbox: the rows of each UPS after the
// last one the broker acknowledged, and that mark per UPS. Reads are made
// on the caller's thread, one caller at a time (the export's thread), on a
// connection the host keeps for them; the marks are written on a thread
// and connection of the host's, since a write waits for the host's writer.
class OutboxAccess {
  public:
    virtual ~OutboxAccess() = default;
    // The UPS's mark. A UPS the outbox has not seen before starts after its
    // latest row: history from before the export was set up is not sent.
    // Throws StoreReadError (the database cannot be opened or has no outbox).
    virtual int64_t Mark(uint32_t data_id) = 0;
    // Keeps `name` beside the UPS's mark (made by Mark); throws
    // StoreReadError.
    virtual void SetName(uint32_t data_id, const std::string& name) = 0;
    // Every UPS with a mark; throws StoreReadError.
    virtual std::vector<MarkedUps> Marked() = 0;
    // Drops the UPS's mark; throws StoreReadError.
    virtual void Forget(uint32_t data_id) = 0;
    // At most `limit` of the UPS's rows after `seq`, oldest first; throws
    // StoreReadError.
    virtual std::deque<OutboxRecord> After(uint32_t data_id, int64_t seq, int limit) = 0;
    // The marks to write, without waiting: marks posted while others are
    // being written replace them, and a failed write is tried again.
    virtual void PostMarks(const std::map<uint32_t, int64_t>& marks) = 0;
    // Writes what was posted and not written (one attempt more if the last
    // one failed) and returns once that is done.
    virtual void FlushMarks() = 0;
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
    virtual jx3model::LowLevels low_levels() const = 0;
    // The counts of the server `name` ("nut"), made on first use; the entry
    // stays put, so a server may keep the reference.
    virtual ClientCounts& ClientCountsOf(const std::string& name) = 0;
    virtual const std::map<std::string, ClientCounts>& client_counts() const = 0;
    // How the database's writes fare.
    virtual jx3store::StoreState StoreStatus() const = 0;
    // The MQTT export's acknowledgements, for the metrics.
    virtual BrokerAcks& Acks() = 0;
    // A primary client's forced shutdown of a UPS: FSD in its status for
    // every export, held while the UPS is on battery and until it has been
    // back on line for the host's fsd-clear-after. False for a data id not
    // polled.
    virtual bool ForceShutdown(uint32_t data_id) = 0;
    // The state every export shows of a UPS (once polling has begun).
    virtual const UpsState* State(uint32_t data_id) const = 0;
    // The history and the alarms of the database, for the exports that
    // show them; usable from the start, read once there is a database.
    virtual HistoryReader& History() = 0;
    // The MQTT export's outbox; opened on first use, which must come once
    // the database is open.
    virtual OutboxAccess& Outbox() = 0;

    // Whether the configuration enables commands at all (--allow-commands).
    virtual bool CommandsAllowed() const = 0;
    // Queues a command for its UPS: sent on its line between two rounds;
    // `done` hears each outcome (the last one final) on the loop thread.
    // A refusal is logged and returned, and nothing reaches the line.
    virtual CommandSubmitted SubmitCommand(const CommandRequest& request, CommandDone done) = 0;
    // The shutdown delays of a UPS; none for a data id not polled.
    virtual std::optional<CommandDelays> Delays(uint32_t data_id) const = 0;
    // Sets "ups.delay.shutdown" or "ups.delay.start" (seconds, as text);
    // None, or why not (logged with who and where).
    virtual CommandError SetDelay(uint32_t data_id, const std::string& var,
                                  const std::string& value, const std::string& who,
                                  const std::string& where) = 0;
    // How the UPS's last battery self-test went; nullopt: no such UPS.
    virtual std::optional<SelfTestStatus> SelfTest(uint32_t data_id) const = 0;
};

}  // namespace jx3engine
