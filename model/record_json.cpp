#include "model/record_json.h"

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3host {

std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info) {
    std::string out;
    AppendRecordLine(out, data_type, data_id, record, info);
    return out;
}

// Appended in place, piece by piece: a history of many rows is mostly
// this, and each temporary string was an allocation and a copy.
void AppendRecordLine(std::string& out, int data_type, uint32_t data_id,
                      const unsigned char* record, const RecordLineInfo& info) {
    static const char kHex[] = "0123456789abcdef";
    out += "{\"data_type\":";
    out += std::to_string(data_type);
    out += ",\"data_id\":";
    out += std::to_string(data_id);
    out += ",\"time\":\"";
    out += StampTime(record + offsetof(JX3_50M_Data_t, time_stamp));
    out += '"';
    out += info.restored ? ",\"restored\":true" : ",\"restored\":false";
    const jx3::Snapshot snap = jx3::Decode(record, info.annex, info.low);
    out += ",\"status\":";
    AppendJsonText(out, snap.status);
    out += ",\"alarm\":";
    AppendJsonText(out, snap.alarm);
    out += ",\"beeper\":";
    AppendJsonText(out, snap.beeper);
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
            jx3::AppendDecimal(out, jx3::RawOf(field_row, record), jx3::PointOf(field_row.conv),
                               jx3::Fraction::Trimmed);
        } else {
            out += JsonBytes(record + field_row.offset, field_row.width);
        }
    }
    out += "},\"annex\":";
    out += AnnexJson(info.annex);
    out += ",\"record\":\"";
    for (std::size_t i = 0; i < sizeof(JX3_50M_Data_t); ++i) {
        out += kHex[record[i] >> 4];
        out += kHex[record[i] & 0x0F];
    }
    out += "\"}";
}

std::string AnnexJson(const jx3::Annex* annex) {
    if (annex == nullptr) return "null";
    auto names = [](uint64_t mask) {
        std::string out = "[";
        for (std::size_t i = 0; i < jx3::kFieldCount; ++i) {
            if (((mask >> i) & 1u) == 0) continue;
            if (out.size() > 1) out += ',';
            AppendJsonText(out, jx3::ShownName(jx3::kFields[i].name));
        }
        return out + "]";
    };
    return "{\"q1_status\":" + JsonText(annex->q1_status) +
           ",\"q6_extra\":" + JsonText(annex->q6_extra) + ",\"absent\":" + names(annex->absent) +
           ",\"too_large\":" + names(annex->too_large) + "}";
}

std::string AlarmSummary(const AlarmRow& a) {
    return a.signal + " (" + std::string(jx3::ShownName(a.field)) + ") " + PlainText(a.value) +
           " " + a.direction + " " + PlainText(a.threshold) + ", level " + std::to_string(a.level) +
           ", since " + a.at;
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
