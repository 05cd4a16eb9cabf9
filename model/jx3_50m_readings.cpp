#include "model/jx3_50m_readings.h"

namespace jx3model {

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

const ReadingRow* ReadingByAnyName(std::string_view name) {
    const ReadingRow* r = ReadingByName(name);
    return r != nullptr ? r : ReadingByMember(name);
}

std::string_view ShownName(std::string_view member) {
    const ReadingRow* r = ReadingByMember(member);
    return r != nullptr ? std::string_view(r->name) : member;
}

const jx3driver::FieldRow* NumericFieldByName(std::string_view name) {
    if (const ReadingRow* r = ReadingByName(name)) return &FieldOf(*r);
    const jx3driver::FieldRow* f = jx3driver::FieldByName(name);
    return f != nullptr && jx3driver::IsNumber(f->conv) ? f : nullptr;
}

uint16_t RawOf(const jx3driver::FieldRow& field_row, const unsigned char* record) {
    const unsigned char* at = record + field_row.offset;
    return static_cast<uint16_t>(at[0] | (at[1] << 8));
}

int32_t NumberOf(const ReadingRow& r, const unsigned char* record) {
    const int32_t raw = RawOf(FieldOf(r), record);
    // For a signed reading 0xFFCE is 65486 - 65536 = -50, which ValueOf gives as -5.0 at scale 10.
    return r.sign == Sign::Signed && raw >= 0x8000 ? raw - 0x10000 : raw;
}

double ValueOf(const ReadingRow& r, const unsigned char* record) {
    return static_cast<double>(NumberOf(r, record)) / jx3driver::ScaleOf(FieldOf(r).conv);
}

int DecimalsOf(const ReadingRow& r) {
    return DecimalsOf(FieldOf(r).conv);
}

PowerSource PowerSourceOf(const unsigned char* record) {
    constexpr std::size_t kStatusField = jx3driver::FieldIndex(kStatusMember);
    const unsigned char c = record[jx3driver::kFields[kStatusField].offset];
    if (c == '0') return PowerSource::Line;
    if (c == '1') return PowerSource::Battery;
    return PowerSource::Unknown;
}

}  // namespace jx3model
