// The MQTT export's one observer, inside the export. Each UPS has a client
// connection of its own, so that its availability topic can be that
// connection's last will. All connections run on one thread of the export,
// driven through libmosquitto's socket interface (mosquitto_socket,
// mosquitto_loop_read/write/misc); the host's loop thread only hands over,
// under a lock, the latest committed seq and the port state of each UPS,
// and wakes the thread through an eventfd.
//
// The history is the outbox (the host's OutboxAccess): the thread reads
// the rows after the last one the broker acknowledged and keeps that mark
// per UPS; the host writes the marks.
//
// By concern: mqtt_export.cpp the host's side and the start,
// mqtt_loop.cpp the thread's turns and sockets, mqtt_session.cpp the
// connections, mqtt_replay.cpp the records from the outbox,
// mqtt_publishing.cpp availability, state and discovery.
#pragma once

#include <mosquitto.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "exports/mqtt/mqtt_options.h"

namespace jx3mqtt {

using Clock = std::chrono::steady_clock;

// A connection that failed is tried again after this, doubling up to the
// cap, each delay shifted by up to a fifth so that a fleet does not come
// back in step after a broker restart.
inline constexpr double kFirstRetry = 0.5;
inline constexpr double kMaxRetry = 10.0;
// A connection attempt without an answer (CONNACK) by then is given up.
inline constexpr double kConnectTimeout = 10.0;
// Acknowledged marks are handed to the host at most this often: a mark
// lost in a crash only means those records are sent again.
inline constexpr double kMarkInterval = 5.0;
// At a clean stop, how long "offline" and the records in flight may take
// to be acknowledged.
inline constexpr double kStopWait = 3.0;
// Acknowledgements not needed at once are read this often.
inline constexpr double kAckRead = 1.0;
// A broker that acknowledges nothing for this many keepalives while
// messages wait has stopped: said, and the UPS shown as unavailable.
inline constexpr double kStallKeepalives = 3.0;

using jx3engine::OutboxRecord;

// What the host's loop thread hands over, per UPS by data id: the records
// committed since the thread last looked (so that it need not read them
// back), at most kFreshMax of them; beyond that they are dropped and the
// thread reads the outbox instead.
inline constexpr std::size_t kFreshMax = 64;
struct Handoff {
    std::deque<OutboxRecord> fresh;
    bool overflow = false;
    // The host's latest state of the UPS, once it has said.
    std::optional<bool> current;  // its record may be shown as current
    std::optional<int64_t> state_seq;
    std::string state_payload;  // the state message; "" none
    jx3model::LowLevels low;
    // Outcome messages of commands, oldest first, at most kResultsMax.
    std::deque<std::string> results;
};
inline constexpr std::size_t kResultsMax = 32;

class Exporter;

struct Flight {
    int mid = 0;
    int64_t seq = 0;
    bool acked = false;
};

struct Conn {
    Exporter* owner = nullptr;
    jx3engine::UpsInfo ups;
    std::string client_id, state_topic, record_topic, avail_topic, command_topic, result_topic;
    std::deque<std::string> results;  // outcome messages to publish
    mosquitto* mosq = nullptr;
    enum class State { Waiting, Connecting, Up } state = State::Waiting;
    Clock::time_point retry_at{};
    Clock::time_point connect_deadline{};
    double retry_delay = kFirstRetry;
    bool refused = false;
    int last_rc = MOSQ_ERR_SUCCESS;  // of the last read or write that failed
    int last_errno = 0;              // with it
    std::string last_error;          // the library's last error line (TLS)

    int64_t delivered = 0;  // every record up to this one acknowledged
    int64_t sent = 0;       // the last record handed to the library in this session
    // The outbox was read to its end in this session and no handed-over
    // record was dropped since: every later record is in `fresh`.
    bool exhausted = false;
    std::deque<OutboxRecord> fresh;  // handed over, oldest first
    std::deque<Flight> flights;
    std::deque<OutboxRecord> ahead;  // read, not sent yet
    std::set<int> control;           // availability and discovery messages not acknowledged
    // The host's state: whether the UPS is current (availability), the
    // seq of its newest record and that record's state message. Records
    // before it are held ones and go to the record topic; it goes to the
    // retained state topic, and again whenever the state changes.
    bool current = false;
    int64_t state_seq = 0;
    std::string state_payload;
    bool state_pending = false;
    // What this session last published on the state topic: the host's
    // state of a record comes just after the record itself, and when it
    // says the same, the broker has it already.
    std::string state_sent;
    jx3model::LowLevels low;
    std::string availability;  // what this session last published
    // Since when messages have waited for an acknowledgement with none
    // coming (the last one, or the first message sent after none waited);
    // unset while nothing waits.
    std::optional<Clock::time_point> ack_wait_since;
    bool stalled = false;  // the broker has acknowledged nothing for too long
};

class Exporter : public jx3engine::HostObserver {
  public:
    Exporter(const MqttConfig& config, jx3engine::HostApi& host);
    ~Exporter() override;

    // The marks of the polled UPSes, with their names kept beside them,
    // and the UPSes the outbox has marks of but that are no longer polled.
    // Throws StoreReadError when the outbox cannot be read.
    void InitMarks(const std::vector<jx3engine::UpsInfo>& upses);

    // --- the host's loop thread (mqtt_export.cpp) -----------------------------
    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnPublished(const jx3engine::UpsInfo& ups, const jx3engine::PublishedRecord& rec) override;
    void OnStoredLate(const jx3engine::UpsInfo& ups,
                      const jx3engine::PublishedRecord& rec) override;
    void OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) override;
    void OnCommandEvent(const jx3engine::UpsInfo& ups, const jx3engine::CommandEvent& ev) override;
    void OnSelfTest(const jx3engine::UpsInfo& ups, const jx3engine::SelfTestStatus& s) override {
        self_tests_[ups.data_id] = s;
    }
    void OnStopping() override { StopThread(); }

  private:
    void SetBudget(double interval);
    void Wake();
    void StopThread();

    // --- the export's thread: its turns (mqtt_loop.cpp) ------------------------
    void Run();
    void StartLoop();
    void StepStop(Clock::time_point now);
    bool Stopped(Clock::time_point now) const;
    Clock::time_point WakeAt(Clock::time_point now) const;
    bool PollSockets(Clock::time_point now, Clock::time_point until, bool read_all);
    void LookAfterConnections(Clock::time_point now);
    void WatchAcks(Conn& c, Clock::time_point now);
    void Unstall(Conn& c);
    void FinishLoop();

    // --- connections and sessions (mqtt_session.cpp) ---------------------------
    static void OnConnectCb(mosquitto*, void* obj, int rc);
    static void OnDisconnectCb(mosquitto*, void* obj, int rc);
    static void OnPublishCb(mosquitto*, void* obj, int mid);
    static void OnLogCb(mosquitto*, void* obj, int level, const char* text);
    static void OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m);
    void OnMessage(Conn& c, const mosquitto_message& m);
    // On the host's loop: a command from the command topic to the host,
    // and an outcome message handed to the export's thread.
    void Submit(const jx3engine::UpsInfo& ups, const std::string& payload);
    void HandResult(uint32_t data_id, std::string message);
    std::string Broker() const;
    void LogLink(const std::string& key, const std::string& text);
    void Retry(Conn& c, Clock::time_point now);
    static std::string Reason(const Conn& c);
    void Connect(Conn& c, Clock::time_point now);
    void OnConnect(Conn& c, int rc);
    void OnDisconnect(Conn& c, int rc);
    void OnAck(Conn& c, int mid);
    void Advance(Conn& c);
    void Publish(Conn& c, const std::string& topic, const std::string& payload, bool retain,
                 int* mid);

    // --- records from the outbox (mqtt_replay.cpp) -----------------------------
    void TakeHandoff();
    void Pump(Clock::time_point now);
    bool FillAhead(Conn& c);
    void SendRecord(Conn& c, const OutboxRecord& row);
    static void DropSent(Conn& c);
    static bool HasWork(Conn& c);
    void LogDb(const std::string& text);
    void SaveMarks(Clock::time_point now, bool force);
    bool WantsTokens() const;

    // --- availability, state and discovery (mqtt_publishing.cpp) ---------------
    void PublishControl();
    void PublishDiscovery(Conn& c);
    // The retained topics of the UPSes no longer polled, emptied on the
    // first connection up; their marks go once the broker has it all.
    void ClearRetired(Conn& c);
    void RetiredAcked(Conn& c, int mid);
    void RetiredLost(Conn& c);

    MqttConfig config_;
    jx3engine::OutboxAccess& outbox_;
    const jx3engine::HostApi& host_;
    jx3engine::BrokerAcks& acks_;
    jx3engine::HostApi& commands_host_;  // the commands go to it on its loop
    // False once the exporter is gone: a command posted to the loop before
    // then is dropped. Read and written on the host's loop only.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    jx3model::LowLevels low_;
    int wake_fd_ = -1;
    std::thread thread_;
    // The self-test status of each UPS, for its next state message (the
    // host's loop thread only).
    std::map<uint32_t, jx3engine::SelfTestStatus> self_tests_;

    // Shared with the host's loop thread.
    std::mutex mutex_;
    std::map<uint32_t, Handoff> handoff_;
    double interval_;  // the host's, as of the last record handed over
    bool stop_ = false;
    std::atomic<bool> woken_{false};

    // The export's thread only (and the start, before the thread runs).
    std::vector<std::unique_ptr<Conn>> conns_;
    std::map<uint32_t, int64_t> marks_;
    bool marks_dirty_ = false;
    // UPSes with a mark that are no longer polled (their names, when
    // known), the connection clearing their topics and what it waits for.
    std::vector<jx3engine::MarkedUps> retired_;
    std::set<std::string> polled_names_;
    Conn* retire_conn_ = nullptr;
    std::set<int> retire_mids_;
    bool retire_logged_ = false;
    Clock::time_point next_mark_save_{};
    bool stop_asked_ = false;
    bool stopping_ = false;
    MqttBudget budget_;
    double budget_interval_ = 0.0;  // the interval budget_ is for
    double tokens_ = 0.0;
    std::size_t turn_ = 0;  // the connection whose turn it is for the next token
    Clock::time_point refilled_{};
    std::string last_link_;
    std::string last_db_error_;
    std::minstd_rand rng_;
    // What one turn of Run leaves for the next.
    struct Loop {
        std::optional<Clock::time_point> stop_deadline;
        bool offline_sent = false;
        Clock::duration misc_every{};
        Clock::time_point next_misc{};
        Clock::time_point next_ack_read{};
        bool wake_seen = true;  // the eventfd was readable at the last poll
        std::vector<pollfd> fds;
        std::vector<Conn*> polled;
    } loop_;
};

}  // namespace jx3mqtt
