#include "model/jx3_50m_readings.h"

#include <charconv>

namespace jx3 {

const ReadingRow* ReadingByName(std::string_view name) {
    for (const ReadingRow& r : kReadings)
        if (name == r.name) return &r;
    return nullptr;
}

const ReadingRow* ReadingByMember(std::string_view member) {
    for (const ReadingRow& r : kReadings)
        if (member == r.member) return &r;
    return nullptr;
}

const FieldRow* NumericFieldByName(std::string_view name) {
    if (const ReadingRow* r = ReadingByName(name)) return &FieldOf(*r);
    for (const FieldRow& f : kFields)
        if (name == f.name) return IsNumber(f.conv) ? &f : nullptr;
    return nullptr;
}

uint16_t RawOf(const FieldRow& field_row, const unsigned char* record) {
    const unsigned char* at = record + field_row.offset;
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

int32_t NumberOf(const ReadingRow& r, const unsigned char* record) {
    const int32_t raw = RawOf(FieldOf(r), record);
    return r.sign == Sign::Signed && raw >= 0x8000 ? raw - 0x10000 : raw;
}

double ValueOf(const ReadingRow& r, const unsigned char* record) {
    return static_cast<double>(NumberOf(r, record)) / ScaleOf(FieldOf(r).conv);
}

int DecimalsOf(const ReadingRow& r) {
    return DecimalsOf(FieldOf(r).conv);
}

void AppendTextOf(std::string& out, const ReadingRow& r, const unsigned char* record) {
    const FieldRow& f = FieldOf(r);
    const int32_t number = NumberOf(r, record);
    const auto magnitude = static_cast<unsigned>(number < 0 ? -number : number);
    const unsigned scale = static_cast<unsigned>(ScaleOf(f.conv));
    const unsigned whole = magnitude / scale;
    const unsigned frac = magnitude % scale;
    const int decimals = f.conv == Conv::IntX10 && frac != 0 ? 1 : DecimalsOf(r);
    char buf[16];
    char* end = buf;
    if (number < 0) *end++ = '-';
    end = std::to_chars(end, buf + sizeof buf, whole).ptr;
    if (decimals > 0) {
        *end++ = '.';
        if (decimals == 2 && frac < 10) *end++ = '0';
        end = std::to_chars(end, buf + sizeof buf, frac).ptr;
    }
    out.append(buf, end);
}

std::string TextOf(const ReadingRow& r, const unsigned char* record) {
    std::string out;
    AppendTextOf(out, r, record);
    return out;
}

PowerSource PowerSourceOf(const unsigned char* record) {
    constexpr std::size_t kStatusField = FieldIndex(kStatusMember);
    const unsigned char c = record[kFields[kStatusField].offset];
    if (c == '0') return PowerSource::Line;
    if (c == '1') return PowerSource::Battery;
    return PowerSource::Unknown;
}

}  // namespace jx3
