// The MQTT export. Each UPS has a client connection of its own, so that its
// availability topic can be that connection's last will. All connections
// run on one thread of the export, driven through libmosquitto's socket
// interface (mosquitto_socket, mosquitto_loop_read/write/misc); the host's
// loop thread only hands over, under a lock, the latest committed seq and
// the port state of each UPS, and wakes the thread through an eventfd.
//
// The history table is the outbox (store/outbox.h): the thread reads the
// rows after the last one the broker acknowledged, through a database
// connection of its own, and keeps that mark per UPS.
#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/seconds.h"
#include "common/sqlite_db.h"
#include "driver/jx3_50m_data.h"
#include "engine/api.h"
#include "exports/mqtt/mqtt_messages.h"
#include "exports/mqtt/mqtt_options.h"
#include "store/outbox.h"

namespace jx3mqtt {

namespace {

using Clock = std::chrono::steady_clock;

// A connection that failed is tried again after this, doubling up to the
// cap, each delay shifted by up to a fifth so that a fleet does not come
// back in step after a broker restart.
constexpr double kFirstRetry = 0.5;
constexpr double kMaxRetry = 10.0;
// A connection attempt without an answer (CONNACK) by then is given up.
constexpr double kConnectTimeout = 10.0;
// Acknowledged marks are written at most this often: a mark lost in a
// crash only means those records are sent again.
constexpr double kMarkInterval = 5.0;
// At a clean stop, how long "offline" and the records in flight may take
// to be acknowledged.
constexpr double kStopWait = 3.0;
// Acknowledgements not needed at once are read this often.
constexpr double kAckRead = 1.0;

using jx3host::Seconds;

#ifndef JX3_VERSION
#define JX3_VERSION "unversioned"
#endif
constexpr const char* kVersion = JX3_VERSION;

using jx3host::Outbox;
using jx3host::OutboxRow;

// Writes the delivery marks on a thread of its own, through a database
// connection of its own: a write waits for the host's writer and for the
// disk, at times for a tenth of a second or more, and the records being
// sent meanwhile should not. Marks posted while one is being written
// replace each other; only the latest matters.
class MarkWriter {
  public:
    explicit MarkWriter(const std::string& db) : outbox_(db) {}
    ~MarkWriter() { Stop(); }

    void Start() {
        thread_ = std::thread([this] { Run(); });
    }

    void Post(const std::map<uint32_t, int64_t>& marks) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_ = marks;
            has_pending_ = true;
        }
        wake_.notify_one();
    }

    // Writes what was posted (one attempt more if the last one failed) and
    // ends the thread.
    void Stop() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

  private:
    void Run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return has_pending_ || stop_; });
            if (!has_pending_) return;
            std::map<uint32_t, int64_t> marks = std::move(pending_);
            has_pending_ = false;
            const bool last = stop_;
            lock.unlock();
            const bool ok = Write(marks);
            lock.lock();
            if (ok || last) {
                if (stop_ && !has_pending_) return;
                continue;
            }
            // Tried again after a while, unless newer marks came meanwhile.
            if (!has_pending_) {
                pending_ = std::move(marks);
                has_pending_ = true;
            }
            wake_.wait_for(lock, Seconds(kMarkInterval), [this] { return stop_; });
        }
    }

    bool Write(const std::map<uint32_t, int64_t>& marks) {
        try {
            outbox_.SaveMarks(marks);
        } catch (const std::exception& e) {
            const std::string text = std::string("cannot write the delivery marks: ") + e.what();
            if (text != last_error_) JX3_LOG_ERROR("mqtt: " << text << "; trying again");
            last_error_ = text;
            return false;
        }
        if (!last_error_.empty()) {
            last_error_.clear();
            JX3_LOG("mqtt: the delivery marks are written again");
        }
        return true;
    }

    Outbox outbox_;  // only its marks are used
    std::string last_error_;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<uint32_t, int64_t> pending_;
    bool has_pending_ = false;
    bool stop_ = false;
};

// What the host's loop thread hands over, per UPS by data id: the records
// committed since the thread last looked (so that it need not read them
// back), at most kFreshMax of them; beyond that they are dropped and the
// thread reads the outbox instead.
constexpr std::size_t kFreshMax = 64;
struct Handoff {
    std::deque<OutboxRow> fresh;
    bool overflow = false;
    // The host's latest state of the UPS, once it has said.
    std::optional<bool> current;  // its record may be shown as current
    std::optional<int64_t> state_seq;
    std::string state_payload;  // the state message; "" none
    jx3::LowLevels low;
};

class Exporter;

struct Flight {
    int mid = 0;
    int64_t seq = 0;
    bool acked = false;
};

struct Conn {
    Exporter* owner = nullptr;
    jx3host::UpsInfo ups;
    std::string client_id, state_topic, record_topic, avail_topic;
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
    std::deque<OutboxRow> fresh;  // handed over, oldest first
    std::deque<Flight> flights;
    std::deque<OutboxRow> ahead;  // read, not sent yet
    std::set<int> control;        // availability and discovery messages not acknowledged
    // The host's state: whether the UPS is current (availability), the
    // seq of its newest record and that record's state message. Records
    // before it are held ones and go to the record topic; it goes to the
    // retained state topic, and again whenever the state changes.
    bool current = false;
    int64_t state_seq = 0;
    std::string state_payload;
    bool state_pending = false;
    jx3::LowLevels low;
    std::string availability;  // what this session last published
};

class Exporter : public jx3host::HostObserver {
  public:
    Exporter(const MqttConfig& config, const std::string& db, const jx3host::HostApi& host)
        : config_(config),
          outbox_(db),
          marks_writer_(db),
          host_(host),
          low_(host.low_levels()),
          interval_(host.interval()) {
        wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd_ < 0)
            throw BadMqttInput(std::string("cannot make an eventfd: ") + std::strerror(errno));
        mosquitto_lib_init();
    }

    ~Exporter() override {
        StopThread();
        for (auto& c : conns_)
            if (c->mosq != nullptr) mosquitto_destroy(c->mosq);
        mosquitto_lib_cleanup();
        ::close(wake_fd_);
    }

    void InitMarks(const std::vector<uint32_t>& ids) {
        for (const uint32_t id : ids) marks_[id] = outbox_.InitMark(id);
    }

    // --- the host's loop thread ------------------------------------------------

    void OnReady(const std::vector<jx3host::UpsInfo>& upses) override {
        for (const jx3host::UpsInfo& u : upses) {
            auto c = std::make_unique<Conn>();
            c->owner = this;
            c->ups = u;
            c->client_id = config_.client_id + "-" + u.name;
            c->state_topic = config_.prefix + "/" + u.name + "/state";
            c->record_topic = config_.prefix + "/" + u.name + "/record";
            c->low = low_;
            c->avail_topic = config_.prefix + "/" + u.name + "/availability";
            const auto m = marks_.find(u.data_id);
            c->delivered = m != marks_.end() ? m->second : 0;
            c->sent = c->delivered;
            conns_.push_back(std::move(c));
        }
        SetBudget(interval_);
        thread_ = std::thread([this] { Run(); });
    }

    void OnPublished(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec) override {
        if (rec.seq <= 0) return;  // no history row, nothing to deliver
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A reload may have changed it; the budget follows.
            interval_ = host_.interval();
            Handoff& h = handoff_[ups.data_id];
            if (h.fresh.size() >= kFreshMax) {
                h.fresh.clear();
                h.overflow = true;
            }
            h.fresh.push_back({rec.seq, rec.record, rec.annex});
        }
        Wake();
    }

    // A record the host could not store at first: its row is in the outbox
    // now, in its turn.
    void OnStoredLate(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec) override {
        OnPublished(ups, rec);
    }

    void OnState(const jx3host::UpsInfo& ups, const jx3host::UpsState& state) override {
        // Made here, on the host's thread, from the one state every export
        // shows; a record without a history row has nothing to go with.
        std::string payload;
        if (state.has_record && state.record.seq > 0 &&
            state.record.record.size() == sizeof(JX3_50M_Data_t))
            payload = StateMessage(ups.data_id, state);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Handoff& h = handoff_[ups.data_id];
            h.current = state.fresh;
            h.low = state.low;
            if (!payload.empty()) {
                h.state_seq = state.record.seq;
                h.state_payload = std::move(payload);
            }
        }
        Wake();
    }

    void OnStopping() override { StopThread(); }

  private:
    // The bucket for the UPSes polled every `interval` seconds; said when it
    // changes, and warned about when a rate given is short of what they
    // produce.
    void SetBudget(double interval) {
        budget_interval_ = interval;
        const MqttBudget b = MqttBudgetOf(config_.rate, config_.inflight, conns_.size(), interval);
        if (b.rate == budget_.rate && b.burst == budget_.burst) return;
        budget_ = b;
        tokens_ = std::min(tokens_, budget_.burst);
        const double produced = static_cast<double>(conns_.size()) / interval;
        if (config_.rate && *config_.rate < produced) {
            JX3_LOG_WARN("--mqtt-rate " << *config_.rate << " is below the " << produced
                                        << " records per second the UPSes give; the MQTT "
                                           "backlog will grow");
        } else {
            JX3_LOG("mqtt: up to " << budget_.rate << " record messages a second"
                                   << (config_.rate ? "" : " (2 x UPSes / interval, at least 50)")
                                   << ", " << budget_.burst << " at once");
        }
    }

    void Wake() {
        if (woken_.exchange(true)) return;  // one write until the thread has looked
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }

    void StopThread() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        woken_ = false;
        Wake();
        thread_.join();
    }

    // --- the export's thread -----------------------------------------------

    static void OnConnectCb(mosquitto*, void* obj, int rc) {
        Conn& c = *static_cast<Conn*>(obj);
        c.owner->OnConnect(c, rc);
    }
    static void OnDisconnectCb(mosquitto*, void* obj, int rc) {
        Conn& c = *static_cast<Conn*>(obj);
        c.owner->OnDisconnect(c, rc);
    }
    static void OnPublishCb(mosquitto*, void* obj, int mid) {
        Conn& c = *static_cast<Conn*>(obj);
        c.owner->OnAck(c, mid);
    }

    std::string Broker() const {
        return (config_.tls ? "mqtts://" : "mqtt://") + config_.host + ":" +
               std::to_string(config_.port);
    }

    // The link's state is logged when it changes, not for every connection
    // or retry: the UPSes' connections share the broker and the login. The
    // key is the state (a refusal also by its reason code); the text says
    // what the first failure of that state showed, since the library's
    // detail (such as OpenSSL's) does not come with every attempt.
    void LogLink(const std::string& key, const std::string& text) {
        if (key == last_link_) return;
        last_link_ = key;
        // Being connected is news; every other state of the link is a problem.
        if (key == "up") {
            JX3_LOG_INFO("mqtt: " << text);
        } else {
            JX3_LOG_WARN("mqtt: " << text);
        }
    }

    void Retry(Conn& c, Clock::time_point now) {
        c.state = Conn::State::Waiting;
        std::uniform_real_distribution<double> jitter(0.8, 1.2);
        c.retry_at = now + Seconds(c.retry_delay * jitter(rng_));
        c.retry_delay = std::min(c.retry_delay * 2.0, kMaxRetry);
    }

    static void OnLogCb(mosquitto*, void* obj, int level, const char* text) {
        if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
        Conn& c = *static_cast<Conn*>(obj);
        c.last_error.assign(text, std::min<std::size_t>(std::strlen(text), 200));
    }

    // Why a connection failed, as far as the library tells.
    static std::string Reason(const Conn& c) {
        std::string why = c.last_rc == MOSQ_ERR_ERRNO     ? std::strerror(c.last_errno)
                          : c.last_rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(c.last_rc)
                                                          : "connection closed";
        if (!c.last_error.empty()) why += " (" + c.last_error + ")";
        return why;
    }

    void Connect(Conn& c, Clock::time_point now) {
        if (c.mosq != nullptr) mosquitto_destroy(c.mosq);
        // A new client object per attempt: the library's queue of the last
        // session is dropped, and this session sends again from the outbox,
        // oldest first.
        c.mosq = mosquitto_new(c.client_id.c_str(), true, &c);
        if (c.mosq == nullptr) {
            LogLink("nomem", "cannot make a client (out of memory); trying again");
            Retry(c, now);
            return;
        }
        mosquitto_int_option(c.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
        // A record goes out at once, not held until the broker has
        // acknowledged the last segment (Nagle; up to its delayed ack, 40 ms).
        mosquitto_int_option(c.mosq, MOSQ_OPT_TCP_NODELAY, 1);
        mosquitto_max_inflight_messages_set(c.mosq, 0);  // bounded by the export itself
        mosquitto_connect_callback_set(c.mosq, &OnConnectCb);
        mosquitto_disconnect_callback_set(c.mosq, &OnDisconnectCb);
        mosquitto_publish_callback_set(c.mosq, &OnPublishCb);
        mosquitto_log_callback_set(c.mosq, &OnLogCb);
        c.last_rc = MOSQ_ERR_SUCCESS;
        c.last_error.clear();
        mosquitto_will_set(c.mosq, c.avail_topic.c_str(), 7, "offline", 1, true);
        if (!config_.username.empty())
            mosquitto_username_pw_set(c.mosq, config_.username.c_str(),
                                      config_.has_password ? config_.password.c_str() : nullptr);
        if (config_.tls) {
            const int rc = mosquitto_tls_set(
                c.mosq, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
                config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr, nullptr, nullptr, nullptr);
            if (rc != MOSQ_ERR_SUCCESS) {
                LogLink(std::string("tls:") + mosquitto_strerror(rc),
                        std::string("cannot set up TLS: ") + mosquitto_strerror(rc));
                Retry(c, now);
                return;
            }
        }
        c.refused = false;
        errno = 0;
        const int rc =
            mosquitto_connect_async(c.mosq, config_.host.c_str(), config_.port, config_.keepalive);
        if (rc != MOSQ_ERR_SUCCESS) {
            const std::string why =
                rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            LogLink("unreachable", "cannot reach the broker " + Broker() + ": " + why +
                                       "; trying again (records wait in the database)");
            Retry(c, now);
            return;
        }
        c.state = Conn::State::Connecting;
        c.connect_deadline = now + Seconds(std::max<double>(kConnectTimeout, config_.keepalive));
    }

    void OnConnect(Conn& c, int rc) {
        if (rc != 0) {
            c.refused = true;
            LogLink(std::string("refused:") + mosquitto_connack_string(rc),
                    "the broker " + Broker() + " refused the login" +
                        (config_.username.empty() ? std::string(" (no user name)")
                                                  : " of user \"" + config_.username + "\"") +
                        ": " + mosquitto_connack_string(rc) +
                        "; trying again (records wait in the database)");
            return;  // the library closes the connection; OnDisconnect follows
        }
        c.state = Conn::State::Up;
        c.retry_delay = kFirstRetry;
        // Logged for the first of the UPSes' connections; the others are alike.
        LogLink("up", "connected to " + Broker() + " as " + c.client_id +
                          (conns_.size() > 1 ? " (and one client per other UPS)" : ""));
        // The session starts from the first record not acknowledged.
        c.sent = c.delivered;
        c.flights.clear();
        c.ahead.clear();
        c.control.clear();
        c.exhausted = false;
        c.fresh.clear();
        c.availability.clear();
        c.state_pending = c.state_seq > 0;  // the broker may have lost the retained one
        if (config_.discovery) {
            DiscoveryInfo info;
            info.discovery_prefix = config_.discovery_prefix;
            info.topic_prefix = config_.prefix;
            info.ups = c.ups.name;
            info.unique_base = config_.unit_id + "-" + std::to_string(c.ups.data_id);
            // Stale once three rounds bring nothing, as everywhere else.
            info.expire_after = static_cast<int>(std::ceil(3.0 * interval_));
            info.sw_version = kVersion;
            info.configuration_url = config_.page_url;
            for (const Discovery& d : DiscoveryMessages(info)) {
                int mid = 0;
                if (mosquitto_publish(c.mosq, &mid, d.topic.c_str(),
                                      static_cast<int>(d.payload.size()), d.payload.data(), 1,
                                      true) == MOSQ_ERR_SUCCESS)
                    c.control.insert(mid);
            }
        }
    }

    void OnDisconnect(Conn& c, int rc) {
        if (c.state == Conn::State::Up && rc != 0)
            LogLink("lost",
                    "lost the connection to " + Broker() + " (" + mosquitto_strerror(rc) +
                        "); records are sent again from the first one not acknowledged once it "
                        "is back");
        if (!stopping_) Retry(c, Clock::now());
        c.flights.clear();
        c.ahead.clear();
        c.control.clear();
    }

    void OnAck(Conn& c, int mid) {
        if (c.control.erase(mid) != 0) return;
        for (Flight& f : c.flights)
            if (f.mid == mid) f.acked = true;
        Advance(c);
    }

    // The mark moves only over an unbroken run of acknowledged records.
    void Advance(Conn& c) {
        while (!c.flights.empty() && c.flights.front().acked) {
            c.delivered = c.flights.front().seq;
            c.flights.pop_front();
            marks_[c.ups.data_id] = c.delivered;
            marks_dirty_ = true;
        }
    }

    void Publish(Conn& c, const std::string& topic, const std::string& payload, bool retain,
                 int* mid) {
        mosquitto_publish(c.mosq, mid, topic.c_str(), static_cast<int>(payload.size()),
                          payload.data(), 1, retain);
    }

    void TakeHandoff() {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
        woken_ = false;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& c : conns_) {
            const auto it = handoff_.find(c->ups.data_id);
            if (it == handoff_.end()) continue;
            Handoff& h = it->second;
            if (h.overflow || c->state != Conn::State::Up) {
                c->exhausted = false;  // read from the outbox again
                c->fresh.clear();
                h.overflow = false;
            }
            if (c->state == Conn::State::Up)
                for (OutboxRow& r : h.fresh) c->fresh.push_back(std::move(r));
            h.fresh.clear();
            if (c->fresh.size() > kFreshMax) {
                c->fresh.clear();
                c->exhausted = false;
            }
            if (h.current) c->current = *h.current;
            c->low = h.low;
            if (h.state_seq) {
                c->state_seq = *h.state_seq;
                c->state_payload = std::move(h.state_payload);
                c->state_pending = true;
                h.state_seq.reset();
            }
        }
        if (interval_ != budget_interval_) SetBudget(interval_);
        if (stop_) stop_asked_ = true;
    }

    // Availability of every connection that is up, then records, one per
    // connection in turn while tokens last, so that no UPS's backlog holds
    // up the others. The turn goes on from where the last pass left it, so
    // that a budget short of one message per UPS is still shared evenly,
    // not always spent on the UPSes first in device order.
    void Pump(Clock::time_point now) {
        PublishControl();
        const double elapsed = std::chrono::duration<double>(now - refilled_).count();
        refilled_ = now;
        tokens_ = std::min(budget_.burst, tokens_ + elapsed * budget_.rate);
        const std::size_t n = conns_.size();
        // Connections looked at since one last got a message: a whole turn
        // of them without one means none has anything to send.
        std::size_t idle = 0;
        while (tokens_ >= 1.0 && idle < n) {
            Conn& c = *conns_[turn_ % n];
            turn_ = (turn_ + 1) % n;
            ++idle;
            if (c.state != Conn::State::Up ||
                c.flights.size() >= static_cast<std::size_t>(config_.inflight) || !FillAhead(c))
                continue;
            OutboxRow row = std::move(c.ahead.front());
            c.ahead.pop_front();
            c.sent = row.seq;
            idle = 0;
            SendRecord(c, row);
        }
    }

    // The availability and state messages due on the connections that are up.
    void PublishControl() {
        for (auto& c : conns_) {
            if (c->state != Conn::State::Up) continue;
            const std::string want = c->current ? "online" : "offline";
            if (c->availability != want) {
                int mid = 0;
                Publish(*c, c->avail_topic, want, true, &mid);
                c->control.insert(mid);
                c->availability = want;
            }
            // A new state of a record already sent (a setting, FSD,
            // staleness) replaces the retained one once the held records
            // before it are out.
            if (c->state_pending && c->sent >= c->state_seq && !c->state_payload.empty()) {
                int mid = 0;
                Publish(*c, c->state_topic, c->state_payload, true, &mid);
                c->control.insert(mid);
                c->state_pending = false;
            }
        }
    }

    // Whether the connection has a row to send next, from what was handed
    // over once the outbox was read to its end, else from the outbox.
    bool FillAhead(Conn& c) {
        if (!c.ahead.empty()) return true;
        if (c.exhausted) {
            // Handed over, possibly also read already.
            DropSent(c);
            if (c.fresh.empty()) return false;
            c.ahead.push_back(std::move(c.fresh.front()));
            c.fresh.pop_front();
            return true;
        }
        try {
            c.ahead = outbox_.After(c.ups.data_id, c.sent, config_.inflight);
        } catch (const std::exception& e) {
            LogDb(std::string("cannot read the outbox: ") + e.what());
            return false;
        }
        last_db_error_.clear();  // said again should it fail again
        c.exhausted = c.ahead.size() < static_cast<std::size_t>(config_.inflight);
        return !c.ahead.empty();
    }

    // Publishes the row taken off the connection's rows ahead, for a token.
    void SendRecord(Conn& c, const OutboxRow& row) {
        if (row.record.size() != sizeof(JX3_50M_Data_t)) {
            // Not a record of this UPS type: nothing to send, and it must
            // not hold up the mark.
            c.flights.push_back({-1, row.seq, true});
            Advance(c);
            return;
        }
        // Only the newest record is the state; those before it are held
        // ones, each with its own seq and time. A row with more known after
        // it is held too (rows the database took late come in a run).
        bool more = !c.ahead.empty() || !c.exhausted;
        for (const OutboxRow& f : c.fresh) more = more || f.seq > row.seq;
        const bool newest = row.seq >= c.state_seq && !more;
        const bool stated = row.seq == c.state_seq && !c.state_payload.empty();
        if (stated) c.state_pending = false;
        const std::string payload = stated
                                        ? c.state_payload
                                        : RecordMessage(c.ups.data_id, row.seq, row.record.data(),
                                                        c.low, row.annex ? &*row.annex : nullptr);
        int mid = 0;
        Publish(c, newest ? c.state_topic : c.record_topic, payload, newest, &mid);
        c.flights.push_back({mid, row.seq, false});
        tokens_ -= 1.0;
    }

    static void DropSent(Conn& c) {
        while (!c.fresh.empty() && c.fresh.front().seq <= c.sent) c.fresh.pop_front();
    }

    // Records of the connection waiting to be sent.
    static bool HasWork(Conn& c) {
        DropSent(c);
        return !c.ahead.empty() || !c.exhausted || !c.fresh.empty();
    }

    void LogDb(const std::string& text) {
        if (text == last_db_error_) return;
        last_db_error_ = text;
        JX3_LOG_ERROR("mqtt: " << text << "; trying again");
    }

    // The marks go to the writer's thread; the last ones are written
    // before the export's thread ends (MarkWriter::Stop).
    void SaveMarks(Clock::time_point now, bool force) {
        if (!marks_dirty_ || (!force && now < next_mark_save_)) return;
        marks_writer_.Post(marks_);
        marks_dirty_ = false;
        next_mark_save_ = now + Seconds(kMarkInterval);
    }

    bool WantsTokens() const {
        for (const auto& c : conns_)
            if (c->state == Conn::State::Up &&
                c->flights.size() < static_cast<std::size_t>(config_.inflight) && HasWork(*c))
                return true;
        return false;
    }

    // The export's thread: a turn per wake-up (hand-over, stop, records,
    // marks), then a sleep in poll() until the next thing due.
    void Run() {
        StartLoop();
        for (;;) {
            const auto now = Clock::now();
            // Taken as soon as it comes: a record whose tokens are there
            // leaves at once, not with the next batch. A round of many UPSes
            // costs a wake-up per record or so (Wake writes once until the
            // thread has looked), which is little beside the record itself.
            if (woken_ || loop_.wake_seen) {
                TakeHandoff();
                loop_.wake_seen = false;
            }
            StepStop(now);
            if (loop_.offline_sent) {
                if (Stopped(now)) break;
            } else {
                Pump(now);
            }
            SaveMarks(now, false);
            // Acknowledgements are read when a connection's window is full,
            // while connecting or stopping, and otherwise about once a
            // second for all connections together: reading each as it comes
            // would cost a wake-up per record and connection.
            const bool read_all = now >= loop_.next_ack_read;
            if (read_all) loop_.next_ack_read = now + Seconds(kAckRead);
            if (!PollSockets(now, WakeAt(now), read_all)) break;
            LookAfterConnections(Clock::now());
        }
        FinishLoop();
    }

    void StartLoop() {
        marks_writer_.Start();
        const auto start = Clock::now();
        refilled_ = start;
        tokens_ = budget_.burst;
        for (auto& c : conns_) Connect(*c, start);
        loop_.misc_every = Seconds(std::clamp(config_.keepalive / 4.0, 1.0, 15.0));
        loop_.next_misc = start + loop_.misc_every;
        loop_.next_ack_read = start;
        loop_.wake_seen = true;
    }

    // A clean stop sends what is committed and in flight (for at most
    // kStopWait), then "offline", which has a second of its own.
    void StepStop(Clock::time_point now) {
        if (stop_asked_ && !loop_.stop_deadline) {
            stopping_ = true;
            loop_.stop_deadline = now + Seconds(kStopWait);
        }
        if (!stopping_ || loop_.offline_sent) return;
        bool busy = false;
        for (const auto& c : conns_)
            if (c->state == Conn::State::Up && (!c->flights.empty() || HasWork(*c))) busy = true;
        if (busy && now < *loop_.stop_deadline) return;
        loop_.offline_sent = true;
        loop_.stop_deadline = now + Seconds(1.0);
        for (auto& c : conns_) {
            if (c->state != Conn::State::Up) continue;
            int mid = 0;
            Publish(*c, c->avail_topic, "offline", true, &mid);
            c->control.insert(mid);
            c->availability = "offline";
        }
    }

    // Once "offline" is sent: whether every connection has it acknowledged,
    // or its time is up.
    bool Stopped(Clock::time_point now) const {
        bool waiting = false;
        for (const auto& c : conns_)
            if (c->state == Conn::State::Up && !c->control.empty()) waiting = true;
        return !waiting || now >= *loop_.stop_deadline;
    }

    // How long to sleep: the next retry, connect deadline, token, mark
    // write, stop deadline or reading of acknowledgements, or the keepalive.
    Clock::time_point WakeAt(Clock::time_point now) const {
        Clock::time_point until = loop_.next_misc;
        for (const auto& c : conns_) {
            if (c->state == Conn::State::Waiting && !stopping_)
                until = std::min(until, c->retry_at);
            if (c->state == Conn::State::Connecting) until = std::min(until, c->connect_deadline);
        }
        // Short of tokens, sleep until the bucket is full again rather
        // than until the next token: records then leave in bursts of
        // the bucket's size, at the same rate, for far fewer wake-ups.
        if (!loop_.offline_sent && tokens_ < 1.0 && WantsTokens())
            until = std::min(until, now + Seconds((budget_.burst - tokens_) / budget_.rate));
        if (marks_dirty_) until = std::min(until, next_mark_save_);
        if (loop_.stop_deadline) until = std::min(until, *loop_.stop_deadline);
        for (const auto& c : conns_)
            if (c->state == Conn::State::Up && (!c->flights.empty() || !c->control.empty()))
                until = std::min(until, loop_.next_ack_read);
        return until;
    }

    // Sleeps in poll() until `until`, a wake-up or a socket's event, and has
    // the library read and write what the sockets are ready for. False when
    // poll itself fails.
    bool PollSockets(Clock::time_point now, Clock::time_point until, bool read_all) {
        std::vector<pollfd>& fds = loop_.fds;
        std::vector<Conn*>& polled = loop_.polled;
        fds.clear();
        polled.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        for (auto& c : conns_) {
            if (c->state == Conn::State::Waiting || c->mosq == nullptr) continue;
            const int s = mosquitto_socket(c->mosq);
            if (s < 0) continue;
            const bool lazy = c->state == Conn::State::Up && !stopping_ && !read_all &&
                              c->flights.size() < static_cast<std::size_t>(config_.inflight);
            // A lazy socket stays in the set: a hang-up is still seen.
            short events = lazy ? 0 : POLLIN;
            if (mosquitto_want_write(c->mosq)) events |= POLLOUT;
            fds.push_back({s, events, 0});
            polled.push_back(c.get());
        }
        const auto wait_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        const int rc = ::poll(fds.data(), fds.size(),
                              static_cast<int>(std::clamp<long long>(wait_ms + 1, 0, 15000)));
        if (rc < 0 && errno != EINTR) {
            JX3_LOG_ERROR("mqtt: poll: " << std::strerror(errno));
            return false;
        }
        if (rc > 0 && (fds[0].revents & POLLIN) != 0) loop_.wake_seen = true;
        for (std::size_t i = 0; rc > 0 && i < polled.size(); ++i) {
            Conn& c = *polled[i];
            const short re = fds[i + 1].revents;
            if (c.mosq == nullptr || c.state == Conn::State::Waiting) continue;
            int io = MOSQ_ERR_SUCCESS;
            if ((re & (POLLIN | POLLERR | POLLHUP)) != 0) io = mosquitto_loop_read(c.mosq, 1);
            if (io == MOSQ_ERR_SUCCESS && c.state != Conn::State::Waiting && (re & POLLOUT) != 0)
                io = mosquitto_loop_write(c.mosq, 1);
            if (io != MOSQ_ERR_SUCCESS) {
                c.last_rc = io;
                c.last_errno = errno;
            }
        }
        return true;
    }

    // The keepalive, connections that got no answer in time or were closed,
    // and the retries that are due.
    void LookAfterConnections(Clock::time_point now) {
        // The keepalive's pings are looked after a few times per
        // keepalive, not on every wake-up.
        const bool misc = now >= loop_.next_misc;
        if (misc) loop_.next_misc = now + loop_.misc_every;
        for (auto& c : conns_) {
            if (c->mosq == nullptr) continue;
            if (misc && c->state != Conn::State::Waiting) mosquitto_loop_misc(c->mosq);
            if (c->state == Conn::State::Connecting && now >= c->connect_deadline) {
                LogLink("unreachable", "no answer from the broker " + Broker() +
                                           "; trying again (records wait in the database)");
                Retry(*c, now);
            }
            // A connection the library closed without telling (a failed
            // connect shows only as a socket gone).
            if (c->state != Conn::State::Waiting && mosquitto_socket(c->mosq) < 0) {
                if (!c->refused) {
                    const std::string why = Reason(*c);
                    LogLink("unreachable", "cannot reach the broker " + Broker() + ": " + why +
                                               "; trying again (records wait in the "
                                               "database)");
                }
                c->flights.clear();
                c->ahead.clear();
                c->control.clear();
                Retry(*c, now);
            }
            if (!stopping_ && c->state == Conn::State::Waiting && now >= c->retry_at)
                Connect(*c, now);
        }
    }

    // The last marks written, and the connections closed cleanly.
    void FinishLoop() {
        SaveMarks(Clock::now(), true);
        marks_writer_.Stop();
        for (auto& c : conns_) {
            if (c->mosq == nullptr || c->state != Conn::State::Up) continue;
            mosquitto_disconnect(c->mosq);
            for (int i = 0; i < 10 && mosquitto_want_write(c->mosq); ++i) {
                pollfd p{mosquitto_socket(c->mosq), POLLOUT, 0};
                if (p.fd < 0 || ::poll(&p, 1, 100) <= 0) break;
                mosquitto_loop_write(c->mosq, 1);
            }
        }
    }

    MqttConfig config_;
    Outbox outbox_;
    MarkWriter marks_writer_;
    const jx3host::HostApi& host_;
    jx3::LowLevels low_;
    int wake_fd_ = -1;
    std::thread thread_;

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
    std::minstd_rand rng_{static_cast<unsigned>(::getpid())};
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

}  // namespace

std::unique_ptr<jx3host::HostObserver> StartMqtt(const MqttConfig& config, jx3host::HostApi& host,
                                                 const std::string& db) {
    std::vector<uint32_t> ids;
    for (const jx3host::UpsInfo& ups : host.Upses()) {
        if (ups.name.find_first_of("/+#") != std::string::npos)
            throw BadMqttInput("UPS name \"" + ups.name + "\" cannot be an MQTT topic level");
        ids.push_back(ups.data_id);
    }
    std::unique_ptr<Exporter> e;
    try {
        e = std::make_unique<Exporter>(config, db, host);
        e->InitMarks(ids);
    } catch (const jx3host::DbError& err) {
        throw BadMqttInput(std::string("MQTT outbox: ") + err.what());
    }
    return e;
}

}  // namespace jx3mqtt
