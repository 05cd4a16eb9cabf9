/*
 * Builds MQTT topics and payloads for one UPS and returns them without publishing. StateMessage
 * decodes a record into a JSON object, and DiscoveryMessages describes to Home Assistant one
 * sensor per reading plus one for the status. The two are tied by key names: the templates in the
 * discovery payloads pick values out of the state object, so a key renamed in one must be renamed
 * in the other.
 */
#include "mqtt/mqtt_messages.h"

#include <cstdio>

#include "hostapp/record_json.h"
#include "ups/jx3_50m_data.h"
#include "ups/jx3_50m_readings.h"

namespace jx3mqtt {

namespace {

// Home Assistant's device class of a quantity; "" where it has none (a
// load in percent is no power factor).
const char* DeviceClass(jx3::Quantity q) {
    // With no default case, a compiler can warn when a new quantity is not handled here.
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

}  // namespace

// Works byte by byte, so "input.L2-N.voltage" becomes "input_L2-N_voltage" and a two-byte UTF-8
// character becomes two underscores. Different texts can give the same id, so names must still
// differ after the replacement.
std::string HaId(const std::string& text) {
    std::string out;
    for (const char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
    }
    return out;
}

std::string StateMessage(uint32_t data_id, int64_t seq, const unsigned char* record, int charge_low,
                         const jx3::Annex* annex) {
    const jx3::Snapshot snap = jx3::Decode(record, annex, charge_low);
    std::string m;
    // Only saves regrowth while appending; a longer message still fits.
    m.reserve(1400);
    m += "{\"data_id\":" + std::to_string(data_id);
    m += ",\"seq\":" + std::to_string(seq);
    m += ",\"time\":\"" + jx3host::StampText(record + offsetof(JX3_50M_Data_t, time_stamp)) + "\"";
    // Written even when empty, unlike alarm and beeper, because the status sensor's template reads
    // this key.
    m += ",\"status\":" + jx3host::JsonText(snap.status);
    if (!snap.alarm.empty()) m += ",\"alarm\":" + jx3host::JsonText(snap.alarm);
    if (!snap.beeper.empty()) m += ",\"beeper\":" + jx3host::JsonText(snap.beeper);
    m += ",\"readings\":{";
    bool first = true;
    // A reading the UPS did not give is left out.
    for (const jx3::ReadingValue& v : snap.readings) {
        if (!v.present) continue;
        if (!first) m += ',';
        first = false;
        m += '"';
        m += v.row->name;
        m += "\":";
        m += v.text;  // exact decimals, as the UPS sent them
    }
    m += "},\"record\":\"" + jx3host::RecordHex(record) + "\"}";
    return m;
}

std::vector<Discovery> DiscoveryMessages(const std::string& prefix, const std::string& ups,
                                         const std::string& unique_base) {
    // Unique per unit as well as per UPS: UPS names repeat across units.
    const std::string node = HaId(unique_base);
    // Uses the prefix and UPS name unchanged, not through HaId, so state and availability must be
    // published under exactly these names.
    const std::string base = prefix + "/" + ups;
    // The same identifier in every payload groups the sensors under one device.
    const std::string device = ",\"device\":{\"identifiers\":[" +
                               jx3host::JsonText(HaId(unique_base)) +
                               "],\"name\":" + jx3host::JsonText(ups) + ",\"model\":\"JX3-50M\"}";
    // Starts with a comma and leaves the object open, so it must follow at least one key and each
    // payload adds its own closing brace.
    const std::string common =
        ",\"state_topic\":" + jx3host::JsonText(base + "/state") +
        ",\"availability_topic\":" + jx3host::JsonText(base + "/availability") + device;
    std::vector<Discovery> out;
    for (const jx3::ReadingRow& r : jx3::kReadings) {
        const std::string object = HaId(r.name);
        std::string p = "{\"name\":" + jx3host::JsonText(r.description);
        p += ",\"unique_id\":" + jx3host::JsonText(HaId(unique_base) + "_" + object);
        const char* dc = DeviceClass(r.quantity);
        // The key is left out rather than sent empty when the quantity has no class.
        if (*dc != '\0') p += ",\"device_class\":\"" + std::string(dc) + "\"";
        p += ",\"unit_of_measurement\":" + jx3host::JsonText(r.unit);
        p += ",\"state_class\":\"measurement\"";
        // Bracket lookup is needed because reading names contain dots, which a template would
        // otherwise follow as nested members.
        p += ",\"value_template\":" +
             jx3host::JsonText("{{ value_json.readings['" + std::string(r.name) + "'] }}");
        p += common + "}";
        out.push_back({"homeassistant/sensor/" + node + "/" + object + "/config", std::move(p)});
    }
    // Has no unit or state class, since its value is text such as "OB LB" rather than a
    // measurement.
    std::string p = "{\"name\":\"Status\",\"unique_id\":" +
                    jx3host::JsonText(HaId(unique_base) + "_ups_status") +
                    ",\"value_template\":\"{{ value_json.status }}\"" + common + "}";
    out.push_back({"homeassistant/sensor/" + node + "/ups_status/config", std::move(p)});
    return out;
}

}  // namespace jx3mqtt
