// The JSON lines the host writes on standard output: one per published
// record, and one per alarm raised or cleared. Written by hand so the keys
// keep their documented order (JsonCpp's writers sort object members); the
// texts of their numbers, stamps and strings are reading_text's and
// json_text's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/json_text.h"
#include "driver/jx3_50m_fields.h"
#include "model/alarm.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"

namespace jx3model {

// The data type under which the plug-in publishes JX3_50M_Data_t; history
// rows hold no type of their own, so their lines carry this one.
inline constexpr int kRecordDataType = 5035;

// What a record line says beside the record's own bytes.
struct RecordLineInfo {
    bool restored = false;         // restored from the cache, not read from the UPS
    LowLevels low;                 // the low-battery levels, for the status
    const Annex* annex = nullptr;  // none: every field present
};

// The annex as a JSON object ({"q1_status":...,"q6_extra":...,"absent":[...],
// "too_large":[...]}, fields by reading name where they have one), or null.
std::string AnnexJson(const Annex* annex);

// {"data_type":T,"data_id":N,"time":"...","restored":false,"status":"OL",
//  "alarm":"","beeper":"enabled","readings":{...},"fields":{...},"annex":{...},
//  "record":"<hex>"}; a reading the UPS did not give is null.
// `record` must hold sizeof(JX3_50M_Data_t) bytes.
std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info = {});
// The same line appended to `out`.
void AppendRecordLine(std::string& out, int data_type, uint32_t data_id,
                      const unsigned char* record, const RecordLineInfo& info = {});

// "vin_high (input.voltage) 231.3 above 230, level 2, since 2026-12-18 10:59:36":
// a raised alarm for people, its field by its reading's name where it has one.
std::string AlarmSummary(const AlarmRow& alarm);

// A threshold alarm as the admin reads it, in the reading's name and unit:
// "ups_temperature_high: ups.temperature 47 °C above 45 °C"; `field` a
// reading's name or record member, `value` none when no reading is at hand
// ("ups_temperature_high: ups.temperature above 45 °C").
std::string AlarmText(const std::string& signal, const std::string& field,
                      std::optional<double> value, bool below, double threshold);

// {"alarm":{...}}
std::string AlarmLine(const AlarmRow& alarm, float value, float threshold);

}  // namespace jx3model
