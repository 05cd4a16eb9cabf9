// What the MQTT export publishes beside the records: each UPS's
// availability, the retained state once the held records before it are
// out, and the Home Assistant discovery at the start of a session.
#include <cmath>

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

}  // namespace jx3mqtt
