// The register map of one UPS as a Modbus unit, made from the readings
// table: the one list that the server answers from and that the document
// and the CSV for building management systems are written from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/api.h"
#include "model/jx3_50m_readings.h"

namespace jx3modbus {

// Grows with every change of an address, a type or a scale below, so that
// a BMS can tell the map it was set up for (holding register 0).
inline constexpr uint16_t kMapVersion = 1;

// The tables a unit has. Coils are reserved for commands: there are none,
// so every coil address is illegal.
enum class Table : uint8_t { DiscreteInput, InputRegister, HoldingRegister };

enum class Kind : uint8_t { Bit, Unsigned16, Signed16, Unsigned32, Ascii };

// What an entry is filled from.
enum class Source : uint8_t {
    Age,             // seconds since the last record
    Fresh,           // 1 while the record may be shown as current
    RecordTime,      // the record's time, seconds since the epoch
    ThresholdCount,  // threshold signals of the settings
    Reading,         // kReadings[index]
    Flag,            // kFlags[index]
    Beeper,          // beeper enabled
    BeeperKnown,     // the UPS said whether its beeper is enabled
    ReadingGiven,    // kReadings[index] given by the UPS in a fresh record
    MapVersion,
    Identity,  // kIdentity[index]: a text of the UPS's RT answer
    Name,      // the UPS's name for the clients
};

// A reading the UPS did not give (or a stale record's): never 0, which is
// a value. The largest and smallest values are capped one short of them,
// so that no value reads as one of these.
inline constexpr uint16_t kSignedNone = 0x8000;
inline constexpr uint16_t kUnsignedNone = 0xFFFF;

// Status flags, discrete inputs from 0 on. "stale" is the host's
// staleness; the others are the words of ups.status.
inline constexpr const char* kFlags[] = {"OL",    "OB",  "LB",  "BYPASS",
                                         "ALARM", "CAL", "FSD", "stale"};
inline constexpr std::size_t kFlagCount = sizeof(kFlags) / sizeof(kFlags[0]);

// The identity texts, as the UPS's RT answer gives them in its first fields.
struct IdentityRow {
    const char* name;
    const char* member;  // a text member of the record
    const char* description;
};
inline constexpr IdentityRow kIdentity[] = {
    {"ups.mfr", "rt_field0_text", "Maker, as the UPS gives it"},
    {"ups.model", "rt_field1_text", "Model, as the UPS gives it"},
    {"ups.firmware", "rt_field2_text", "Firmware version, as the UPS gives it"},
};
inline constexpr std::size_t kIdentityCount = sizeof(kIdentity) / sizeof(kIdentity[0]);
// Registers of the UPS's name (two characters each; a longer name is cut).
inline constexpr uint16_t kNameRegisters = 16;
// Threshold signals served beyond the map's fixed entries, one discrete
// input each in the settings' order; a site with more has the rest
// unserved (the start log says which).
inline constexpr std::size_t kMaxThresholds = 64;

struct MapEntry {
    Table table;
    uint16_t address;  // of the table, from 0 (the PDU's address)
    uint16_t count;    // registers or bits
    Kind kind;
    int decimals;  // the register is the value times 10^decimals
    std::string unit;
    std::string name;
    std::string description;
    Source source;
    std::size_t index;  // of kReadings, kFlags or kIdentity
};

// Every fixed entry, in table and address order. The threshold alarms
// follow the last discrete input (ThresholdBase()).
const std::vector<MapEntry>& RegisterMap();
uint16_t ThresholdBase();

// The classic reference of an address ("30006" for input register 5), as
// many BMS tools take them.
std::string Reference(Table table, uint16_t address);
const char* TableName(Table table);
const char* KindName(Kind kind);

// The map for integrators: one CSV line per entry (a header first), and
// the same as a Markdown table.
std::string MapCsv();
std::string MapMarkdown();

// What a unit answers, made once per state of its UPS. The age is made at
// each request from the record's time.
struct UnitImage {
    std::vector<uint8_t> discrete;
    std::vector<uint16_t> input;
    std::vector<uint16_t> holding;
    bool has_record = false;
    std::time_t record_time = 0;
    std::vector<std::string> thresholds;  // the signals of the alarms served, in order
};

UnitImage MakeImage(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state);
// Input register `address` at `now` (the age is computed then).
uint16_t InputAt(const UnitImage& image, uint16_t address, std::time_t now);

// The register of a reading's value: the value times 10^decimals, rounded,
// capped within the type; the sentinel when `given` is false.
uint16_t ReadingRegister(const jx3model::ReadingRow& row, bool given, double value);

}  // namespace jx3modbus
