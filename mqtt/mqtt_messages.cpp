#include "mqtt/mqtt_messages.h"

#include <cstdio>

#include "hostapp/record_json.h"
#include "ups/jx3_50m_data.h"
#include "ups/jx3_50m_readings.h"

namespace jx3mqtt {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Home Assistant's device class of a quantity; "" where it has none (a
// load in percent is no power factor).
const char* DeviceClass(jx3::Quantity q) {
    switch (q) {
        case jx3::Quantity::Voltage:
            return "voltage";
        case jx3::Quantity::Frequency:
            return "frequency";
        case jx3::Quantity::Temperature:
            return "temperature";
        case jx3::Quantity::Runtime:
            return "duration";
        case jx3::Quantity::Charge:
            return "battery";
        case jx3::Quantity::Load:
            break;
    }
    return "";
}

// A JSON string of UTF-8 text (units such as "°C" stay as they are).
std::string Str(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

}  // namespace

std::string HaId(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

std::string StateMessage(uint32_t data_id, int64_t seq, const unsigned char* record,
                         int charge_low) {
    std::string m;
    m.reserve(1400);
    m += "{\"data_id\":" + std::to_string(data_id);
    m += ",\"seq\":" + std::to_string(seq);
    m += ",\"time\":\"" + jx3host::StampText(record + offsetof(JX3_50M_Data_t, time_stamp)) + "\"";
    m += ",\"status\":" + Str(jx3::UpsStatus(record, charge_low));
    m += ",\"readings\":{";
    bool first = true;
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        if (!first) m += ',';
        first = false;
        m += '"';
        m += r.name;
        m += "\":";
        m += jx3::TextOf(r, record);  // exact decimals, as the UPS sent them
    }
    m += "},\"record\":\"";
    for (std::size_t i = 0; i < sizeof(JX3_50M_Data_t); ++i) {
        m += kHex[record[i] >> 4];
        m += kHex[record[i] & 0xF];
    }
    m += "\"}";
    return m;
}

std::vector<Discovery> DiscoveryMessages(const std::string& prefix, const std::string& ups,
                                         const std::string& unique_base) {
    // Unique per unit as well as per UPS: UPS names repeat across units.
    const std::string node = HaId(unique_base);
    const std::string base = prefix + "/" + ups;
    const std::string device = ",\"device\":{\"identifiers\":[" + Str(HaId(unique_base)) +
                               "],\"name\":" + Str(ups) + ",\"model\":\"JX3-50M\"}";
    const std::string common = ",\"state_topic\":" + Str(base + "/state") +
                               ",\"availability_topic\":" + Str(base + "/availability") + device;
    std::vector<Discovery> out;
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        const std::string object = HaId(r.name);
        std::string p = "{\"name\":" + Str(r.description);
        p += ",\"unique_id\":" + Str(HaId(unique_base) + "_" + object);
        const char* dc = DeviceClass(r.quantity);
        if (*dc != '\0') p += ",\"device_class\":\"" + std::string(dc) + "\"";
        p += ",\"unit_of_measurement\":" + Str(r.unit);
        p += ",\"state_class\":\"measurement\"";
        p += ",\"value_template\":" +
             Str("{{ value_json.readings['" + std::string(r.name) + "'] }}");
        p += common + "}";
        out.push_back({"homeassistant/sensor/" + node + "/" + object + "/config", std::move(p)});
    }
    std::string p = "{\"name\":\"Status\",\"unique_id\":" + Str(HaId(unique_base) + "_ups_status") +
                    ",\"value_template\":\"{{ value_json.status }}\"" + common + "}";
    out.push_back({"homeassistant/sensor/" + node + "/ups_status/config", std::move(p)});
    return out;
}

}  // namespace jx3mqtt
