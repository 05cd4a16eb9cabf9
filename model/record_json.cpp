#include "model/record_json.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3host {

std::string Reading::Text() const {
    std::string out = std::to_string(raw / scale);
    unsigned frac = raw % scale;
    if (frac == 0) return out;
    std::string digits = std::to_string(frac);
    const std::size_t width = scale == 100 ? 2 : 1;
    digits.insert(0, width - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    return out + "." + digits;
}

Reading ReadingOf(const jx3::FieldRow& field_row, const unsigned char* record) {
    Reading r;
    const unsigned char* at = record + field_row.offset;
    r.raw = static_cast<uint16_t>(at[0] | (at[1] << 8));
    r.scale = static_cast<unsigned>(jx3::ScaleOf(field_row.conv));
    return r;
}

const jx3::FieldRow* FieldByName(const std::string& name) {
    for (const jx3::FieldRow& field_row : jx3::kFields)
        if (name == field_row.name) return &field_row;
    return nullptr;
}

std::string JsonBytes(const unsigned char* bytes, std::size_t len) {
    std::string out = "\"";
    for (std::size_t i = 0; i < len && bytes[i] != 0; ++i) {
        const unsigned char c = bytes[i];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

std::string JsonText(const std::string& text) {
    // UTF-8 goes through as it is (the settings' keys are checked to be
    // UTF-8); only what JSON does not allow raw is escaped, NUL included.
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    out += '"';
    return out;
}

std::string JsonFloat(float value) {
    if (!std::isfinite(value)) return "null";  // not a JSON number; the settings keep these out
    // The fewest significant digits that read back as the same float...
    char buf[48];
    int precision = 1;
    for (; precision <= 9; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) break;
    }
    // ...written out in plain decimal, as readings are: 40, not 4e+01.
    const std::string sci = buf;
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::atoi(sci.c_str() + e + 1);
    const int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

std::string StampText(const unsigned char* s) {
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u",
                  static_cast<unsigned>(s[0] | (s[1] << 8)), s[2], s[3], s[4], s[5], s[6]);
    return text;
}

std::string StampTime(const unsigned char* s) {
    return Rfc3339OfLocalText(StampText(s));
}

std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info) {
    std::string out = "{\"data_type\":" + std::to_string(data_type) +
                      ",\"data_id\":" + std::to_string(data_id) + ",\"time\":\"" +
                      StampTime(record + offsetof(JX3_50M_Data_t, time_stamp)) + "\"";
    out += info.restored ? ",\"restored\":true" : ",\"restored\":false";
    const jx3::Snapshot snap = jx3::Decode(record, info.annex, info.charge_low);
    out += ",\"status\":" + JsonText(snap.status);
    out += ",\"alarm\":" + JsonText(snap.alarm);
    out += ",\"beeper\":" + JsonText(snap.beeper);
    out += ",\"readings\":{";
    bool first = true;
    for (const jx3::ReadingValue& v : snap.readings) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += v.row->name;
        out += "\":";
        out += v.present ? v.text : "null";
    }
    out += "},\"fields\":{";
    first = true;
    for (const jx3::FieldRow& field_row : jx3::kFields) {
        if (!first) out += ',';
        first = false;
        out += '"';
        out += field_row.name;
        out += "\":";
        if (jx3::IsNumber(field_row.conv)) {
            out += ReadingOf(field_row, record).Text();
        } else {
            out += JsonBytes(record + field_row.offset, field_row.width);
        }
    }
    out += "},\"annex\":" + AnnexJson(info.annex);
    out += ",\"record\":\"" + RecordHex(record) + "\"}";
    return out;
}

std::string AnnexJson(const jx3::Annex* annex) {
    if (annex == nullptr) return "null";
    auto names = [](uint64_t mask) {
        std::string out = "[";
        for (std::size_t i = 0; i < jx3::kFieldCount; ++i) {
            if (((mask >> i) & 1u) == 0) continue;
            if (out.size() > 1) out += ',';
            const jx3::ReadingRow* r = jx3::ReadingByMember(jx3::kFields[i].name);
            out += JsonText(r != nullptr ? r->name : jx3::kFields[i].name);
        }
        return out + "]";
    };
    return "{\"q1_status\":" + JsonText(annex->q1_status) +
           ",\"q6_extra\":" + JsonText(annex->q6_extra) + ",\"absent\":" + names(annex->absent) +
           ",\"too_large\":" + names(annex->too_large) + "}";
}

std::string RecordHex(const unsigned char* record) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof(JX3_50M_Data_t));
    for (std::size_t i = 0; i < sizeof(JX3_50M_Data_t); ++i) {
        out += kHex[record[i] >> 4];
        out += kHex[record[i] & 0x0F];
    }
    return out;
}

namespace {
// A stored alarm number for people: fixed point, trailing zeros dropped
// ("230", "231.3"); the rows hold the decimals they were written with.
std::string PlainNumber(double v) {
    char buf[400];  // room for the largest double in fixed point
    std::snprintf(buf, sizeof buf, "%.6f", v);
    std::string out = buf;
    while (!out.empty() && out.back() == '0') out.pop_back();
    if (!out.empty() && out.back() == '.') out.pop_back();
    return out == "-0" ? "0" : out;
}
}  // namespace

std::string AlarmSummary(const AlarmRow& a) {
    const jx3::ReadingRow* r = jx3::ReadingByMember(a.field);
    return a.signal + " (" + (r != nullptr ? r->name : a.field) + ") " + PlainNumber(a.value) +
           " " + a.direction + " " + PlainNumber(a.threshold) + ", level " +
           std::to_string(a.level) + ", since " + a.at;
}

std::string AlarmLine(const AlarmRow& a, float value, float threshold) {
    return "{\"alarm\":{\"data_id\":" + std::to_string(a.data_id) +
           ",\"signal\":" + JsonText(a.signal) + ",\"field\":" + JsonText(a.field) +
           ",\"state\":\"" + (a.raised ? "raised" : "cleared") +
           "\",\"value\":" + JsonFloat(value) + ",\"threshold\":" + JsonFloat(threshold) +
           ",\"direction\":" + JsonText(a.direction) + ",\"level\":" + std::to_string(a.level) +
           ",\"time\":" + JsonText(Rfc3339OfLocalText(a.at)) + "}}";
}

}  // namespace jx3host
