// How an answer field becomes record bytes: every conversion of the record
// table, through the rows the parser uses, on a record that shows any byte
// a store should not have touched.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"

namespace {

constexpr std::size_t kRecordSize = sizeof(JX3_50M_Data_t);
using Record = std::array<unsigned char, kRecordSize>;
using Bytes = std::vector<unsigned char>;

Bytes Le16(uint16_t v) {
    return {static_cast<unsigned char>(v & 0xFFu), static_cast<unsigned char>(v >> 8)};
}

Bytes Text(const char* s) {
    return Bytes(s, s + std::strlen(s));
}

uint16_t Low16(unsigned long long v) {
    return static_cast<uint16_t>(v & 0xFFFFu);
}

// What strtol gives for a number beyond long, then stored like any other.
constexpr long kLongMax = std::numeric_limits<long>::max();
constexpr long kLongMin = std::numeric_limits<long>::min();
uint16_t SaturatedInt(long v) {
    return Low16(static_cast<unsigned long long>(v));
}
uint16_t SaturatedIntX10(long v) {
    return Low16(static_cast<unsigned long long>(v) * 10u);
}

// 2^32 + 1 fits a 64-bit long but saturates a 32-bit one.
uint16_t IntOf2To32Plus1() {
    constexpr long long kValue = 4294967297LL;
    return kValue > kLongMax ? SaturatedInt(kLongMax) : uint16_t{1};
}

struct Case {
    const char* member;  // record member whose row stores the field
    std::string field;   // the field's text as the parser cut it
    Bytes expected;      // the member's bytes afterwards
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.member << " <- \"" << c.field << "\"";
}

std::vector<Case> Cases() {
    return {
        // x10 and x100: truncation toward zero, wrap modulo 65536.
        {"rt_field7_x10", "12.3", {0x7B, 0x00}},
        {"rt_field5_x100", "2.3", Le16(229)},
        {"q1_field5_x100", "0.29", Le16(28)},
        {"q6_field0_x10", "6553.5", {0xFF, 0xFF}},
        {"q6_field0_x10", "6553.6", {0x00, 0x00}},
        {"q6_field1_x10", "4294967296.5", Le16(5)},  // beyond 2^32 still wraps
        {"q6_field1_x10", "1e2", Le16(1000)},
        {"q6_field1_x10", "0.05", Le16(0)},
        {"q6_field1_x10", "-0.05", Le16(0)},  // toward zero, not down to -1
        // Negative products wrap like the int fields.
        {"q6_field2_x10", "-5.0", {0xCE, 0xFF}},
        {"q6_field2_x10", "-6553.6", Le16(0)},
        {"rt_field5_x100", "-1", Le16(0xFF9C)},
        // No 64-bit truncation of the product: nothing but 0.
        {"q6_field3_x10", "nan", Le16(0)},
        {"q6_field3_x10", "NAN", Le16(0)},
        {"q6_field3_x10", "inf", Le16(0)},
        {"q6_field3_x10", "-infinity", Le16(0)},
        {"q6_field3_x10", "1e300", Le16(0)},
        {"q6_field3_x10", "-1e300", Le16(0)},
        {"q6_field3_x10", "1e18", Le16(0)},  // 1e19 is past 2^63
        // Past 2^63 but within unsigned 64 bits, where the low bits are not 0.
        {"q6_field3_x10", "1000000000000000204.8", Le16(0)},
        {"rt_field5_x100", "1e300", Le16(0)},
        {"rt_field5_x100", "inf", Le16(0)},
        // int: strtol's reading, low 16 bits.
        {"rt_field4", "-5", {0xFB, 0xFF}},
        {"rt_field4", "70000", Le16(70000 - 65536)},
        {"rt_field4", "65535", {0xFF, 0xFF}},
        {"rt_field4", "4294967297", Le16(IntOf2To32Plus1())},
        {"rt_field6", "99999999999999999999999", Le16(SaturatedInt(kLongMax))},
        {"rt_field6", "-99999999999999999999999", Le16(SaturatedInt(kLongMin))},
        // int x10: the fraction goes before the multiplication.
        {"q1_field3_x10", "12.7", Le16(120)},
        {"q1_field3_x10", "-5", Le16(0xFFCE)},
        {"q1_field3_x10", "6554", Le16(4)},
        {"q1_field3_x10", "99999999999999999999", Le16(SaturatedIntX10(kLongMax))},
        {"q1_field3_x10", "-99999999999999999999", Le16(SaturatedIntX10(kLongMin))},
        // Leading white space, signs and trailing junk read as the C library does.
        {"rt_field8", "  +42", Le16(42)},
        {"rt_field8", "\t7", Le16(7)},
        {"rt_field8", "12abc", Le16(12)},
        {"q1_field0_x10", " -1.5", Le16(0xFFF1)},
        {"q1_field0_x10", "1.25x", Le16(12)},
        {"q1_field5_x100", "+0.5", Le16(50)},
        // Letters only and empty fields are 0 in every numeric conversion.
        {"rt_field9", "ABC", Le16(0)},
        {"q1_field1_x10", "ABC", Le16(0)},
        {"q1_field5_x100", "ABC", Le16(0)},
        {"q1_field3_x10", "ABC", Le16(0)},
        {"rt_field9", "--5", Le16(0)},
        {"rt_field9", "", Le16(0)},
        {"q1_field1_x10", "", Le16(0)},
        {"q1_field5_x100", "", Le16(0)},
        {"q1_field3_x10", "", Le16(0)},
        // text n: cut after n, zero padded, raw bytes.
        {"rt_field0_text", "AB", {'A', 'B', 0, 0, 0}},
        {"rt_field0_text", "ABCDEFG", Text("ABCDE")},
        {"rt_field0_text", "ABCDE", Text("ABCDE")},
        {"rt_field0_text", "", {0, 0, 0, 0, 0}},
        {"rt_field1_text", "HIJKLMN", Text("HIJKL")},
        {"rt_field2_text", "123456", Text("1234")},
        {"rt_field3_text", "XYZW", Text("XYZ")},
        {"rt_field3_text", "\xE6\xB5", {0xE6, 0xB5, 0}},
        // char k: one byte of the field, 0 when it has none.
        {"q6_field16_char0", "P", Text("P")},
        {"q6_field16_char1", "P", {0}},
        {"q6_field16_char0", "PQR", Text("P")},
        {"q6_field16_char1", "PQR", Text("Q")},
        {"q6_field16_char0", "", {0}},
        {"q1_field7_char0", "", {0}},
        {"q1_field7_char0", "\xE6", {0xE6}},
    };
}

// A store writes its own bytes and no other, whatever the record held before:
// on a cleared record and on one full of earlier values.
Record Background(bool cleared) {
    Record r{};
    if (!cleared)
        for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(0xC3 ^ i);
    return r;
}

TEST(FieldConversions, EachCaseStoresExactlyItsOwnBytes) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(testing::Message() << c);
        const jx3driver::FieldRow* field_row = jx3driver::FieldByName(c.member);
        ASSERT_NE(field_row, nullptr) << "no row stores " << c.member;
        ASSERT_EQ(field_row->width, c.expected.size())
            << "the member is " << int{field_row->width} << " bytes wide";
        for (const bool cleared : {true, false}) {
            SCOPED_TRACE(cleared ? "cleared record" : "record of earlier values");
            const Record before = Background(cleared);
            Record after = before;
            jx3driver::StoreField(*field_row, c.field.c_str(), c.field.size(), after.data());

            const Bytes got(after.begin() + field_row->offset,
                            after.begin() + field_row->offset + field_row->width);
            EXPECT_EQ(got, c.expected);
            for (std::size_t i = 0; i < kRecordSize; ++i) {
                if (i >= field_row->offset && i < std::size_t{field_row->offset} + field_row->width)
                    continue;
                EXPECT_EQ(after[i], before[i]) << "byte " << i << " changed";
            }
        }
    }
}

}  // namespace
