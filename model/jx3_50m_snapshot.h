// A record as the UPS meant it: the record's bytes plus what the host saw in
// the answers they were made from (the annex), decoded once into readings
// with their presence, the UPS status and its alarm. Every export (the JSON
// lines, status, history, the UPS network server, MQTT, metrics and the
// threshold checks) reads a record through Decode, never on its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_readings.h"

namespace jx3model {

static_assert(jx3driver::kFieldCount <= 64, "the annex's masks have a bit per record field");

// What the record cannot say. The record stores a placeholder ("---.-",
// "---") as 0 and a number too large for its field by its low 16 bits; the
// annex marks such fields, and keeps the Q1 status bits (the record keeps
// only the first) and Q6's fields beyond those the record uses.
struct Annex {
    uint64_t absent = 0;     // bit i: kFields[i] held no number the record can keep
    uint64_t too_large = 0;  // bit i: of those, a number too large for the field
    std::string q1_status;   // Q1's status field as sent ("00000001"); "" not seen
    std::string q6_extra;    // Q6's fields from 17 on as sent, space separated
    // RT's fields as sent, by position: the record keeps them cut to its
    // field sizes or wrapped to 16 bits, and their meaning is not known, so
    // only the text says what the UPS said. Empty: not kept (an older row).
    std::vector<std::string> rt_text;

    bool Absent(std::size_t field) const { return field < 64 && ((absent >> field) & 1u) != 0; }
    bool operator==(const Annex& o) const {
        return absent == o.absent && too_large == o.too_large && q1_status == o.q1_status &&
               q6_extra == o.q6_extra && rt_text == o.rt_text;
    }
};

// Whether `bytes` is the size of a whole record (sizeof(JX3_50M_Data_t)):
// what every reader asks of a record it did not make before decoding it.
constexpr bool IsWholeRecord(std::size_t bytes) {
    return bytes == sizeof(JX3_50M_Data_t);
}
inline bool IsWholeRecord(const std::vector<unsigned char>& record) {
    return IsWholeRecord(record.size());
}

// Q1's status field holds this many bits, first character first.
inline constexpr std::size_t kQ1StatusBits = 8;

// An answer's text split at every space, as the plug-in splits it: two
// spaces give an empty field between them.
std::vector<std::string_view> SplitFields(std::string_view text);

// The stored form of an annex (a history or cache column), and back. A
// record stored without one (an empty text: a row of an older host) reads
// as every field present and the status from the record alone. Text that is
// not an annex gives nullopt.
std::string AnnexText(const Annex& annex);
std::optional<Annex> ParseAnnex(std::string_view text);

// A field the host marked too large, for the log: the text the UPS sent.
struct TooLarge {
    std::size_t field;  // kFields index
    std::string text;
};

// The annex of one round from its three answers, each as the host saw it
// from its "(" up to (not including) its carriage return. A field is taken
// as the plug-in takes it (the byte before the carriage return is not part
// of the last field); the status bits and extra fields keep every byte the
// UPS sent but a closing ")".
Annex AnnexOf(std::string_view rt, std::string_view q1, std::string_view q6,
              std::vector<TooLarge>* too_large = nullptr);

// Whether a number the UPS sent (`text`, of the form HasNumberForm accepts
// and not a placeholder) fits the reading's field once scaled, as its sign
// reads it.
bool FitsField(const jx3driver::FieldRow& field_row, Sign sign, std::string_view text);

struct ReadingValue {
    const ReadingRow* row = nullptr;
    bool present = false;
    double value = 0.0;
    std::string text;  // as TextOf; "" when absent
};

// What the Q1 status bits say, in their order.
enum class StatusBit : uint8_t {
    UtilityFail,
    BatteryLow,
    BypassActive,
    UpsFailed,
    StandbyType,
    SelfTest,
    ShutdownActive,
    BeeperOn,
};

struct Snapshot {
    std::array<ReadingValue, kReadingCount> readings;
    // "OL", "OB LB", "OL BYPASS ALARM", ...; "" when the record does not say
    // on line or on battery. FSD is the clients' own, never set here.
    std::string status;
    std::string alarm;   // ups.alarm: the failures the UPS reports; "" none
    std::string beeper;  // ups.beeper.status: "enabled", "disabled"; "" unknown
    int input_phases = 0;
    int output_phases = 0;
    PowerSource source = PowerSource::Unknown;

    // The reading by name, or nullptr when there is no such reading or it is absent.
    const ReadingValue* Present(std::string_view name) const;
    // The reading of a kReadings row, or nullptr when it is absent.
    const ReadingValue* Present(const ReadingRow& row) const;
};

// The one decoding of a record (`record` holds sizeof(JX3_50M_Data_t)
// bytes). `annex` nullptr: a record of unknown answers (every field present,
// status from the record's one status character). `low`: the levels below
// which a UPS on battery is also low on battery.
Snapshot Decode(const unsigned char* record, const Annex* annex, const LowLevels& low);
// Only status, alarm, beeper and power source of Decode (readings left
// out but battery.charge and battery.runtime, texts none): for a writer
// that prints the readings from the record itself.
Snapshot DecodeWords(const unsigned char* record, const Annex* annex, const LowLevels& low);

}  // namespace jx3model
