// The MQTT export's messages: the state message of a record and the Home
// Assistant discovery messages of a UPS. Keys come in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3mqtt {

// {"data_id":N,"seq":S,"time":"YYYY-MM-DD HH:MM:SS","status":"OL",
//  ["alarm":"UPS failed",]["beeper":"enabled",]
//  "readings":{"input.voltage":221.3,...},
//  ["test":{"result":"Done and passed","date":"YYYY-MM-DD HH:MM:SS","detail":""},]
//  "record":"<hex>"}
//
// The state message (the `state` topic): the host's state of the UPS, its
// status and alarms as every export shows them, and its last battery
// self-test (`test`: none, the key left out; "date" left out before the
// first test). The state must hold a record.
std::string StateMessage(uint32_t data_id, const jx3engine::UpsState& state,
                         const jx3engine::SelfTestStatus* test = nullptr);
// A held record (the `record` topic, sent after an outage): the record as
// it was read, its status as its own readings gave it with the host's
// low-battery levels (the host's alarms and FSD are of the present, not of
// the record). `record` holds a whole record (sizeof(JX3_50M_Data_t)
// bytes); `time` is its stamp; `annex` (none: every field present) leaves
// the readings the UPS did not give out.
std::string RecordMessage(uint32_t data_id, int64_t seq, const unsigned char* record,
                          const jx3model::LowLevels& low, const jx3model::Annex* annex = nullptr);

struct Discovery {
    std::string topic;
    std::string payload;
};

struct DiscoveryInfo {
    std::string discovery_prefix = "homeassistant";
    std::string topic_prefix = "jx3";  // the state and availability topics' first levels
    std::string ups;                   // the UPS's name: its topics and the device's name
    // What the unique ids and the node id are made of: stable over renames
    // of the host or the UPS.
    std::string unique_base;
    int expire_after = 0;  // seconds; 0: none
    std::string sw_version;
    std::string configuration_url;  // the host's web page; empty: none
    // A button per command but the shutdowns, pressing which publishes
    // its name to the UPS's command topic.
    bool buttons = false;
    // The device's manufacturer, model and serial_number: the port's
    // configuration's, each left out when it says none.
    jx3engine::UpsIdent ident;
};

// Retained config messages: a sensor per reading, an enum sensor of the
// status, and binary sensors of line power, low battery and alarm, at
// <discovery prefix>/<component>/<node>/<object>/config. All read the
// `state` topic only.
std::vector<Discovery> DiscoveryMessages(const DiscoveryInfo& info);

// The part of a Home Assistant topic level or id that it allows: [A-Za-z0-9_-].
std::string HaId(const std::string& text);

}  // namespace jx3mqtt
