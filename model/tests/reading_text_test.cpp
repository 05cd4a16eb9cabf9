// The texts every writer takes from the model: a reading and a stored field
// of the same number, the exact decimals the metrics scale, the float the
// alarms keep, and the JSON string literals.
#include "model/reading_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "common/json_text.h"
#include "driver/jx3_50m_data.h"
#include "model/jx3_50m_readings.h"

namespace {

TEST(ReadingText, ReadingAndStoredFieldOfOneNumber) {
    // The JSON line shows both: the reading with its unit's decimals, the
    // stored field with trailing zeros dropped; peers read each as it is.
    const struct {
        const char* member;
        uint16_t raw;
        const char* reading;  // nullptr: the member is no reading
        const char* stored;
    } cases[] = {
        {"q6_field1_x10", 2220, "222.0", "222"},
        {"q6_field1_x10", 2213, "221.3", "221.3"},
        {"q6_field1_x10", 0, "0.0", "0"},
        // Signed readings: the stored field stays the unsigned 16 bits.
        {"q6_field13_x10", 65486, "-5.0", "6548.6"},
        {"q6_field13_x10", 65535, "-0.1", "6553.5"},
        {"q6_field13_x10", 32768, "-3276.8", "3276.8"},
        {"q6_field3_x10", 65535, "6553.5", "6553.5"},  // unsigned: the largest value
        {"q6_field15", 65535, "65535", "65535"},
        {"q6_field15", 0, "0", "0"},
        {"q1_field3_x10", 230, "23", "23"},         // a whole number stored times ten
        {"q1_field3_x10", 4464, "446.4", "446.4"},  // ... that wrapped
        {"rt_field5_x100", 90, nullptr, "0.9"},
        {"rt_field5_x100", 5, nullptr, "0.05"},
        {"rt_field5_x100", 105, nullptr, "1.05"},
        {"rt_field5_x100", 65535, nullptr, "655.35"},
        {"q1_field5_x100", 200, nullptr, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " raw " + std::to_string(c.raw));
        const jx3driver::FieldRow* f = jx3driver::FieldByName(c.member);
        ASSERT_NE(f, nullptr);
        unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
        rec[f->offset] = static_cast<unsigned char>(c.raw & 0xFF);
        rec[f->offset + 1] = static_cast<unsigned char>(c.raw >> 8);
        EXPECT_EQ(jx3model::StoredText(*f, rec), c.stored);
        EXPECT_EQ(jx3model::FieldText(*f, rec), c.stored);
        EXPECT_EQ(jx3model::ReadingOf(*f, rec).Text(), c.stored);
        const jx3model::ReadingRow* r = jx3model::ReadingByMember(c.member);
        ASSERT_EQ(r != nullptr, c.reading != nullptr);
        if (r != nullptr) {
            EXPECT_EQ(jx3model::TextOf(*r, rec), c.reading);
        }
    }
}

TEST(ReadingText, ExactDecimalsAtEveryPoint) {
    using jx3model::Fraction;
    const struct {
        int64_t number;
        int point;
        Fraction fraction;
        const char* text;
    } cases[] = {
        {5, 4, Fraction::Trimmed, "0.0005"},  // 0.05 % as a ratio
        {10000, 4, Fraction::Trimmed, "1"},
        {-2305, 3, Fraction::Trimmed, "-2.305"},
        {-500, 2, Fraction::Trimmed, "-5"},
        {20, 2, Fraction::Trimmed, "0.2"},
        {0, 2, Fraction::Trimmed, "0"},
        {5, 2, Fraction::Fixed, "0.05"},
        {-5, 1, Fraction::Fixed, "-0.5"},
        {100, 2, Fraction::Fixed, "1.00"},
        {7, 0, Fraction::Fixed, "7"},
        {INT64_MIN, 0, Fraction::Fixed, "-9223372036854775808"},
        {INT64_MIN, 18, Fraction::Trimmed, "-9.223372036854775808"},
        {INT64_MAX, 18, Fraction::Fixed, "9.223372036854775807"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(jx3model::DecimalText(c.number, c.point, c.fraction), c.text)
            << c.number << " at " << c.point;
}

TEST(ReadingText, TextFieldsKeepOnlyPrintableAscii) {
    const jx3driver::FieldRow* f = jx3driver::FieldByName("rt_field0_text");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->width, 5);
    const struct {
        unsigned char bytes[5];
        const char* plain;
        const char* json;
    } cases[] = {
        {{'J', '"', '\\', 0xC3, 'W'}, "J\"\\W", "\"J\\\"\\\\\\u00c3W\""},
        {{'A', 0x01, 'B', 0, 'C'}, "AB", "\"A\\u0001B\""},  // the text ends at a zero byte
        {{'J', 'X', 'P', 'W', 'R'}, "JXPWR", "\"JXPWR\""},  // no terminator in the field
    };
    for (const auto& c : cases) {
        unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
        std::memcpy(rec + f->offset, c.bytes, sizeof c.bytes);
        rec[f->offset + f->width] = 'Z';  // the next field is not part of it
        EXPECT_EQ(jx3model::FieldText(*f, rec), c.plain);
        EXPECT_EQ(jx3common::JsonBytes(rec + f->offset, f->width), c.json);
    }
}

TEST(ReadingText, StampsAndHexAtTheirFullWidth) {
    const struct {
        unsigned char stamp[7];
        const char* text;
    } cases[] = {
        {{0xEA, 0x07, 12, 18, 10, 59, 36}, "2026-12-18 10:59:36"},
        {{0, 0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},  // what no time is stored as
        {{0x09, 0x00, 1, 2, 3, 4, 5}, "0009-01-02 03:04:05"},
        {{0xFF, 0xFF, 255, 255, 255, 255, 255}, "65535-255-255 255:255:255"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(jx3model::StampText(c.stamp), c.text);
        std::string out = "x";
        jx3model::AppendStampText(out, c.stamp);
        EXPECT_EQ(out, std::string("x") + c.text);
    }
    unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
    rec[0] = 0x0A;
    rec[sizeof rec - 1] = 0xF0;
    const std::string hex = jx3model::RecordHex(rec);
    EXPECT_EQ(hex.size(), 2 * sizeof rec);
    EXPECT_EQ(hex.substr(0, 4), "0a00");
    EXPECT_EQ(hex.substr(hex.size() - 4), "00f0");
}

TEST(JsonText, EscapesWhatJsonDoesNotAllowRaw) {
    EXPECT_EQ(jx3common::JsonText(std::string("a\"b\\c\n\x7f\0d", 9)),
              "\"a\\\"b\\\\c\\u000a\\u007f\\u0000d\"");
    EXPECT_EQ(jx3common::JsonText("\u00b0C"), "\"\u00b0C\"");  // UTF-8 passes
    std::string out = "[";
    jx3common::AppendJsonText(out, "x");
    EXPECT_EQ(out, "[\"x\"");
}

TEST(FloatDecimal, IsTheNumberTheAlarmLineShows) {
    // What an alarm row stores is the JSON line's number read back, for
    // every float: readings, settings, the tiny, the huge and the halfway.
    const float cases[] = {221.3f,
                           230.0f,
                           -5.0f,
                           0.1f,
                           49.8f,
                           6553.5f,
                           1e-30f,
                           3.4e38f,
                           -1.5e-7f,
                           16777217.0f,
                           0.0f,
                           -0.0f,
                           1.17549435e-38f,
                           1.4e-45f,
                           123456.789f,
                           8.5e9f,
                           33554430.0f,
                           std::numeric_limits<float>::max(),
                           std::numeric_limits<float>::lowest()};
    for (const float v : cases) {
        const std::string text = jx3model::JsonFloat(v);
        EXPECT_EQ(jx3model::FloatDecimal(v), std::strtod(text.c_str(), nullptr)) << text;
        EXPECT_EQ(static_cast<float>(jx3model::FloatDecimal(v)), v) << text;
    }
    EXPECT_EQ(jx3model::JsonFloat(221.3f), "221.3");
    EXPECT_EQ(jx3model::JsonFloat(4e1f), "40");
    EXPECT_EQ(jx3model::JsonFloat(0.001f), "0.001");
    EXPECT_EQ(jx3model::JsonFloat(std::nanf("")), "null");
    EXPECT_EQ(jx3model::FloatDecimal(std::numeric_limits<float>::infinity()), 0.0);
    EXPECT_EQ(jx3model::FloatDecimal(221.3f), 221.3);
}

}  // namespace
