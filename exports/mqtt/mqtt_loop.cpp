// The MQTT export's thread: a turn per wake-up, then a sleep in poll() on
// the wake-up's eventfd and the connections' sockets until the next thing
// due.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/seconds.h"
#include "exports/mqtt/mqtt_exporter.h"
#include "exports/mqtt/mqtt_topics.h"

namespace jx3mqtt {

using jx3common::Seconds;

// The export's thread: a turn per wake-up (hand-over, stop, records,
// marks), then a sleep in poll() until the next thing due.
void Exporter::Run() {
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

void Exporter::StartLoop() {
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
void Exporter::StepStop(Clock::time_point now) {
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
        Publish(*c, c->avail_topic, "offline", RowOf(Topic::Availability).retained, &mid);
        c->control.insert(mid);
        c->availability = "offline";
    }
}

// Once "offline" is sent: whether every connection has it acknowledged,
// or its time is up.
bool Exporter::Stopped(Clock::time_point now) const {
    bool waiting = false;
    for (const auto& c : conns_)
        if (c->state == Conn::State::Up && !c->control.empty()) waiting = true;
    return !waiting || now >= *loop_.stop_deadline;
}

// How long to sleep: the next retry, connect deadline, token, mark
// write, stop deadline or reading of acknowledgements, or the keepalive.
Clock::time_point Exporter::WakeAt(Clock::time_point now) const {
    Clock::time_point until = loop_.next_misc;
    for (const auto& c : conns_) {
        if (c->state == Conn::State::Waiting && !stopping_) until = std::min(until, c->retry_at);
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
bool Exporter::PollSockets(Clock::time_point now, Clock::time_point until, bool read_all) {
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
    const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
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
void Exporter::LookAfterConnections(Clock::time_point now) {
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
        if (!stopping_ && c->state == Conn::State::Waiting && now >= c->retry_at) Connect(*c, now);
        WatchAcks(*c, now);
    }
    uint64_t waiting = 0;
    for (const auto& c : conns_) waiting += c->flights.size() + c->control.size();
    acks_.unacknowledged = waiting;
}

// A broker may take the connection and answer its pings, yet acknowledge
// no publish: the records then wait in the database (their marks move only
// on acknowledgements), and that is said, and shown as the UPS unavailable,
// rather than the export falling silent with every slot in flight.
void Exporter::WatchAcks(Conn& c, Clock::time_point now) {
    const bool waiting = c.state == Conn::State::Up && (!c.flights.empty() || !c.control.empty());
    if (!waiting) {
        c.ack_wait_since.reset();
        return;
    }
    if (!c.ack_wait_since) c.ack_wait_since = now;
    const double limit = kStallKeepalives * config_.keepalive;
    if (c.stalled || now - *c.ack_wait_since < Seconds(limit)) return;
    c.stalled = true;
    ++acks_.stalls;
    ++acks_.stalled;
    LogLink("stalled", "the broker " + Broker() + " has acknowledged nothing for " +
                           std::to_string(static_cast<int>(limit)) + " s (" +
                           std::to_string(c.flights.size() + c.control.size()) +
                           " messages waiting for " + c.ups.name +
                           "); the UPS is shown unavailable and the records wait in the "
                           "database until it acknowledges them");
}

void Exporter::Unstall(Conn& c) {
    if (!c.stalled) return;
    c.stalled = false;
    --acks_.stalled;
    LogLink("acks", "the broker " + Broker() + " acknowledges again");
}

// The last marks written, and the connections closed cleanly.
void Exporter::FinishLoop() {
    SaveMarks(Clock::now(), true);
    outbox_.FlushMarks();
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

}  // namespace jx3mqtt
