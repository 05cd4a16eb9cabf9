#include "model/record_json.h"

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3host {

std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info) {
    std::string out = "{\"data_type\":" + std::to_string(data_type) +
                      ",\"data_id\":" + std::to_string(data_id) + ",\"time\":\"" +
                      StampTime(record + offsetof(JX3_50M_Data_t, time_stamp)) + "\"";
    out += info.restored ? ",\"restored\":true" : ",\"restored\":false";
    const jx3::Snapshot snap = jx3::Decode(record, info.annex, info.low);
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
            out += jx3::StoredText(field_row, record);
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

std::string AlarmText(const std::string& signal, const std::string& field,
                      std::optional<double> value, bool below, double threshold) {
    const jx3::ReadingRow* r = jx3::ReadingByName(field);
    if (r == nullptr) r = jx3::ReadingByMember(field);
    const std::string name = r != nullptr ? r->name : field;
    const std::string unit = r != nullptr && r->unit[0] != '\0' ? std::string(" ") + r->unit : "";
    std::string out = signal + ": " + name;
    if (value) out += " " + PlainText(*value) + unit;
    return out + (below ? " below " : " above ") + PlainText(threshold) + unit;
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
