// What the MQTT export publishes beside the records: each UPS's
// availability, the retained state once the held records before it are
// out, and the Home Assistant discovery at the start of a session.
#include <cmath>

#include "common/log.h"
#include "exports/mqtt/mqtt_exporter.h"
#include "exports/mqtt/mqtt_messages.h"
#include "exports/mqtt/mqtt_topics.h"

namespace jx3mqtt {

namespace {

#ifndef JX3_VERSION
#define JX3_VERSION "unversioned"
#endif
constexpr const char* kVersion = JX3_VERSION;

}  // namespace

// The availability and state messages due on the connections that are up.
void Exporter::PublishControl() {
    for (auto& c : conns_) {
        if (c->state != Conn::State::Up) continue;
        const std::string want = c->current && !c->stalled ? "online" : "offline";
        if (c->availability != want) {
            int mid = 0;
            Publish(*c, c->avail_topic, want, RowOf(Topic::Availability).retained, &mid);
            c->control.insert(mid);
            c->availability = want;
        }
        // Outcomes of commands: not retained, QoS 1.
        for (const std::string& r : c->results) {
            int mid = 0;
            Publish(*c, c->result_topic, r, RowOf(Topic::CommandResult).retained, &mid);
            c->control.insert(mid);
        }
        c->results.clear();
        // A new state of a record already sent (a setting, FSD,
        // staleness) replaces the retained one once the held records
        // before it are out.
        if (c->state_pending && c->sent >= c->state_seq && !c->state_payload.empty()) {
            c->state_pending = false;
            if (c->state_payload == c->state_sent) continue;
            int mid = 0;
            Publish(*c, c->state_topic, c->state_payload, RowOf(Topic::State).retained, &mid);
            c->control.insert(mid);
            c->state_sent = c->state_payload;
        }
    }
}

// Retained config messages, every time a session starts: the broker may
// have lost them.
void Exporter::PublishDiscovery(Conn& c) {
    DiscoveryInfo info;
    info.discovery_prefix = config_.discovery_prefix;
    info.topic_prefix = config_.prefix;
    info.ups = c.ups.name;
    info.unique_base = config_.unit_id + "-" + std::to_string(c.ups.data_id);
    // Stale once three rounds bring nothing, as everywhere else. The
    // interval as last taken over: interval_ is the loop thread's to write.
    info.expire_after = static_cast<int>(std::ceil(3.0 * budget_interval_));
    info.sw_version = kVersion;
    info.configuration_url = config_.page_url;
    info.buttons = config_.commands;
    info.ident = c.ups.ident;
    for (const Discovery& d : DiscoveryMessages(info)) {
        int mid = 0;
        if (mosquitto_publish(c.mosq, &mid, d.topic.c_str(), static_cast<int>(d.payload.size()),
                              d.payload.data(), 1,
                              RowOf(Topic::Discovery).retained) == MOSQ_ERR_SUCCESS)
            c.control.insert(mid);
    }
}

// An empty retained message deletes the broker's retained one. Every
// discovery topic the UPS may have had (with the buttons too: whether
// commands were on then is not known), whether or not discovery is on now:
// its entities would stay in Home Assistant otherwise. The state and
// availability topics need the UPS's name then; a name a polled UPS has
// now is left alone, as is the default name for a mark without a name
// when a polled UPS has it.
void Exporter::ClearRetired(Conn& c) {
    retire_conn_ = &c;
    retire_mids_.clear();
    for (const jx3engine::MarkedUps& m : retired_) {
        DiscoveryInfo info;
        info.discovery_prefix = config_.discovery_prefix;
        info.topic_prefix = config_.prefix;
        info.ups = m.name.value_or("jx3-" + std::to_string(m.data_id));
        info.unique_base = config_.unit_id + "-" + std::to_string(m.data_id);
        info.buttons = true;
        std::vector<std::string> topics;
        for (const Discovery& d : DiscoveryMessages(info)) topics.push_back(d.topic);
        const bool named = polled_names_.count(info.ups) == 0;
        if (named) {
            topics.push_back(UpsTopic(config_.prefix, info.ups, Topic::State));
            topics.push_back(UpsTopic(config_.prefix, info.ups, Topic::Availability));
        }
        for (const std::string& t : topics) {
            int mid = 0;
            if (mosquitto_publish(c.mosq, &mid, t.c_str(), 0, nullptr, 1, true) == MOSQ_ERR_SUCCESS)
                retire_mids_.insert(mid);
        }
        if (retire_logged_) continue;
        const std::string id = "(data id " + std::to_string(m.data_id) + ")";
        if (m.name && named) {
            JX3_LOG_INFO("mqtt: UPS " << *m.name << " " << id
                                      << " is no longer polled: its retained topics are cleared");
        } else if (m.name) {
            JX3_LOG_INFO("mqtt: UPS " << *m.name << " " << id
                                      << " is no longer polled: its retained discovery topics are "
                                         "cleared; its state and availability are left, a polled "
                                         "UPS has its name now");
        } else if (named) {
            JX3_LOG_INFO("mqtt: UPS " << id
                                      << " is no longer polled: its retained topics are cleared, "
                                         "its state and availability as "
                                      << info.ups << " (its name was not kept)");
        } else {
            JX3_LOG_INFO("mqtt: UPS " << id
                                      << " is no longer polled: its retained discovery topics are "
                                         "cleared; its state and availability cannot be (its name "
                                         "was not kept)");
        }
    }
    retire_logged_ = true;
    if (retire_mids_.empty()) retire_conn_ = nullptr;  // nothing went out: the next session
}

void Exporter::RetiredAcked(Conn& c, int mid) {
    if (&c != retire_conn_ || retire_mids_.erase(mid) == 0 || !retire_mids_.empty()) return;
    // All cleared: the marks go, and with them what kept the UPS's
    // undelivered history from retention. Kept if the write fails: the
    // next start clears the topics again, which does no harm.
    for (const jx3engine::MarkedUps& m : retired_) {
        try {
            outbox_.Forget(m.data_id);
        } catch (const jx3engine::StoreReadError& e) {
            JX3_LOG_WARN("mqtt: cannot forget the delivery mark of data id " << m.data_id << ": "
                                                                             << e.what());
        }
    }
    retired_.clear();
    retire_conn_ = nullptr;
}

// A session lost before the broker had every clearing message: the next
// connection up sends them again.
void Exporter::RetiredLost(Conn& c) {
    if (&c != retire_conn_) return;
    retire_conn_ = nullptr;
    retire_mids_.clear();
}

}  // namespace jx3mqtt
