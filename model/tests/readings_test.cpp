// The readings table: what the record's members mean to a UPS user, read
// back from whole records as the JSON lines, the status command and the
// exports show them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "driver/jx3_50m_data.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"

namespace {

struct Record {
    unsigned char bytes[sizeof(JX3_50M_Data_t)] = {};

    void Set(const char* member, uint16_t raw) {
        const jx3driver::FieldRow& f = jx3driver::kFields[jx3driver::FieldIndex(member)];
        bytes[f.offset] = static_cast<unsigned char>(raw & 0xFF);
        bytes[f.offset + 1] = static_cast<unsigned char>(raw >> 8);
    }
    void SetChar(const char* member, char c) {
        bytes[jx3driver::kFields[jx3driver::FieldIndex(member)].offset] =
            static_cast<unsigned char>(c);
    }
};

TEST(Readings, StatusFromTheUtilityBitAndTheChargeLimit) {
    const struct {
        char utility;  // first status character
        uint16_t charge;
        int low;
        const char* status;
    } cases[] = {
        {'0', 100, 20, "OL"},     {'0', 5, 20, "OL"},  // a low charge on line is not low battery
        {'1', 21, 20, "OB"},      {'1', 20, 20, "OB LB"},  // at the limit counts
        {'1', 3, 20, "OB LB"},    {'1', 0, 0, "OB LB"},   {'1', 1, 0, "OB"},
        {'1', 100, 100, "OB LB"}, {'\0', 100, 20, ""},  // no status bits stored
        {'x', 100, 20, ""},
    };
    for (const auto& c : cases) {
        Record r;
        r.SetChar("q1_field7_char0", c.utility);
        r.Set("q6_field15", c.charge);
        SCOPED_TRACE(std::string("status char ") + std::to_string(c.utility) + ", charge " +
                     std::to_string(c.charge) + ", low " + std::to_string(c.low));
        EXPECT_EQ(jx3model::Decode(r.bytes, nullptr, jx3model::LowLevels{c.low, 0}).status,
                  c.status);
    }
}

TEST(Readings, TextAndValueAgreeWithTheStoredNumber) {
    const struct {
        const char* name;
        uint16_t raw;
        const char* text;
        double value;
    } cases[] = {
        {"input.voltage", 2213, "221.3", 221.3},
        {"input.frequency", 500, "50.0", 50.0},
        {"input.voltage", 0, "0.0", 0.0},  // also what "---.-" is stored as
        // Voltages are signed: the top half of the raw values is below zero.
        {"input.voltage", 65535, "-0.1", -0.1},
        {"input.voltage", 32767, "3276.7", 3276.7},
        {"input.voltage", 32768, "-3276.8", -3276.8},
        {"ups.temperature", 65486, "-5.0", -5.0},
        {"battery.voltage.negative", 63360, "-217.6", -217.6},
        {"input.frequency", 65535, "6553.5", 6553.5},
        {"battery.charge", 45, "45", 45},
        {"battery.runtime", 65535, "65535", 65535},
        {"ups.load", 230, "23", 23},  // a whole number, stored times ten
        // A load of 7000 % wraps at 16 bits (70000 -> 4464): the text keeps
        // the fraction the stored number now has.
        {"ups.load", 4464, "446.4", 446.4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " raw " + std::to_string(c.raw));
        const jx3model::ReadingRow* row = jx3model::ReadingByName(c.name);
        ASSERT_NE(row, nullptr);
        Record r;
        r.Set(row->member, c.raw);
        EXPECT_EQ(jx3model::TextOf(*row, r.bytes), c.text);
        EXPECT_DOUBLE_EQ(jx3model::ValueOf(*row, r.bytes), c.value);
        EXPECT_DOUBLE_EQ(std::stod(jx3model::TextOf(*row, r.bytes)),
                         jx3model::ValueOf(*row, r.bytes));
    }
}

TEST(Readings, NamesAndMembersLookUpBothWays) {
    std::set<std::string> names, members, units;
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(names.insert(r.name).second) << "name given twice";
        EXPECT_TRUE(members.insert(r.member).second) << "member read twice";
        EXPECT_EQ(jx3model::ReadingByName(r.name), &r);
        EXPECT_EQ(jx3model::ReadingByMember(r.member), &r);
        EXPECT_EQ(jx3model::NumericFieldByName(r.name), &jx3model::FieldOf(r));
        EXPECT_EQ(jx3model::NumericFieldByName(r.member), &jx3model::FieldOf(r));
        EXPECT_EQ(jx3model::ReadingByAnyName(r.name), &r);
        EXPECT_EQ(jx3model::ReadingByAnyName(r.member), &r);
        EXPECT_EQ(jx3model::ShownName(r.member), r.name);
        EXPECT_EQ(jx3driver::FieldByName(r.member), &jx3model::FieldOf(r));
        // The unit follows from what is measured.
        const char* unit = "";
        switch (r.quantity) {
            case jx3model::Quantity::Voltage:
                unit = "V";
                break;
            case jx3model::Quantity::Frequency:
                unit = "Hz";
                break;
            case jx3model::Quantity::Load:
            case jx3model::Quantity::Charge:
                unit = "%";
                break;
            case jx3model::Quantity::Temperature:
                unit = "\u00b0C";
                break;
            case jx3model::Quantity::Runtime:
                unit = "s";
                break;
        }
        EXPECT_STREQ(r.unit, unit);
        // A phase is part of the name, as the clients see it.
        if (r.phase[0] != '\0') {
            EXPECT_NE(std::string(r.name).find(std::string(".") + r.phase + "."),
                      std::string::npos);
        }
        // Metric names an exposition format takes as they are.
        for (const char* p = r.metric; *p != '\0'; ++p)
            EXPECT_TRUE((*p >= 'a' && *p <= 'z') || *p == '_') << r.metric;
    }
    // Members the clients know no name for keep only their member name.
    for (const char* member : {"q1_field4_x10", "q1_field5_x100", "q1_field6_x10", "rt_field4"}) {
        EXPECT_EQ(jx3model::ReadingByMember(member), nullptr) << member;
        EXPECT_NE(jx3model::NumericFieldByName(member), nullptr) << member;
        EXPECT_EQ(jx3model::ReadingByAnyName(member), nullptr) << member;
        EXPECT_EQ(jx3model::ShownName(member), member);
    }
    for (const char* none : {"rt_field0_text", "q1_field7_char0", "q6_field16_char0", "input.volts",
                             "", "data_id", "time_stamp"})
        EXPECT_EQ(jx3model::NumericFieldByName(none), nullptr) << none;
    EXPECT_EQ(jx3driver::FieldByName("q1_field7_char0"), &jx3driver::kFields[17]);
    EXPECT_EQ(jx3driver::FieldByName("input.voltage"), nullptr);  // a reading's name is no member
    EXPECT_EQ(jx3driver::FieldByName(""), nullptr);
}

}  // namespace
