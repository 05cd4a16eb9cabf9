// The JSON lines the host writes on standard output: one per published
// record, and one per alarm raised or cleared. Written by hand so the keys
// keep their documented order (JsonCpp's writers sort object members).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/jx3_50m_fields.h"
#include "model/alarm.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3host {

// The data type under which the plug-in publishes JX3_50M_Data_t; history
// rows hold no type of their own, so their lines carry this one.
inline constexpr int kRecordDataType = 5035;

// A stored reading: the unsigned 16-bit value of a numeric field and its scale.
struct Reading {
    uint16_t raw = 0;
    unsigned scale = 1;  // 1, 10 or 100

    double Value() const { return static_cast<double>(raw) / scale; }
    // Exact decimal text, trailing zeros dropped: 2213/10 -> "221.3", 500/10 -> "50".
    std::string Text() const;
};

// The reading of a numeric field (not Text or Char) of a whole record.
Reading ReadingOf(const jx3::FieldRow& field_row, const unsigned char* record);
// The table row of a record member by its name, or nullptr.
const jx3::FieldRow* FieldByName(const std::string& name);

// A JSON string literal of raw bytes, cut at the first zero byte; bytes that
// are not printable ASCII are written as \u00XX.
std::string JsonBytes(const unsigned char* bytes, std::size_t len);
// A JSON string literal of UTF-8 text, whole (a NUL is written \u0000).
std::string JsonText(const std::string& text);
// The whole record as lower-case hex, two digits a byte.
std::string RecordHex(const unsigned char* record);
// The shortest plain decimal text (no exponent) that reads back as the same
// float: 40, 221.3, 0.001.
std::string JsonFloat(float value);

// "YYYY-MM-DD HH:MM:SS" of a record's 7-byte stamp.
std::string StampText(const unsigned char* stamp);
// The stamp as RFC 3339 with the host's zone offset, "2026-12-18T10:59:36+01:00",
// for JSON and MQTT.
std::string StampTime(const unsigned char* stamp);

// What a record line says beside the record's own bytes.
struct RecordLineInfo {
    bool restored = false;                    // restored from the cache, not read from the UPS
    int charge_low = jx3::kDefaultChargeLow;  // battery.charge.low, for the status
    const jx3::Annex* annex = nullptr;        // none: every field present
};

// The annex as a JSON object ({"q1_status":...,"q6_extra":...,"absent":[...],
// "too_large":[...]}, fields by reading name where they have one), or null.
std::string AnnexJson(const jx3::Annex* annex);

// {"data_type":T,"data_id":N,"time":"...","restored":false,"status":"OL",
//  "alarm":"","beeper":"enabled","readings":{...},"fields":{...},"annex":{...},
//  "record":"<hex>"}; a reading the UPS did not give is null.
// `record` must hold sizeof(JX3_50M_Data_t) bytes.
std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info = {});

// "vin_high (input.voltage) 231.3 above 230, level 2, since 2026-12-18 10:59:36":
// a raised alarm for people, its field by its reading's name where it has one.
std::string AlarmSummary(const AlarmRow& alarm);

// {"alarm":{...}}
std::string AlarmLine(const AlarmRow& alarm, float value, float threshold);

}  // namespace jx3host
