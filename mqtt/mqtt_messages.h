// The MQTT export's messages: the state message of a record and the Home
// Assistant discovery messages of a UPS. Keys come in a fixed order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ups/jx3_50m_snapshot.h"

namespace jx3mqtt {

// {"data_id":N,"seq":S,"time":"YYYY-MM-DD HH:MM:SS","status":"OL",
//  ["alarm":"UPS failed",]["beeper":"enabled",]
//  "readings":{"input.voltage":221.3,...},"record":"<hex>"}
// `record` holds a whole record (sizeof(JX3_50M_Data_t) bytes); `time` is its stamp;
// `charge_low` is the host's battery.charge.low for the status; `annex`
// (none: every field present) leaves the readings the UPS did not give out.
std::string StateMessage(uint32_t data_id, int64_t seq, const unsigned char* record, int charge_low,
                         const jx3::Annex* annex = nullptr);

struct Discovery {
    std::string topic;
    std::string payload;
};

// One retained config message per reading, and one for the status, for
// homeassistant/sensor/<node>/<object>/config. `unique_base` (the UPS's
// client id, "<clientId>-<ups>") is the node and makes the unique ids.
std::vector<Discovery> DiscoveryMessages(const std::string& prefix, const std::string& ups,
                                         const std::string& unique_base);

// The part of a Home Assistant topic level or id that it allows: [A-Za-z0-9_-].
std::string HaId(const std::string& text);

}  // namespace jx3mqtt
