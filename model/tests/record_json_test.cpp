// The record line as peers and stored files read it, for records at the
// edges of what a record can hold: every byte at its largest, signed
// readings at their most negative, fractions that trim, fields the annex
// marks absent, and stamps that are no time or that cross a zone's change.
// The expected texts are written out here, not made by the writer.
#include "model/record_json.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_readings.h"

namespace {

using Record = std::array<unsigned char, sizeof(JX3_50M_Data_t)>;

void SetRaw(Record& rec, const char* member, uint16_t raw) {
    const jx3driver::FieldRow* f = jx3driver::FieldByName(member);
    ASSERT_NE(f, nullptr) << member;
    rec[f->offset] = static_cast<unsigned char>(raw & 0xFF);
    rec[f->offset + 1] = static_cast<unsigned char>(raw >> 8);
}

void SetStamp(Record& rec, unsigned year, unsigned mon, unsigned day, unsigned hour, unsigned min,
              unsigned sec) {
    unsigned char* s = rec.data() + offsetof(JX3_50M_Data_t, time_stamp);
    s[0] = static_cast<unsigned char>(year & 0xFF);
    s[1] = static_cast<unsigned char>(year >> 8);
    s[2] = static_cast<unsigned char>(mon);
    s[3] = static_cast<unsigned char>(day);
    s[4] = static_cast<unsigned char>(hour);
    s[5] = static_cast<unsigned char>(min);
    s[6] = static_cast<unsigned char>(sec);
}

// The text between `from` and the `to` after it.
std::string Between(const std::string& line, const std::string& from, const std::string& to) {
    const std::size_t a = line.find(from);
    if (a == std::string::npos) return "<no " + from + ">";
    const std::size_t b = line.find(to, a + from.size());
    if (b == std::string::npos) return "<no " + to + ">";
    return line.substr(a + from.size(), b - a - from.size());
}

// The zone for one test, as the host is started with it.
class Zone {
  public:
    explicit Zone(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~Zone() {
        if (old_)
            ::setenv("TZ", old_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

  private:
    std::optional<std::string> old_;
};

// Each reading of kReadings in its order, each field of kFields in its order.
const char* const kReadingOrder[] = {
    "input.voltage",           "input.voltage.fault",      "input.L1-N.voltage",
    "input.L2-N.voltage",      "input.L3-N.voltage",       "input.frequency",
    "output.voltage",          "output.L1-N.voltage",      "output.L2-N.voltage",
    "output.L3-N.voltage",     "output.frequency",         "output.L1.power.percent",
    "output.L2.power.percent", "output.L3.power.percent",  "ups.load",
    "battery.voltage",         "battery.voltage.negative", "battery.charge",
    "battery.runtime",         "ups.temperature"};

std::string Object(const std::map<std::string, std::string>& texts, const char* const* names,
                   std::size_t count) {
    std::string out = "{";
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        const auto it = texts.find(names[i]);
        out += std::string("\"") + names[i] + "\":" + (it != texts.end() ? it->second : "?");
    }
    return out + "}";
}

TEST(RecordLine, EveryByteAtItsLargest) {
    Zone zone("UTC0");
    Record rec;
    rec.fill(0xFF);
    const std::string line =
        jx3model::RecordLine(jx3model::kRecordDataType, 4294967295u, rec.data());
    // 0xFF bytes make no time: the stamp's text as it is.
    const std::string head =
        "{\"data_type\":5035,\"data_id\":4294967295,\"time\":\"65535-255-255 255:255:255\","
        "\"restored\":false,\"status\":";
    EXPECT_EQ(line.substr(0, head.size()), head);
    // Signed readings read 0xFFFF as -1 (-0.1 at x10); the rest as 65535.
    const std::map<std::string, std::string> readings = {{"input.voltage", "-0.1"},
                                                         {"input.voltage.fault", "-0.1"},
                                                         {"input.L1-N.voltage", "-0.1"},
                                                         {"input.L2-N.voltage", "-0.1"},
                                                         {"input.L3-N.voltage", "-0.1"},
                                                         {"input.frequency", "6553.5"},
                                                         {"output.voltage", "-0.1"},
                                                         {"output.L1-N.voltage", "-0.1"},
                                                         {"output.L2-N.voltage", "-0.1"},
                                                         {"output.L3-N.voltage", "-0.1"},
                                                         {"output.frequency", "6553.5"},
                                                         {"output.L1.power.percent", "65535"},
                                                         {"output.L2.power.percent", "65535"},
                                                         {"output.L3.power.percent", "65535"},
                                                         {"ups.load", "6553.5"},
                                                         {"battery.voltage", "-0.1"},
                                                         {"battery.voltage.negative", "-0.1"},
                                                         {"battery.charge", "65535"},
                                                         {"battery.runtime", "65535"},
                                                         {"ups.temperature", "-0.1"}};
    EXPECT_EQ("{" + Between(line, "\"readings\":{", "}") + "}",
              Object(readings, kReadingOrder, std::size(kReadingOrder)));
    // Stored fields are the unsigned 16 bits; text bytes past ASCII escaped.
    const std::string ff = "\\u00ff";
    const std::string fields =
        "\"rt_field0_text\":\"" + ff + ff + ff + ff + ff + "\",\"rt_field1_text\":\"" + ff + ff +
        ff + ff + ff + "\",\"rt_field2_text\":\"" + ff + ff + ff + ff + "\",\"rt_field3_text\":\"" +
        ff + ff + ff +
        "\",\"rt_field4\":65535,\"rt_field5_x100\":655.35,\"rt_field6\":65535,"
        "\"rt_field7_x10\":6553.5,\"rt_field8\":65535,\"rt_field9\":65535,"
        "\"q1_field0_x10\":6553.5,\"q1_field1_x10\":6553.5,\"q1_field2_x10\":6553.5,"
        "\"q1_field3_x10\":6553.5,\"q1_field4_x10\":6553.5,\"q1_field5_x100\":655.35,"
        "\"q1_field6_x10\":6553.5,\"q1_field7_char0\":\"" +
        ff +
        "\",\"q6_field0_x10\":6553.5,\"q6_field1_x10\":6553.5,\"q6_field2_x10\":6553.5,"
        "\"q6_field3_x10\":6553.5,\"q6_field4_x10\":6553.5,\"q6_field5_x10\":6553.5,"
        "\"q6_field6_x10\":6553.5,\"q6_field7_x10\":6553.5,\"q6_field8\":65535,"
        "\"q6_field9\":65535,\"q6_field10\":65535,\"q6_field11_x10\":6553.5,"
        "\"q6_field12_x10\":6553.5,\"q6_field13_x10\":6553.5,\"q6_field14\":65535,"
        "\"q6_field15\":65535,\"q6_field16_char0\":\"" +
        ff + "\",\"q6_field16_char1\":\"" + ff + "\"";
    EXPECT_EQ(Between(line, "\"fields\":{", "},\"annex\":"), fields);
    const std::string tail =
        "},\"annex\":null,\"record\":\"" + std::string(2 * rec.size(), 'f') + "\"}";
    ASSERT_GE(line.size(), tail.size());
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(RecordLine, SignedMinimumsFractionsAndAbsentFields) {
    Zone zone("UTC0");
    Record rec{};
    SetRaw(rec, "q1_field0_x10", 0x8000);  // the most negative reading
    SetRaw(rec, "q1_field1_x10", 0x7FFF);  // the largest positive one
    SetRaw(rec, "q1_field2_x10", 2213);
    SetRaw(rec, "q1_field3_x10", 230);  // a whole number times ten
    SetRaw(rec, "q6_field0_x10", 2220);
    SetRaw(rec, "q6_field3_x10", 499);
    SetRaw(rec, "q6_field8", 9);
    SetRaw(rec, "q6_field9", 10);
    SetRaw(rec, "q6_field10", 9999);
    SetRaw(rec, "q6_field11_x10", 65526);  // -1.0
    SetRaw(rec, "q6_field13_x10", 65486);  // -5.0
    SetRaw(rec, "q6_field14", 10000);
    SetRaw(rec, "q6_field15", 100);
    SetRaw(rec, "rt_field4", 99);  // each count of digits at its ends
    SetRaw(rec, "rt_field6", 999);
    SetRaw(rec, "rt_field8", 1000);
    SetRaw(rec, "rt_field9", 100);
    SetRaw(rec, "rt_field5_x100", 5);
    SetRaw(rec, "q1_field5_x100", 200);
    SetRaw(rec, "rt_field7_x10", 500);
    SetRaw(rec, "q1_field4_x10", 4464);
    SetRaw(rec, "q1_field6_x10", 1);
    const jx3driver::FieldRow* text = jx3driver::FieldByName("rt_field0_text");
    ASSERT_NE(text, nullptr);
    std::memcpy(rec.data() + text->offset, "J\"\\\x01Z", 5);
    const jx3driver::FieldRow* text2 = jx3driver::FieldByName("rt_field1_text");
    ASSERT_NE(text2, nullptr);
    std::memcpy(rec.data() + text2->offset, "\x7f~ a\x80", 5);  // DEL, the last printable, a space
    rec[offsetof(JX3_50M_Data_t, q1_field7_char0)] = '1';
    SetStamp(rec, 2026, 12, 18, 10, 59, 36);
    jx3model::Annex annex;
    annex.absent = (uint64_t{1} << jx3driver::FieldIndex("q6_field1_x10")) |
                   (uint64_t{1} << jx3driver::FieldIndex("q6_field12_x10"));
    annex.too_large = uint64_t{1} << jx3driver::FieldIndex("rt_field4");
    annex.q1_status = "11000001";
    annex.q6_extra = "00000000 00000000 11";
    jx3model::RecordLineInfo info;
    info.restored = true;
    info.annex = &annex;
    const std::string line = jx3model::RecordLine(-1, 0, rec.data(), info);
    const std::string head =
        "{\"data_type\":-1,\"data_id\":0,\"time\":\"2026-12-18T10:59:36+00:00\","
        "\"restored\":true,\"status\":\"OB LB\",\"alarm\":\"\",\"beeper\":\"enabled\","
        "\"readings\":{";
    EXPECT_EQ(line.substr(0, head.size()), head);
    const std::map<std::string, std::string> readings = {{"input.voltage", "-3276.8"},
                                                         {"input.voltage.fault", "3276.7"},
                                                         {"input.L1-N.voltage", "222.0"},
                                                         {"input.L2-N.voltage", "null"},
                                                         {"input.L3-N.voltage", "0.0"},
                                                         {"input.frequency", "49.9"},
                                                         {"output.voltage", "221.3"},
                                                         {"output.L1-N.voltage", "0.0"},
                                                         {"output.L2-N.voltage", "0.0"},
                                                         {"output.L3-N.voltage", "0.0"},
                                                         {"output.frequency", "0.0"},
                                                         {"output.L1.power.percent", "9"},
                                                         {"output.L2.power.percent", "10"},
                                                         {"output.L3.power.percent", "9999"},
                                                         {"ups.load", "23"},
                                                         {"battery.voltage", "-1.0"},
                                                         {"battery.voltage.negative", "null"},
                                                         {"battery.charge", "100"},
                                                         {"battery.runtime", "10000"},
                                                         {"ups.temperature", "-5.0"}};
    EXPECT_EQ("{" + Between(line, "\"readings\":{", "}") + "}",
              Object(readings, kReadingOrder, std::size(kReadingOrder)));
    // The stored fields keep what the annex calls absent, trailing zeros
    // dropped.
    EXPECT_EQ(Between(line, "\"fields\":{", ",\"rt_field2_text\""),
              "\"rt_field0_text\":\"J\\\"\\\\\\u0001Z\",\"rt_field1_text\":\"\\u007f~ a\\u0080\"");
    EXPECT_EQ(
        Between(line, "\"rt_field4\":", ",\"q1_field0_x10\""),
        "99,\"rt_field5_x100\":0.05,\"rt_field6\":999,\"rt_field7_x10\":50,\"rt_field8\":1000,"
        "\"rt_field9\":100");
    EXPECT_EQ(Between(line, "\"q1_field0_x10\":", ",\"q6_field2_x10\""),
              "3276.8,\"q1_field1_x10\":3276.7,\"q1_field2_x10\":221.3,\"q1_field3_x10\":23,"
              "\"q1_field4_x10\":446.4,\"q1_field5_x100\":2,\"q1_field6_x10\":0.1,"
              "\"q1_field7_char0\":\"1\",\"q6_field0_x10\":222,\"q6_field1_x10\":0");
    EXPECT_EQ(Between(line, "\"q6_field11_x10\":", ",\"q6_field16_char0\""),
              "6552.6,\"q6_field12_x10\":0,\"q6_field13_x10\":6548.6,\"q6_field14\":10000,"
              "\"q6_field15\":100");
    EXPECT_EQ(Between(line, "\"annex\":", ",\"record\""),
              "{\"q1_status\":\"11000001\",\"q6_extra\":\"00000000 00000000 11\","
              "\"absent\":[\"input.L2-N.voltage\",\"battery.voltage.negative\"],"
              "\"too_large\":[\"rt_field4\"]}");
    // Lines one after the other, each annex differing from the one before
    // in one thing: each line shows its own.
    jx3model::Annex a1 = annex;
    a1.absent = 0;
    jx3model::Annex a2 = a1;
    a2.too_large = 0;
    jx3model::Annex a3 = a2;
    a3.q1_status = "10000000";
    jx3model::Annex a4 = a3;
    a4.q6_extra = "1";
    const struct {
        const jx3model::Annex* annex;
        const char* json;
    } annexes[] = {
        {&a1,
         "{\"q1_status\":\"11000001\",\"q6_extra\":\"00000000 00000000 11\",\"absent\":[],"
         "\"too_large\":[\"rt_field4\"]}"},
        {&a2,
         "{\"q1_status\":\"11000001\",\"q6_extra\":\"00000000 00000000 11\",\"absent\":[],"
         "\"too_large\":[]}"},
        {&a3,
         "{\"q1_status\":\"10000000\",\"q6_extra\":\"00000000 00000000 11\",\"absent\":[],"
         "\"too_large\":[]}"},
        {&a4, "{\"q1_status\":\"10000000\",\"q6_extra\":\"1\",\"absent\":[],\"too_large\":[]}"},
        {nullptr, "null"},
        {&annex,
         "{\"q1_status\":\"11000001\",\"q6_extra\":\"00000000 00000000 11\","
         "\"absent\":[\"input.L2-N.voltage\",\"battery.voltage.negative\"],"
         "\"too_large\":[\"rt_field4\"]}"},
    };
    for (const auto& c : annexes) {
        info.annex = c.annex;
        const std::string next = jx3model::RecordLine(-1, 0, rec.data(), info);
        EXPECT_EQ(Between(next, "\"annex\":", ",\"record\""), c.json);
        EXPECT_EQ(Between(next, "\"input.L2-N.voltage\":", ","),
                  c.annex != nullptr && c.annex->absent != 0 ? "null" : "0.0");
    }
    // The hundredths trimmed to one place and none, and kept.
    SetRaw(rec, "rt_field5_x100", 90);
    SetRaw(rec, "q1_field5_x100", 5);
    const std::string hundredths = jx3model::RecordLine(-1, 0, rec.data());
    EXPECT_EQ(Between(hundredths, "\"rt_field5_x100\":", ","), "0.9");
    EXPECT_EQ(Between(hundredths, "\"q1_field5_x100\":", ","), "0.05");
}

TEST(RecordLine, StampsInAndOutOfTheHourWhoseOffsetIsKept) {
    // In order: a time keeps its hour's offset for the next ones in it, and
    // what is no time in that hour is still given back as it is.
    const struct {
        const char* tz;
        unsigned stamp[6];
        const char* time;
    } cases[] = {
        {"UTC0", {2026, 12, 18, 10, 59, 36}, "2026-12-18T10:59:36+00:00"},
        {"UTC0", {2026, 12, 18, 10, 59, 59}, "2026-12-18T10:59:59+00:00"},
        {"UTC0", {2026, 12, 18, 10, 0, 0}, "2026-12-18T10:00:00+00:00"},
        {"UTC0", {2026, 12, 18, 10, 60, 0}, "2026-12-18 10:60:00"},
        {"UTC0", {2026, 12, 18, 10, 0, 60}, "2026-12-18 10:00:60"},
        {"UTC0", {2026, 12, 18, 10, 100, 5}, "2026-12-18 10:100:05"},
        {"UTC0", {2026, 12, 18, 10, 5, 7}, "2026-12-18T10:05:07+00:00"},
        {"UTC0", {0, 0, 0, 0, 0, 0}, "0000-00-00 00:00:00"},
        {"UTC0", {2026, 12, 18, 11, 0, 0}, "2026-12-18T11:00:00+00:00"},
        // The same hour in another zone is not the kept one.
        {"Europe/Berlin", {2026, 12, 18, 11, 0, 5}, "2026-12-18T11:00:05+01:00"},
        {"Europe/Berlin", {2026, 12, 18, 11, 59, 55}, "2026-12-18T11:59:55+01:00"},
        {"Europe/Berlin", {2026, 3, 29, 1, 59, 55}, "2026-03-29T01:59:55+01:00"},
        {"Europe/Berlin", {2026, 3, 29, 3, 0, 0}, "2026-03-29T03:00:00+02:00"},
        {"Europe/Berlin", {2026, 3, 29, 3, 0, 5}, "2026-03-29T03:00:05+02:00"},
        {"Europe/Berlin", {2026, 7, 1, 12, 0, 0}, "2026-07-01T12:00:00+02:00"},
        {"Europe/Berlin", {2026, 7, 1, 12, 30, 0}, "2026-07-01T12:30:00+02:00"},
        {"UTC0", {2026, 7, 1, 12, 30, 5}, "2026-07-01T12:30:05+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.time);
        Zone zone(c.tz);
        Record rec{};
        SetStamp(rec, c.stamp[0], c.stamp[1], c.stamp[2], c.stamp[3], c.stamp[4], c.stamp[5]);
        const std::string line = jx3model::RecordLine(jx3model::kRecordDataType, 1, rec.data());
        EXPECT_EQ(Between(line, "\"time\":\"", "\""), c.time);
        EXPECT_EQ(jx3model::RecordStampTime(rec.data()), c.time);
    }
}

}  // namespace
