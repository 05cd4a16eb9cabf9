#include "exports/mqtt/mqtt_messages.h"

#include "common/json_text.h"
#include "common/time_text.h"
#include "driver/jx3_50m_commands.h"
#include "model/jx3_50m_readings.h"
#include "model/reading_text.h"

namespace jx3mqtt {

namespace {

// Home Assistant's device class of a quantity; "" where it has none (a
// load in percent is no power factor).
const char* DeviceClass(jx3model::Quantity q) {
    switch (q) {
        case jx3model::Quantity::Voltage:
            return "voltage";
        case jx3model::Quantity::Frequency:
            return "frequency";
        case jx3model::Quantity::Temperature:
            return "temperature";
        case jx3model::Quantity::Runtime:
            return "duration";
        case jx3model::Quantity::Charge:
            return "battery";
        case jx3model::Quantity::Load:
            break;
    }
    return "";
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores: "büro 1" gives
// "b__ro_1". Different texts can end up the same ("a.b" and "a_b").
std::string HaId(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

namespace {

std::string Message(uint32_t data_id, int64_t seq, const unsigned char* record,
                    const jx3model::Snapshot& snap, const std::string& status,
                    const std::string& alarm, const jx3engine::SelfTestStatus* test = nullptr) {
    std::string m;
    m.reserve(1400);
    m += "{\"data_id\":" + std::to_string(data_id);
    m += ",\"seq\":" + std::to_string(seq);
    m += ",\"time\":\"" + jx3model::RecordStampTime(record) + "\"";
    m += ",\"status\":" + jx3common::JsonText(status);
    if (!alarm.empty()) m += ",\"alarm\":" + jx3common::JsonText(alarm);
    if (!snap.beeper.empty()) m += ",\"beeper\":" + jx3common::JsonText(snap.beeper);
    m += ",\"readings\":{";
    bool first = true;
    // A reading the UPS did not give is left out.
    for (const jx3model::ReadingValue& v : snap.readings) {
        if (!v.present) continue;
        if (!first) m += ',';
        first = false;
        m += '"';
        m += v.row->name;
        m += "\":";
        m += v.text;  // exact decimals, as the UPS sent them
    }
    m += "}";
    if (test != nullptr) {
        m += ",\"test\":{\"result\":" +
             jx3common::JsonText(jx3engine::SelfTestResultText(test->result));
        if (test->started != 0)
            m += ",\"date\":" + jx3common::JsonText(jx3common::LocalTimeTextOf(test->started));
        m += ",\"detail\":" + jx3common::JsonText(test->detail) + "}";
    }
    m += ",\"record\":\"" + jx3model::RecordHex(record) + "\"}";
    return m;
}

// The status sensor's values: the first of the status words that applies.
// clang-format off
constexpr const char* kStatusTemplate =
    "{% set s = value_json.status.split(' ') %}"
    "{{ 'forced_shutdown' if 'FSD' in s else 'low_battery' if 'LB' in s"
    " else 'on_battery' if 'OB' in s else 'bypass' if 'BYPASS' in s"
    " else 'calibrating' if 'CAL' in s else 'online' if 'OL' in s else 'unknown' }}";
// clang-format on
constexpr const char* kStatusOptions =
    "[\"online\",\"on_battery\",\"low_battery\",\"bypass\",\"calibrating\","
    "\"forced_shutdown\",\"unknown\"]";

// The status is split into words so that a flag matches only as a whole word. For "OB" with
// on_when_set false the result is {{ 'OFF' if 'OB' in value_json.status.split(' ') else 'ON' }}.
// ON and OFF are Home Assistant's default binary sensor payloads, so discovery need not name them.
std::string FlagTemplate(const char* flag, bool on_when_set) {
    return std::string("{{ '") + (on_when_set ? "ON" : "OFF") + "' if '" + flag +
           "' in value_json.status.split(' ') else '" + (on_when_set ? "OFF" : "ON") + "' }}";
}

}  // namespace

std::string StateMessage(uint32_t data_id, const jx3engine::UpsState& state,
                         const jx3engine::SelfTestStatus* test) {
    return Message(data_id, state.record.seq, state.record.record.data(), state.snapshot,
                   state.status, state.alarm, test);
}

std::string RecordMessage(uint32_t data_id, int64_t seq, const unsigned char* record,
                          const jx3model::LowLevels& low, const jx3model::Annex* annex) {
    const jx3model::Snapshot snap = jx3model::Decode(record, annex, low);
    return Message(data_id, seq, record, snap, snap.status, snap.alarm);
}

std::vector<Discovery> DiscoveryMessages(const DiscoveryInfo& info) {
    const std::string node = HaId(info.unique_base);
    const std::string base = info.topic_prefix + "/" + info.ups;
    std::string device = ",\"device\":{\"identifiers\":[" + jx3common::JsonText(node) +
                         "],\"name\":" + jx3common::JsonText(info.ups);
    const std::pair<const char*, const std::string*> ident[] = {
        {"manufacturer", &info.ident.mfr},
        {"model", &info.ident.model},
        {"serial_number", &info.ident.serial}};
    for (const auto& [key, value] : ident)
        if (!value->empty())
            device += ",\"" + std::string(key) + "\":" + jx3common::JsonText(*value);
    device += ",\"sw_version\":" + jx3common::JsonText(info.sw_version);
    if (!info.configuration_url.empty())
        device += ",\"configuration_url\":" + jx3common::JsonText(info.configuration_url);
    device += "}";
    std::string common = ",\"state_topic\":" + jx3common::JsonText(base + "/state") +
                         ",\"availability_topic\":" + jx3common::JsonText(base + "/availability");
    if (info.expire_after > 0) common += ",\"expire_after\":" + std::to_string(info.expire_after);
    common += device;
    auto topic = [&](const char* component, const std::string& object) {
        return info.discovery_prefix + "/" + component + "/" + node + "/" + object + "/config";
    };
    auto id = [&](const std::string& object) {
        return ",\"unique_id\":" + jx3common::JsonText(node + "_" + object) +
               ",\"object_id\":" + jx3common::JsonText(HaId(info.ups) + "_" + object);
    };
    std::vector<Discovery> out;
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        const std::string object = HaId(r.name);
        std::string p = "{\"name\":" + jx3common::JsonText(r.description) + id(object);
        const char* dc = DeviceClass(r.quantity);
        if (*dc != '\0') p += ",\"device_class\":\"" + std::string(dc) + "\"";
        p += ",\"unit_of_measurement\":" + jx3common::JsonText(r.unit);
        p += ",\"state_class\":\"measurement\"";
        p += ",\"value_template\":" +
             jx3common::JsonText("{{ value_json.readings['" + std::string(r.name) + "'] }}");
        p += common + "}";
        out.push_back({topic("sensor", object), std::move(p)});
    }
    std::string p = "{\"name\":\"Status\"" + id("ups_status") +
                    ",\"device_class\":\"enum\",\"options\":" + kStatusOptions +
                    ",\"value_template\":" + jx3common::JsonText(kStatusTemplate) + common + "}";
    out.push_back({topic("sensor", "ups_status"), std::move(p)});
    // The last self-test's words as the UPS clients show them; its date and
    // why a warning or an error as the sensor's attributes.
    std::string t =
        "{\"name\":\"Self-test result\"" + id("ups_test_result") + ",\"value_template\":" +
        jx3common::JsonText(
            "{{ value_json.test.result if value_json.test is defined else 'No test initiated' }}") +
        ",\"json_attributes_topic\":" + jx3common::JsonText(base + "/state") +
        ",\"json_attributes_template\":" +
        jx3common::JsonText(
            "{{ (value_json.test if value_json.test is defined else {}) | tojson }}") +
        common + "}";
    out.push_back({topic("sensor", "ups_test_result"), std::move(t)});
    // Home Assistant's power class is on while power is there: the line
    // power sensor is off while the UPS runs on its battery.
    struct Binary {
        const char* object;
        const char* name;
        const char* device_class;
        const char* flag;
        bool on_when_set;
    };
    const Binary binaries[] = {
        {"line_power", "Line power", "power", "OB", false},
        {"low_battery", "Low battery", "battery", "LB", true},
        {"alarm", "Alarm", "problem", "ALARM", true},
    };
    for (const Binary& b : binaries) {
        std::string q = "{\"name\":" + jx3common::JsonText(b.name) + id(b.object) +
                        ",\"device_class\":\"" + b.device_class + "\",\"value_template\":" +
                        jx3common::JsonText(FlagTemplate(b.flag, b.on_when_set)) + common + "}";
        out.push_back({topic("binary_sensor", b.object), std::move(q)});
    }
    if (!info.buttons) return out;
    for (const jx3driver::UpsCommandRow& row : jx3driver::kUpsCommands) {
        // Commands with a value, and the shutdowns, have no button.
        if (row.shutdown || row.arg != jx3driver::CommandArg::None) continue;
        const std::string object = HaId(std::string(row.name));
        std::string q = "{\"name\":" + jx3common::JsonText(std::string(row.desc)) + id(object) +
                        ",\"command_topic\":" + jx3common::JsonText(base + "/command") +
                        ",\"payload_press\":" + jx3common::JsonText(std::string(row.name)) +
                        ",\"availability_topic\":" + jx3common::JsonText(base + "/availability") +
                        device + "}";
        out.push_back({topic("button", object), std::move(q)});
    }
    return out;
}

}  // namespace jx3mqtt
