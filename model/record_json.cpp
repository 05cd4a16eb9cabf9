#include "model/record_json.h"

#include <vector>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3model {

std::string RecordLine(int data_type, uint32_t data_id, const unsigned char* record,
                       const RecordLineInfo& info) {
    std::string out;
    AppendRecordLine(out, data_type, data_id, record, info);
    return out;
}

namespace {

// `"name":` of each reading and each field, made once: the names are the
// tables' and a history prints them for every row.
template <typename Rows>
std::vector<std::string> Keys(const Rows& rows) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& row : rows) {
        out.push_back(std::string(first ? "\"" : ",\"") + row.name + "\":");
        first = false;
    }
    return out;
}

}  // namespace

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
    const Snapshot snap = jx3model::DecodeWords(record, info.annex, info.low);
    out += ",\"status\":";
    jx3common::AppendJsonText(out, snap.status);
    out += ",\"alarm\":";
    jx3common::AppendJsonText(out, snap.alarm);
    out += ",\"beeper\":";
    jx3common::AppendJsonText(out, snap.beeper);
    out += ",\"readings\":{";
    static const std::vector<std::string> kReadingKeys = Keys(jx3model::kReadings);
    // Each reading's text as Decode gives it, from the record itself.
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        out += kReadingKeys[k];
        if (info.annex != nullptr && info.annex->Absent(jx3model::kReadingFieldIndex[k]))
            out += "null";
        else
            jx3model::AppendTextOf(out, jx3model::kReadings[k], record);
    }
    out += "},\"fields\":{";
    static const std::vector<std::string> kFieldKeys = Keys(jx3driver::kFields);
    for (std::size_t k = 0; k < jx3driver::kFieldCount; ++k) {
        const jx3driver::FieldRow& field_row = jx3driver::kFields[k];
        out += kFieldKeys[k];
        if (jx3driver::IsNumber(field_row.conv)) {
            jx3model::AppendDecimal(out, jx3model::RawOf(field_row, record),
                                    jx3model::PointOf(field_row.conv), Fraction::Trimmed);
        } else {
            out += jx3common::JsonBytes(record + field_row.offset, field_row.width);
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

std::string AnnexJson(const Annex* annex) {
    if (annex == nullptr) return "null";
    auto names = [](uint64_t mask) {
        std::string out = "[";
        for (std::size_t i = 0; i < jx3driver::kFieldCount; ++i) {
            if (((mask >> i) & 1u) == 0) continue;
            if (out.size() > 1) out += ',';
            jx3common::AppendJsonText(out, jx3model::ShownName(jx3driver::kFields[i].name));
        }
        return out + "]";
    };
    return "{\"q1_status\":" + jx3common::JsonText(annex->q1_status) +
           ",\"q6_extra\":" + jx3common::JsonText(annex->q6_extra) +
           ",\"absent\":" + names(annex->absent) + ",\"too_large\":" + names(annex->too_large) +
           "}";
}

std::string AlarmSummary(const AlarmRow& a) {
    return a.signal + " (" + std::string(jx3model::ShownName(a.field)) + ") " + PlainText(a.value) +
           " " + a.direction + " " + PlainText(a.threshold) + ", level " + std::to_string(a.level) +
           ", since " + a.at;
}

std::string AlarmText(const std::string& signal, const std::string& field,
                      std::optional<double> value, bool below, double threshold) {
    const ReadingRow* r = jx3model::ReadingByName(field);
    if (r == nullptr) r = jx3model::ReadingByMember(field);
    const std::string name = r != nullptr ? r->name : field;
    const std::string unit = r != nullptr && r->unit[0] != '\0' ? std::string(" ") + r->unit : "";
    std::string out = signal + ": " + name;
    if (value) out += " " + PlainText(*value) + unit;
    return out + (below ? " below " : " above ") + PlainText(threshold) + unit;
}

std::string AlarmLine(const AlarmRow& a, float value, float threshold) {
    return "{\"alarm\":{\"data_id\":" + std::to_string(a.data_id) +
           ",\"signal\":" + jx3common::JsonText(a.signal) +
           ",\"field\":" + jx3common::JsonText(a.field) + ",\"state\":\"" +
           (a.raised ? "raised" : "cleared") + "\",\"value\":" + JsonFloat(value) +
           ",\"threshold\":" + JsonFloat(threshold) +
           ",\"direction\":" + jx3common::JsonText(a.direction) +
           ",\"level\":" + std::to_string(a.level) +
           ",\"time\":" + jx3common::JsonText(jx3common::Rfc3339OfLocalText(a.at)) + "}}";
}

}  // namespace jx3model
