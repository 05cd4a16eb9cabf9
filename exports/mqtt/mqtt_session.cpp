// The MQTT export's connections: one client per UPS, made anew for each
// attempt, retried with a growing delay, and the session that starts from
// the first record not acknowledged.
#include <boost/asio/post.hpp>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "common/log.h"
#include "common/seconds.h"
#include "exports/mqtt/mqtt_exporter.h"
#include "exports/mqtt/mqtt_topics.h"

namespace jx3mqtt {

using jx3common::Seconds;

void Exporter::OnConnectCb(mosquitto*, void* obj, int rc) {
    Conn& c = *static_cast<Conn*>(obj);
    c.owner->OnConnect(c, rc);
}

void Exporter::OnDisconnectCb(mosquitto*, void* obj, int rc) {
    Conn& c = *static_cast<Conn*>(obj);
    c.owner->OnDisconnect(c, rc);
}

void Exporter::OnPublishCb(mosquitto*, void* obj, int mid) {
    Conn& c = *static_cast<Conn*>(obj);
    c.owner->OnAck(c, mid);
}

std::string Exporter::Broker() const {
    return (config_.tls ? "mqtts://" : "mqtt://") + config_.host + ":" +
           std::to_string(config_.port);
}

// The link's state is logged when it changes, not for every connection
// or retry: the UPSes' connections share the broker and the login. The
// key is the state (a refusal also by its reason code); the text says
// what the first failure of that state showed, since the library's
// detail (such as OpenSSL's) does not come with every attempt.
void Exporter::LogLink(const std::string& key, const std::string& text) {
    if (key == last_link_) return;
    last_link_ = key;
    // Being connected is news; every other state of the link is a problem.
    if (key == "up") {
        JX3_LOG_INFO("mqtt: " << text);
    } else {
        JX3_LOG_WARN("mqtt: " << text);
    }
}

void Exporter::Retry(Conn& c, Clock::time_point now) {
    c.state = Conn::State::Waiting;
    std::uniform_real_distribution<double> jitter(0.8, 1.2);
    c.retry_at = now + Seconds(c.retry_delay * jitter(rng_));
    c.retry_delay = std::min(c.retry_delay * 2.0, kMaxRetry);
}

void Exporter::OnLogCb(mosquitto*, void* obj, int level, const char* text) {
    if ((level & MOSQ_LOG_ERR) == 0 || text == nullptr) return;
    Conn& c = *static_cast<Conn*>(obj);
    c.last_error.assign(text, std::min<std::size_t>(std::strlen(text), 200));
}

// Why a connection failed, as far as the library tells.
std::string Exporter::Reason(const Conn& c) {
    std::string why = c.last_rc == MOSQ_ERR_ERRNO     ? std::strerror(c.last_errno)
                      : c.last_rc != MOSQ_ERR_SUCCESS ? mosquitto_strerror(c.last_rc)
                                                      : "connection closed";
    if (!c.last_error.empty()) why += " (" + c.last_error + ")";
    return why;
}

void Exporter::Connect(Conn& c, Clock::time_point now) {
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
    if (config_.commands) mosquitto_message_callback_set(c.mosq, &OnMessageCb);
    c.last_rc = MOSQ_ERR_SUCCESS;
    c.last_error.clear();
    mosquitto_will_set(c.mosq, c.avail_topic.c_str(), 7, "offline", 1,
                       RowOf(Topic::Availability).retained);
    if (!config_.username.empty())
        mosquitto_username_pw_set(c.mosq, config_.username.c_str(),
                                  config_.has_password ? config_.password.c_str() : nullptr);
    if (config_.tls) {
        const int rc = mosquitto_tls_set(
            c.mosq, config_.ca_file.empty() ? nullptr : config_.ca_file.c_str(),
            config_.ca_file.empty() ? "/etc/ssl/certs" : nullptr,
            config_.cert_file.empty() ? nullptr : config_.cert_file.c_str(),
            config_.key_file.empty() ? nullptr : config_.key_file.c_str(), nullptr);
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

void Exporter::OnConnect(Conn& c, int rc) {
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
    c.state_sent.clear();
    c.state_pending = c.state_seq > 0;  // the broker may have lost the retained one
    // A new session: whether this one acknowledges is seen afresh.
    c.ack_wait_since.reset();
    if (c.stalled) {
        c.stalled = false;
        --acks_.stalled;
    }
    if (config_.discovery) PublishDiscovery(c);
    if (!retired_.empty() && retire_conn_ == nullptr) ClearRetired(c);
    if (config_.commands) mosquitto_subscribe(c.mosq, nullptr, c.command_topic.c_str(), 1);
}

void Exporter::OnMessageCb(mosquitto*, void* obj, const mosquitto_message* m) {
    Conn& c = *static_cast<Conn*>(obj);
    if (m != nullptr) c.owner->OnMessage(c, *m);
}

// A command from the broker, handed to the host's loop. A payload longer
// than any command with its value is no command: dropped unread.
void Exporter::OnMessage(Conn& c, const mosquitto_message& m) {
    constexpr int kMostPayload = 64;
    if (m.topic == nullptr || c.command_topic != m.topic || m.payloadlen <= 0 ||
        m.payloadlen > kMostPayload)
        return;
    std::string payload(static_cast<const char*>(m.payload),
                        static_cast<std::size_t>(m.payloadlen));
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r'))
        payload.pop_back();
    boost::asio::post(commands_host_.io(),
                      [this, alive = alive_, ups = c.ups, payload = std::move(payload)] {
                          if (*alive) Submit(ups, payload);
                      });
}

void Exporter::OnDisconnect(Conn& c, int rc) {
    if (c.state == Conn::State::Up && rc != 0)
        LogLink("lost", "lost the connection to " + Broker() + " (" + mosquitto_strerror(rc) +
                            "); records are sent again from the first one not acknowledged once it "
                            "is back");
    if (!stopping_) Retry(c, Clock::now());
    RetiredLost(c);
    c.ack_wait_since.reset();
    c.flights.clear();
    c.ahead.clear();
    c.control.clear();
}

void Exporter::OnAck(Conn& c, int mid) {
    c.ack_wait_since = Clock::now();
    Unstall(c);
    if (c.control.erase(mid) != 0) return;
    if (&c == retire_conn_ && retire_mids_.count(mid) != 0) {
        RetiredAcked(c, mid);
        return;
    }
    for (Flight& f : c.flights)
        if (f.mid == mid) f.acked = true;
    Advance(c);
}

// The mark moves only over an unbroken run of acknowledged records.
void Exporter::Advance(Conn& c) {
    while (!c.flights.empty() && c.flights.front().acked) {
        c.delivered = c.flights.front().seq;
        c.flights.pop_front();
        marks_[c.ups.data_id] = c.delivered;
        marks_dirty_ = true;
    }
}

void Exporter::Publish(Conn& c, const std::string& topic, const std::string& payload, bool retain,
                       int* mid) {
    mosquitto_publish(c.mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, retain);
}

}  // namespace jx3mqtt
