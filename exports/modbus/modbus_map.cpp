#include "exports/modbus/modbus_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3modbus {

namespace {

// Registers a text member takes, two characters each.
uint16_t TextRegisters(const char* member) {
    const jx3driver::FieldRow* f = jx3driver::FieldByName(member);
    return f == nullptr ? 0 : static_cast<uint16_t>((f->width + 1) / 2);
}

bool IsSigned(const jx3model::ReadingRow& r) {
    return r.sign == jx3model::Sign::Signed;
}

std::vector<MapEntry> Build() {
    std::vector<MapEntry> m;
    uint16_t at = 0;
    auto add = [&](Table t, uint16_t count, Kind kind, int decimals, std::string unit,
                   std::string name, std::string description, Source source, std::size_t index) {
        if (!m.empty() && m.back().table != t) at = 0;
        m.push_back(MapEntry{t, at, count, kind, decimals, std::move(unit), std::move(name),
                             std::move(description), source, index});
        at = static_cast<uint16_t>(at + count);
    };

    for (std::size_t i = 0; i < kFlagCount; ++i) {
        const std::string flag = kFlags[i];
        add(Table::DiscreteInput, 1, Kind::Bit, 0, "", "status." + flag,
            flag == "stale" ? "1: no current record (readings below are not given)"
                            : "1: ups.status has " + flag,
            Source::Flag, i);
    }
    add(Table::DiscreteInput, 1, Kind::Bit, 0, "", "ups.beeper", "1: the beeper is enabled",
        Source::Beeper, 0);
    add(Table::DiscreteInput, 1, Kind::Bit, 0, "", "ups.beeper.known",
        "1: the UPS said whether its beeper is enabled", Source::BeeperKnown, 0);
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k)
        add(Table::DiscreteInput, 1, Kind::Bit, 0, "",
            std::string(jx3model::kReadings[k].name) + ".given",
            "1: the UPS gave " + std::string(jx3model::kReadings[k].name) + " in a current record",
            Source::ReadingGiven, k);

    add(Table::InputRegister, 1, Kind::Unsigned16, 0, "s", "record.age",
        "Seconds since the last record (65534: that or more; 65535: no record yet)", Source::Age,
        0);
    add(Table::InputRegister, 1, Kind::Unsigned16, 0, "", "record.fresh",
        "1: the record is current, 0: stale", Source::Fresh, 0);
    add(Table::InputRegister, 2, Kind::Unsigned32, 0, "s", "record.time",
        "The record's time, seconds since 1970 UTC, high word first (0xFFFFFFFF: none)",
        Source::RecordTime, 0);
    add(Table::InputRegister, 1, Kind::Unsigned16, 0, "", "thresholds.count",
        "Threshold signals of the settings (discrete inputs after the readings' own)",
        Source::ThresholdCount, 0);
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        const jx3model::ReadingRow& r = jx3model::kReadings[k];
        add(Table::InputRegister, 1, IsSigned(r) ? Kind::Signed16 : Kind::Unsigned16,
            jx3model::DecimalsOf(r), r.unit, r.name, r.description, Source::Reading, k);
    }

    add(Table::HoldingRegister, 1, Kind::Unsigned16, 0, "", "map.version",
        "Version of this register map", Source::MapVersion, 0);
    for (std::size_t i = 0; i < kIdentityCount; ++i)
        add(Table::HoldingRegister, TextRegisters(kIdentity[i].member), Kind::Ascii, 0, "",
            kIdentity[i].name, kIdentity[i].description, Source::Identity, i);
    add(Table::HoldingRegister, kNameRegisters, Kind::Ascii, 0, "", "ups.name",
        "The UPS's name for the clients (its first 32 characters)", Source::Name, 0);
    return m;
}

uint16_t End(Table t) {
    uint16_t end = 0;
    for (const MapEntry& e : RegisterMap())
        if (e.table == t) end = static_cast<uint16_t>(e.address + e.count);
    return end;
}

// Two characters a register, the first in the high byte, zero padded.
void PutText(std::vector<uint16_t>& regs, uint16_t at, uint16_t count, const char* text,
             std::size_t size) {
    for (uint16_t i = 0; i < count; ++i) {
        const std::size_t a = 2u * i, b = a + 1;
        const uint8_t hi = a < size ? static_cast<uint8_t>(text[a]) : 0;
        const uint8_t lo = b < size ? static_cast<uint8_t>(text[b]) : 0;
        regs[at + i] = static_cast<uint16_t>(hi << 8 | lo);
    }
}

std::string CsvField(const std::string& s) {
    if (s.find_first_of(",\"\n") == std::string::npos) return s;
    std::string out = "\"";
    for (char c : s) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string Scale(const MapEntry& e) {
    if (e.kind == Kind::Bit || e.kind == Kind::Ascii) return "";
    if (e.decimals == 0) return "1";
    return "0." + std::string(static_cast<std::size_t>(e.decimals - 1), '0') + "1";
}

}  // namespace

const std::vector<MapEntry>& RegisterMap() {
    static const std::vector<MapEntry> map = Build();
    return map;
}

uint16_t ThresholdBase() {
    static const uint16_t base = End(Table::DiscreteInput);
    return base;
}

const char* TableName(Table t) {
    switch (t) {
        case Table::DiscreteInput:
            return "discrete input";
        case Table::InputRegister:
            return "input register";
        case Table::HoldingRegister:
            return "holding register";
    }
    return "";
}

const char* KindName(Kind k) {
    switch (k) {
        case Kind::Bit:
            return "bit";
        case Kind::Unsigned16:
            return "uint16";
        case Kind::Signed16:
            return "int16";
        case Kind::Unsigned32:
            return "uint32";
        case Kind::Ascii:
            return "ascii";
    }
    return "";
}

std::string Reference(Table t, uint16_t address) {
    const unsigned base = t == Table::DiscreteInput   ? 10001
                          : t == Table::InputRegister ? 30001
                                                      : 40001;
    return std::to_string(base + address);
}

std::string MapCsv() {
    std::string out = "table,address,reference,count,type,scale,unit,name,description\n";
    for (const MapEntry& e : RegisterMap()) {
        out += CsvField(TableName(e.table)) + "," + std::to_string(e.address) + "," +
               Reference(e.table, e.address) + "," + std::to_string(e.count) + "," +
               KindName(e.kind) + "," + Scale(e) + "," + CsvField(e.unit) + "," + CsvField(e.name) +
               "," + CsvField(e.description) + "\n";
    }
    return out;
}

std::string MapMarkdown() {
    std::string out =
        "| Table | Address | Reference | Count | Type | Scale | Unit | Name | Description |\n"
        "|---|---|---|---|---|---|---|---|---|\n";
    const uint16_t t = ThresholdBase();
    const std::string thresholds =
        "| discrete input | " + std::to_string(t) + "... | " + Reference(Table::DiscreteInput, t) +
        "... | up to " + std::to_string(kMaxThresholds) +
        " | bit |  |  | `threshold.<signal>` | 1: the threshold signal is raised; one per signal "
        "of the settings, in their order (`thresholds.count`) |\n";
    bool after_discrete = false;
    for (const MapEntry& e : RegisterMap()) {
        if (e.table != Table::DiscreteInput && !after_discrete) {
            out += thresholds;
            after_discrete = true;
        }
        out += std::string("| ") + TableName(e.table) + " | " + std::to_string(e.address) + " | " +
               Reference(e.table, e.address) + " | " + std::to_string(e.count) + " | " +
               KindName(e.kind) + " | " + Scale(e) + " | " + e.unit + " | `" + e.name + "` | " +
               e.description + " |\n";
    }
    return out;
}

uint16_t ReadingRegister(const jx3model::ReadingRow& row, bool given, double value) {
    const bool is_signed = IsSigned(row);
    if (!given || !std::isfinite(value)) return is_signed ? kSignedNone : kUnsignedNone;
    const double scaled = std::round(value * std::pow(10.0, jx3model::DecimalsOf(row)));
    if (is_signed) {
        const double capped = std::clamp(scaled, -32767.0, 32767.0);
        return static_cast<uint16_t>(static_cast<int16_t>(capped));
    }
    return static_cast<uint16_t>(std::clamp(scaled, 0.0, 65534.0));
}

UnitImage MakeImage(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) {
    UnitImage img;
    const std::size_t thresholds = std::min(state.alarms.size(), kMaxThresholds);
    img.discrete.assign(ThresholdBase() + thresholds, 0);
    img.input.assign(End(Table::InputRegister), 0);
    img.holding.assign(End(Table::HoldingRegister), 0);
    img.has_record = state.has_record;
    img.record_time = state.record.unix_time;
    const bool current = state.fresh && state.has_record;

    for (const MapEntry& e : RegisterMap()) {
        switch (e.source) {
            case Source::Flag: {
                const std::string flag = kFlags[e.index];
                bool on;
                if (flag == "stale") {
                    on = !current;
                } else if (flag == "FSD") {
                    on = state.fsd;  // the clients' own, whatever the record
                } else {
                    on = current && state.HasFlag(flag);
                }
                img.discrete[e.address] = on ? 1 : 0;
                break;
            }
            case Source::Beeper:
                img.discrete[e.address] = current && state.snapshot.beeper == "enabled" ? 1 : 0;
                break;
            case Source::BeeperKnown:
                img.discrete[e.address] = current && !state.snapshot.beeper.empty() ? 1 : 0;
                break;
            case Source::ReadingGiven:
                img.discrete[e.address] = current && state.snapshot.readings[e.index].present;
                break;
            case Source::Age:
                break;  // at the request
            case Source::Fresh:
                img.input[e.address] = current ? 1 : 0;
                break;
            case Source::RecordTime: {
                const uint32_t t =
                    state.has_record ? static_cast<uint32_t>(state.record.unix_time) : 0xFFFFFFFFu;
                img.input[e.address] = static_cast<uint16_t>(t >> 16);
                img.input[e.address + 1] = static_cast<uint16_t>(t & 0xFFFFu);
                break;
            }
            case Source::ThresholdCount:
                img.input[e.address] = static_cast<uint16_t>(state.alarms.size());
                break;
            case Source::Reading: {
                const jx3model::ReadingValue& v = state.snapshot.readings[e.index];
                img.input[e.address] =
                    ReadingRegister(jx3model::kReadings[e.index], current && v.present, v.value);
                break;
            }
            case Source::MapVersion:
                img.holding[e.address] = kMapVersion;
                break;
            case Source::Identity: {
                const jx3driver::FieldRow* f = jx3driver::FieldByName(kIdentity[e.index].member);
                const std::vector<unsigned char>& rec = state.record.record;
                if (f == nullptr || !state.has_record || !jx3model::IsWholeRecord(rec)) break;
                const char* text = reinterpret_cast<const char*>(rec.data() + f->offset);
                PutText(img.holding, e.address, e.count, text, ::strnlen(text, f->width));
                break;
            }
            case Source::Name:
                PutText(img.holding, e.address, e.count, ups.name.data(), ups.name.size());
                break;
        }
    }
    for (std::size_t i = 0; i < thresholds; ++i) {
        img.discrete[ThresholdBase() + i] = state.alarms[i].raised ? 1 : 0;
        img.thresholds.push_back(state.alarms[i].signal);
    }
    return img;
}

uint16_t InputAt(const UnitImage& image, uint16_t address, std::time_t now) {
    static const uint16_t age_at = [] {
        for (const MapEntry& e : RegisterMap())
            if (e.source == Source::Age) return e.address;
        return uint16_t{0xFFFF};
    }();
    if (address != age_at) return image.input[address];
    if (!image.has_record) return 0xFFFF;
    const double age = std::difftime(now, image.record_time);
    return static_cast<uint16_t>(std::clamp(age, 0.0, 65534.0));
}

}  // namespace jx3modbus
