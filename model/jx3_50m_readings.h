// What the record's numeric fields mean to a UPS user: the name under which
// the common UPS tools know each reading, its unit, and the record member it
// reads. Every reader of the record that shows readings by name (the JSON
// lines, thresholds, the status command, the simulator, the exports) takes
// them from this one table; the plug-in itself does not use it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "driver/jx3_50m_fields.h"

namespace jx3model {

// What a reading measures: its unit, and what the exports derive from it
// (metric suffix and scale, device classes of home-automation stacks).
enum class Quantity : uint8_t { Voltage, Frequency, Load, Temperature, Runtime, Charge };

// How the record's 16 bits of a reading are read. A reading the UPS can
// send below zero (a temperature, the negative battery string, any voltage,
// whose sign tells the direction it is measured in) is two's complement; a
// frequency, load, charge or runtime never is, and keeps the full 0-65535.
enum class Sign : uint8_t { Unsigned, Signed };

struct ReadingRow {
    const char* name;    // e.g. "input.L1-N.voltage"
    const char* unit;    // "V", "Hz", "%", "°C" (UTF-8) or "s"
    const char* member;  // the record member it reads (a kFields name)
    Quantity quantity;
    const char* phase;        // "L1-N", "L2", ... or "" for a reading of no phase
    const char* metric;       // Prometheus metric name, in base units
    const char* description;  // one line for the UPS clients' GET DESC
    Sign sign;
};

// Rows in the order readings are printed.
// clang-format off
inline constexpr ReadingRow kReadings[] = {
    {"input.voltage", "V", "q1_field0_x10", Quantity::Voltage, "", "ups_input_voltage_volts", "Input voltage", Sign::Signed},
    {"input.voltage.fault", "V", "q1_field1_x10", Quantity::Voltage, "", "ups_input_fault_voltage_volts", "Input fault voltage", Sign::Signed},
    {"input.L1-N.voltage", "V", "q6_field0_x10", Quantity::Voltage, "L1-N", "ups_input_phase_voltage_volts", "Input voltage, phase L1 to neutral", Sign::Signed},
    {"input.L2-N.voltage", "V", "q6_field1_x10", Quantity::Voltage, "L2-N", "ups_input_phase_voltage_volts", "Input voltage, phase L2 to neutral", Sign::Signed},
    {"input.L3-N.voltage", "V", "q6_field2_x10", Quantity::Voltage, "L3-N", "ups_input_phase_voltage_volts", "Input voltage, phase L3 to neutral", Sign::Signed},
    {"input.frequency", "Hz", "q6_field3_x10", Quantity::Frequency, "", "ups_input_frequency_hertz", "Input frequency", Sign::Unsigned},
    {"output.voltage", "V", "q1_field2_x10", Quantity::Voltage, "", "ups_output_voltage_volts", "Output voltage", Sign::Signed},
    {"output.L1-N.voltage", "V", "q6_field4_x10", Quantity::Voltage, "L1-N", "ups_output_phase_voltage_volts", "Output voltage, phase L1 to neutral", Sign::Signed},
    {"output.L2-N.voltage", "V", "q6_field5_x10", Quantity::Voltage, "L2-N", "ups_output_phase_voltage_volts", "Output voltage, phase L2 to neutral", Sign::Signed},
    {"output.L3-N.voltage", "V", "q6_field6_x10", Quantity::Voltage, "L3-N", "ups_output_phase_voltage_volts", "Output voltage, phase L3 to neutral", Sign::Signed},
    {"output.frequency", "Hz", "q6_field7_x10", Quantity::Frequency, "", "ups_output_frequency_hertz", "Output frequency", Sign::Unsigned},
    {"output.L1.power.percent", "%", "q6_field8", Quantity::Load, "L1", "ups_output_phase_load_ratio", "Output load, phase L1", Sign::Unsigned},
    {"output.L2.power.percent", "%", "q6_field9", Quantity::Load, "L2", "ups_output_phase_load_ratio", "Output load, phase L2", Sign::Unsigned},
    {"output.L3.power.percent", "%", "q6_field10", Quantity::Load, "L3", "ups_output_phase_load_ratio", "Output load, phase L3", Sign::Unsigned},
    {"ups.load", "%", "q1_field3_x10", Quantity::Load, "", "ups_load_ratio", "Load on the UPS", Sign::Unsigned},
    {"battery.voltage", "V", "q6_field11_x10", Quantity::Voltage, "", "ups_battery_voltage_volts", "Battery voltage", Sign::Signed},
    {"battery.voltage.negative", "V", "q6_field12_x10", Quantity::Voltage, "", "ups_battery_negative_voltage_volts", "Battery voltage, negative string", Sign::Signed},
    {"battery.charge", "%", "q6_field15", Quantity::Charge, "", "ups_battery_charge_ratio", "Battery charge", Sign::Unsigned},
    {"battery.runtime", "s", "q6_field14", Quantity::Runtime, "", "ups_battery_runtime_seconds", "Battery runtime", Sign::Unsigned},
    {"ups.temperature", "°C", "q6_field13_x10", Quantity::Temperature, "", "ups_temperature_celsius", "UPS temperature", Sign::Signed},
};
// clang-format on

inline constexpr std::size_t kReadingCount = sizeof(kReadings) / sizeof(kReadings[0]);

// The member whose first character tells on-line from on-battery.
inline constexpr const char* kStatusMember = "q1_field7_char0";
// The default of the host setting battery.charge.low, in percent.
inline constexpr int kDefaultChargeLow = 20;
// The default of the host setting battery.runtime.low, in seconds: time for
// the servers' own shutdown (a minute or two) with a margin, where a lightly
// loaded unit still reports half an hour or more.
inline constexpr int kDefaultRuntimeLow = 180;

// The host's low-battery levels: on battery, a charge or a runtime the UPS
// gave at or below its level is "OB LB". Every export decodes with the
// host's one pair.
struct LowLevels {
    int charge = kDefaultChargeLow;    // battery.charge.low, percent
    int runtime = kDefaultRuntimeLow;  // battery.runtime.low, seconds; 0: the runtime raises no LB
    bool operator==(const LowLevels& o) const { return charge == o.charge && runtime == o.runtime; }
    bool operator!=(const LowLevels& o) const { return !(*this == o); }
};

constexpr bool SameText(const char* a, const char* b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b)
        if (*a != *b) return false;
    return true;
}

constexpr bool ReadingsAreNumericFields() {
    for (const ReadingRow& r : kReadings) {
        const std::size_t i = jx3driver::FieldIndex(r.member);
        if (i == jx3driver::kFieldCount) return false;
        if (!jx3driver::IsNumber(jx3driver::kFields[i].conv)) return false;
    }
    return jx3driver::FieldIndex(kStatusMember) != jx3driver::kFieldCount &&
           jx3driver::kFields[jx3driver::FieldIndex(kStatusMember)].conv == jx3driver::Conv::Char;
}
static_assert(ReadingsAreNumericFields(), "every reading reads a numeric record member");

// kFields index of each reading's member, found once at compile time: the
// exports look a reading's field up for every value they print.
inline constexpr std::array<std::size_t, kReadingCount> kReadingFieldIndex = [] {
    std::array<std::size_t, kReadingCount> out{};
    for (std::size_t k = 0; k < kReadingCount; ++k)
        out[k] = jx3driver::FieldIndex(kReadings[k].member);
    return out;
}();

inline const jx3driver::FieldRow& FieldOf(const ReadingRow& r) {
    const std::less<const ReadingRow*> before;
    if (!before(&r, kReadings) && before(&r, kReadings + kReadingCount))
        return jx3driver::kFields[kReadingFieldIndex[static_cast<std::size_t>(&r - kReadings)]];
    return jx3driver::kFields[jx3driver::FieldIndex(r.member)];  // a row of another table
}

// What a reading is of: the first part of its name ("input", "output",
// "battery", "ups").
constexpr std::string_view SideOf(const ReadingRow& r) {
    const std::string_view name = r.name;
    return name.substr(0, name.find('.'));
}
// Whether the reading is the voltage of one line (a phase) of its side: the
// lines the UPS reports, and the rows of a line table.
constexpr bool IsLineVoltage(const ReadingRow& r) {
    return r.quantity == Quantity::Voltage && r.phase[0] != '\0';
}

// kReadings index of a row of the table.
inline std::size_t ReadingIndex(const ReadingRow& r) {
    return static_cast<std::size_t>(&r - kReadings);
}

// The row of a reading by its name, or nullptr.
const ReadingRow* ReadingByName(std::string_view name);
// The row of the reading that reads a record member, or nullptr.
const ReadingRow* ReadingByMember(std::string_view member);
// The reading a name stands for, by the reading's name ("input.voltage")
// or its record member's ("q1_field0_x10"), or nullptr.
const ReadingRow* ReadingByAnyName(std::string_view name);
// The name a record member is shown under: its reading's where it has one
// ("q1_field0_x10" -> "input.voltage"), else the member's own.
std::string_view ShownName(std::string_view member);
// The numeric record field a reading's name or a member's name stands for
// ("input.voltage" or "q1_field0_x10"), or nullptr.
const jx3driver::FieldRow* NumericFieldByName(std::string_view name);

// The stored unsigned 16-bit value of a numeric field of a whole record.
uint16_t RawOf(const jx3driver::FieldRow& field_row, const unsigned char* record);
// The stored value as the reading's sign reads it: -32768 to 32767 for a
// signed reading, 0 to 65535 for an unsigned one.
int32_t NumberOf(const ReadingRow& r, const unsigned char* record);
// The reading in its unit (NumberOf / scale).
double ValueOf(const ReadingRow& r, const unsigned char* record);
// Fraction digits the reading is given with (its text: reading_text.h).
int DecimalsOf(const ReadingRow& r);

enum class PowerSource : uint8_t { Line, Battery, Unknown };
// From the status bits' first character: '0' on line, '1' on battery.
PowerSource PowerSourceOf(const unsigned char* record);

}  // namespace jx3model
