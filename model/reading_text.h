// The one text of every number, stamp and record the host writes: the JSON
// lines, status and history, the UPS network server's variables, MQTT,
// metrics, the web page's API and the log all take their texts from here,
// so that a reading reads the same wherever it is shown.
//
// A reading or stored field is written from its integer by integer
// arithmetic (never through a double), as the UPS sent it. Two forms of the
// same stored number are kept, because stored files and peers rely on both:
// the reading ("input.L2-N.voltage":222.0, its unit's decimals) and the
// stored field ("q6_field1_x10":222, trailing zeros dropped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_readings.h"

namespace jx3model {

// How the fraction of an exact decimal is written.
enum class Fraction : uint8_t {
    Fixed,    // every place: 2220 at 1 -> "222.0"
    Trimmed,  // trailing zeros and a bare point dropped: 2220 at 1 -> "222"
};

// number / 10^point as exact decimal text ("-0.5", "221.3", "0.05"),
// appended to `out`. `point` is 0 to 18.
void AppendDecimal(std::string& out, int64_t number, int point, Fraction fraction);
std::string DecimalText(int64_t number, int point, Fraction fraction);
// The same text of a 32-bit number at `point` 0 to 2 (a stored reading or
// field) written at `at`, which has room for kSmallDecimalRoom chars;
// gives the end of what it wrote.
inline constexpr std::size_t kSmallDecimalRoom = 14;  // "-2147483648", "-21474836.48"
char* WriteSmallDecimal(char* at, int32_t number, int point, Fraction fraction);

// Where the decimal point of a stored number sits: 0, 1 (x10) or 2 (x100).
int PointOf(jx3driver::Conv conv);

// The reading as the UPS sent it: one decimal for x10 readings, two for
// x100, none for whole numbers ("221.3", "-5.0", "45"), read with the
// reading's sign. A whole number whose x10 value wrapped at 16 bits keeps
// the fraction it now has, so the text always reads back as ValueOf.
std::string TextOf(const ReadingRow& r, const unsigned char* record);
// The same text appended to `out` (an export of many rows builds each in
// one string).
void AppendTextOf(std::string& out, const ReadingRow& r, const unsigned char* record);

// A numeric field as the record stores it: its unsigned 16 bits over its
// scale, trailing zeros dropped (2213 x10 -> "221.3", 500 x10 -> "50").
std::string StoredText(const jx3driver::FieldRow& field_row, const unsigned char* record);
// Any field as plain text: a number as StoredText, a text or character
// field up to its first zero byte with only printable ASCII kept ('"' and
// '\' among it: whoever quotes the text escapes them).
std::string FieldText(const jx3driver::FieldRow& field_row, const unsigned char* record);

}  // namespace jx3model

namespace jx3model {

// A stored reading: the unsigned 16-bit value of a numeric field and its scale.
struct Reading {
    uint16_t raw = 0;
    unsigned scale = 1;  // 1, 10 or 100

    double Value() const { return static_cast<double>(raw) / scale; }
    // Exact decimal text, trailing zeros dropped: 2213/10 -> "221.3", 500/10 -> "50".
    std::string Text() const;
};

// The reading of a numeric field (not Text or Char) of a whole record.
Reading ReadingOf(const jx3driver::FieldRow& field_row, const unsigned char* record);

// "YYYY-MM-DD HH:MM:SS" of a record's 7-byte stamp.
std::string StampText(const unsigned char* stamp);
// The same text appended to `out` (an export of many rows).
void AppendStampText(std::string& out, const unsigned char* stamp);
// The same text written at `at`, which has room for kStampTextRoom chars
// (every byte at its largest: "65535-255-255 255:255:255"); gives the end.
inline constexpr std::size_t kStampTextRoom = 25;
char* WriteStampText(char* at, const unsigned char* stamp);
// StampTime appended to `out`.
void AppendStampTime(std::string& out, const unsigned char* stamp);
// The stamp as RFC 3339 with the host's zone offset, "2026-12-18T10:59:36+01:00",
// for JSON and MQTT.
std::string StampTime(const unsigned char* stamp);
// StampTime of a whole record's own stamp.
std::string RecordStampTime(const unsigned char* record);
// The whole record (sizeof(JX3_50M_Data_t) bytes) as lower-case hex, two
// digits a byte.
std::string RecordHex(const unsigned char* record);

// The shortest plain decimal text (no exponent) that reads back as the same
// float: 40, 221.3, 0.001; "null" for an infinity or NaN.
std::string JsonFloat(float value);
// The number JsonFloat writes, as the double nearest to it (221.3, not
// 221.300003): what a float the plug-in compared is kept as.
double FloatDecimal(float value);

// Fixed point with `decimals` places, rounded ("%.*f": 221.30, 1e+300 in
// full); an infinity or NaN as C writes it.
std::string FixedText(double value, int decimals);
void AppendFixedText(std::string& out, double value, int decimals);
// Six significant digits, the exponent form only where it is shorter
// ("%g": 5, 2.5, 0.01, 1e+06): seconds as the settings give them.
std::string ShortText(double value);
// Fixed point to the millionth, trailing zeros dropped, "-0" as "0":
// "230", "231.3" (an alarm's stored number for people).
std::string PlainText(double value);

}  // namespace jx3model
