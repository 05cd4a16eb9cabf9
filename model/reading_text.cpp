#include "model/reading_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/time_text.h"
#include "driver/jx3_50m_data.h"

namespace jx3model {

void AppendDecimal(std::string& out, int64_t number, int point, Fraction fraction) {
    // Negating in unsigned arithmetic keeps the lowest int64_t correct, as it has no positive
    // counterpart in its own type.
    const uint64_t magnitude =
        number < 0 ? uint64_t{0} - static_cast<uint64_t>(number) : static_cast<uint64_t>(number);
    // 10^18 still fits in 64 bits; from 20 places on the product would wrap and split the number
    // wrongly.
    uint64_t scale = 1;
    for (int i = 0; i < point; ++i) scale *= 10;
    uint64_t frac = magnitude % scale;
    int places = point;
    // Each dropped zero also lowers places, which the padding below relies on: 2050 at 2 goes from
    // 50 to 5 with one place left, giving "20.5". A fraction of zero runs places down to 0, so no
    // point is written.
    if (fraction == Fraction::Trimmed)
        for (; places > 0 && frac % 10 == 0; --places) frac /= 10;
    char buf[48];
    char* end = buf;
    // The sign comes from the number itself because the whole part may be zero: -5 at 1 is 0 and
    // 5, written "-0.5".
    if (number < 0) *end++ = '-';
    end = std::to_chars(end, buf + sizeof buf, magnitude / scale).ptr;
    if (places > 0) {
        *end++ = '.';
        char digits[24];
        char* d = std::to_chars(digits, digits + sizeof digits, frac).ptr;
        // Restores zeros lost when the fraction became an integer: 5 at 2 has one digit for two
        // places, so "0.05" rather than "0.5".
        for (auto n = static_cast<int>(d - digits); n < places; ++n) *end++ = '0';
        for (const char* p = digits; p < d; ++p) *end++ = *p;
    }
    out.append(buf, end);
}

namespace {

// "00" to "99", two chars a number.
constexpr char kTwoDigits[] =
    "0001020304050607080910111213141516171819202122232425262728293031323334353637383940414243444546"
    "4748495051525354555657585960616263646566676869707172737475767778798081828384858687888990919293"
    "949596979899";

// The whole numbers a record holds are mostly below 10000: written by the
// pair of digits, the rest as to_chars writes them.
char* WriteWhole(char* at, uint32_t value) {
    if (value < 10) {
        *at = static_cast<char>('0' + value);
        return at + 1;
    }
    if (value < 100) {
        std::memcpy(at, kTwoDigits + 2 * value, 2);
        return at + 2;
    }
    if (value < 1000) {
        *at = static_cast<char>('0' + value / 100);
        std::memcpy(at + 1, kTwoDigits + 2 * (value % 100), 2);
        return at + 3;
    }
    if (value < 10000) {
        std::memcpy(at, kTwoDigits + 2 * (value / 100), 2);
        std::memcpy(at + 2, kTwoDigits + 2 * (value % 100), 2);
        return at + 4;
    }
    return std::to_chars(at, at + 10, value).ptr;
}

}  // namespace

char* WriteSmallDecimal(char* at, int32_t number, int point, Fraction fraction) {
    // The readings' own case, by integer arithmetic with no loop: a history
    // writes some forty of these a row.
    if (number < 0) *at++ = '-';
    const uint32_t magnitude =
        number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
    if (point == 0) return WriteWhole(at, magnitude);
    const uint32_t scale = point == 1 ? 10 : 100;
    const uint32_t frac = magnitude % scale;
    at = WriteWhole(at, magnitude / scale);
    if (fraction == Fraction::Trimmed && frac == 0) return at;
    *at++ = '.';
    if (point == 1) {
        *at++ = static_cast<char>('0' + frac);
        return at;
    }
    *at++ = kTwoDigits[2 * frac];
    if (fraction == Fraction::Fixed || frac % 10 != 0) *at++ = kTwoDigits[2 * frac + 1];
    return at;
}

std::string DecimalText(int64_t number, int point, Fraction fraction) {
    std::string out;
    AppendDecimal(out, number, point, fraction);
    return out;
}

int PointOf(jx3driver::Conv conv) {
    return conv == jx3driver::Conv::X100                                     ? 2
           : conv == jx3driver::Conv::X10 || conv == jx3driver::Conv::IntX10 ? 1
                                                                             : 0;
}

void AppendTextOf(std::string& out, const ReadingRow& r, const unsigned char* record) {
    const jx3driver::Conv conv = FieldOf(r).conv;
    // An int x10 reading has no decimals of its own; only a value that
    // wrapped at 16 bits shows the fraction it has.
    char buf[kSmallDecimalRoom];
    out.append(buf, WriteSmallDecimal(
                        buf, NumberOf(r, record), PointOf(conv),
                        conv == jx3driver::Conv::IntX10 ? Fraction::Trimmed : Fraction::Fixed));
}

std::string TextOf(const ReadingRow& r, const unsigned char* record) {
    std::string out;
    AppendTextOf(out, r, record);
    return out;
}

std::string StoredText(const jx3driver::FieldRow& f, const unsigned char* record) {
    return DecimalText(RawOf(f, record), PointOf(f.conv), Fraction::Trimmed);
}

std::string FieldText(const jx3driver::FieldRow& f, const unsigned char* record) {
    if (jx3driver::IsNumber(f.conv)) return StoredText(f, record);
    std::string out;
    for (std::size_t k = 0; k < f.width; ++k) {
        const unsigned char c = record[f.offset + k];
        if (c == 0) break;
        if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
    }
    return out;
}

}  // namespace jx3model

namespace jx3model {

std::string Reading::Text() const {
    const int point = scale >= 100 ? 2 : scale >= 10 ? 1 : 0;
    return jx3model::DecimalText(raw, point, Fraction::Trimmed);
}

Reading ReadingOf(const jx3driver::FieldRow& field_row, const unsigned char* record) {
    Reading r;
    r.raw = jx3model::RawOf(field_row, record);
    r.scale = static_cast<unsigned>(jx3driver::ScaleOf(field_row.conv));
    return r;
}

char* WriteStampText(char* at, const unsigned char* s) {
    // Built in place: an export of many rows spent most of its time in
    // formatting calls.
    auto number = [&at](unsigned value, int width) {
        char buf[8];
        char* end = std::to_chars(buf, buf + sizeof buf, value).ptr;
        for (auto n = static_cast<int>(end - buf); n < width; ++n) *at++ = '0';
        for (const char* p = buf; p < end; ++p) *at++ = *p;
    };
    number(static_cast<unsigned>(s[0] | (s[1] << 8)), 4);
    *at++ = '-';
    number(s[2], 2);
    *at++ = '-';
    number(s[3], 2);
    *at++ = ' ';
    number(s[4], 2);
    *at++ = ':';
    number(s[5], 2);
    *at++ = ':';
    number(s[6], 2);
    return at;
}

void AppendStampText(std::string& out, const unsigned char* s) {
    char buf[kStampTextRoom];
    out.append(buf, WriteStampText(buf, s));
}

void AppendStampTime(std::string& out, const unsigned char* s) {
    char buf[kStampTextRoom];
    const char* end = WriteStampText(buf, s);
    jx3common::AppendRfc3339OfLocalText(out,
                                        std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

std::string StampText(const unsigned char* s) {
    std::string out;
    out.reserve(19);
    AppendStampText(out, s);
    return out;
}

std::string StampTime(const unsigned char* s) {
    return jx3common::Rfc3339OfLocalText(StampText(s));
}

std::string RecordStampTime(const unsigned char* record) {
    return StampTime(record + offsetof(JX3_50M_Data_t, time_stamp));
}

std::string RecordHex(const unsigned char* record) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * sizeof(JX3_50M_Data_t));
    for (std::size_t i = 0; i < sizeof(JX3_50M_Data_t); ++i) {
        out += kHex[record[i] >> 4];
        out += kHex[record[i] & 0x0F];
    }
    return out;
}

namespace {

// The float's fewest significant digits that read back as the same float,
// as "%.*e" writes them ("2.213e+02"). `value` is finite.
void ShortestDigits(float value, char (&buf)[48]) {
    // Nine significant digits identify any finite float, so the loop returns by its last pass.
    // 221.3f already matches at four digits, as "2.213e+02".
    for (int precision = 1; precision <= 9; ++precision) {
        // "%e" counts only the digits after the point, hence one less than the significant digits
        // wanted.
        std::snprintf(buf, sizeof buf, "%.*e", precision - 1, static_cast<double>(value));
        if (std::strtof(buf, nullptr) == value) return;
    }
}

}  // namespace

std::string JsonFloat(float value) {
    if (!std::isfinite(value)) return "null";  // not a JSON number; the settings keep these out
    char buf[48];
    ShortestDigits(value, buf);
    // Written out in plain decimal, as readings are: 40, not 4e+01.
    const std::string sci = buf;
    const std::size_t e = sci.find('e');
    const bool negative = sci[0] == '-';
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
        if (sci[i] != '.') digits += sci[i];
    const int exponent = std::atoi(sci.c_str() + e + 1);
    // Places the point among the bare digits. "2.213e+02" has digits "2213" and point 3, giving
    // "221.3"; "1e-03" has point -2, so two zeros follow "0." and give "0.001"; "4e+01" has point
    // 2 but one digit, so a zero is added for "40".
    const int point = exponent + 1;  // digits before the decimal point
    std::string out = negative ? "-" : "";
    if (point <= 0) {
        out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

double FloatDecimal(float value) {
    // JsonFloat's "null" read as a number was 0.
    if (!std::isfinite(value)) return 0.0;
    char buf[48];
    ShortestDigits(value, buf);
    // Parsing the short digits as a double gives 221.3, where widening the float would keep its
    // binary error.
    return std::strtod(buf, nullptr);
}

void AppendFixedText(std::string& out, double value, int decimals) {
    char buf[400];  // room for the largest double in fixed point
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    // snprintf returns the length it wanted, which many decimals can push past the buffer; the
    // clamp keeps the append inside it. A failed call appends nothing.
    out.append(buf, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof buf - 1) : 0);
}

std::string FixedText(double value, int decimals) {
    std::string out;
    AppendFixedText(out, value, decimals);
    return out;
}

std::string ShortText(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", value);
    return buf;
}

std::string PlainText(double v) {
    std::string out = FixedText(v, 6);
    while (!out.empty() && out.back() == '0') out.pop_back();
    // The point stops the zero trimming, so "100.000000" becomes "100." and then "100", keeping
    // its whole zeros.
    if (!out.empty() && out.back() == '.') out.pop_back();
    // A tiny negative such as -0.0000001 rounds to "-0.000000" and is trimmed to "-0".
    return out == "-0" ? "0" : out;
}

}  // namespace jx3model
