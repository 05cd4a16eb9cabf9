// A record decoded with what the host saw in its answers: signs, readings
// the UPS did not give, numbers too large for their field, the Q1 status bits.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "driver/tests/driver_fixture.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"

namespace {

using jx3test::Bytes;
using jx3test::RecordOf;
using jx3test::Rig;

// The readings the UPS can send below zero, decided from what it sends:
// every voltage (a battery string is measured from the midpoint, so the
// negative one is negative) and the temperature.
const std::set<std::string> kSignedReadings = {
    "input.voltage",       "input.voltage.fault", "input.L1-N.voltage",       "input.L2-N.voltage",
    "input.L3-N.voltage",  "output.voltage",      "output.L1-N.voltage",      "output.L2-N.voltage",
    "output.L3-N.voltage", "battery.voltage",     "battery.voltage.negative", "ups.temperature"};

// Reads two bytes the plain way, apart from the table's code.
long Independent(const std::string& name, const unsigned char* at) {
    const long raw = static_cast<long>(at[0]) + 256L * static_cast<long>(at[1]);
    return kSignedReadings.count(name) != 0 && raw > 32767 ? raw - 65536 : raw;
}

// The scale a record member is stored at, from its name in the record's
// layout ("q1_field5_x100", "rt_field7_x10"), apart from the table's
// conversions: a field whose conversion scales otherwise reads wrong here.
long ScaleByName(const std::string& member) {
    auto ends = [&](const std::string& tail) {
        return member.size() > tail.size() &&
               member.compare(member.size() - tail.size(), tail.size(), tail) == 0;
    };
    return ends("_x100") ? 100 : ends("_x10") ? 10 : 1;
}

// A stored count over its scale as exact text, the way the UPS writes the
// number: "2.25", "-0.05", "221.3"; `trim` drops trailing zeros and a bare
// point ("50.0" -> "50").
std::string ScaledText(long n, long scale, bool trim) {
    const long mag = n < 0 ? -n : n;
    char buf[32];
    if (scale == 100)
        std::snprintf(buf, sizeof buf, "%s%ld.%02ld", n < 0 ? "-" : "", mag / 100, mag % 100);
    else if (scale == 10)
        std::snprintf(buf, sizeof buf, "%s%ld.%ld", n < 0 ? "-" : "", mag / 10, mag % 10);
    else
        std::snprintf(buf, sizeof buf, "%ld", n);
    std::string text = buf;
    if (trim && text.find('.') != std::string::npos) {
        while (text.back() == '0') text.pop_back();
        if (text.back() == '.') text.pop_back();
    }
    return text;
}

TEST(Signs, EveryReadingOverEveryRawValueAgreesWithAnIndependentDecoder) {
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.sign == jx3model::Sign::Signed, kSignedReadings.count(r.name) == 1);
        const jx3driver::FieldRow& f = jx3model::FieldOf(r);
        const long scale = ScaleByName(f.name);
        unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
        int failures = 0;
        for (long raw = 0; raw <= 0xFFFF && failures < 5; ++raw) {
            rec[f.offset] = static_cast<unsigned char>(raw & 0xFF);
            rec[f.offset + 1] = static_cast<unsigned char>(raw >> 8);
            const long n = Independent(r.name, rec + f.offset);
            // A whole number stored x10: a fraction shows only where it wrapped.
            const std::string want =
                ScaledText(n, scale, f.conv == jx3driver::Conv::IntX10 && n % scale == 0);
            const jx3model::Snapshot snap = jx3model::Decode(rec, nullptr, jx3model::LowLevels{});
            const jx3model::ReadingValue& v =
                snap.readings[static_cast<std::size_t>(&r - jx3model::kReadings)];
            const bool ok = v.present && v.text == want &&
                            v.value == static_cast<double>(n) / static_cast<double>(scale) &&
                            std::strtod(v.text.c_str(), nullptr) == v.value &&
                            jx3model::NumberOf(r, rec) == n;
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "raw " << raw << ": got \"" << v.text << "\" " << v.value
                              << ", want \"" << want << "\"";
            }
        }
    }
}

// Every number the record stores, readings or not (the ratings and the
// x100 fields among them: a power factor, a cell voltage), as the record's
// texts show it: the JSON lines, the UPS network server's variables.
TEST(Signs, EveryStoredNumberOverEveryRawValueAgreesWithAnIndependentDecoder) {
    for (const char* x100 : {"rt_field5_x100", "q1_field5_x100"}) {
        const jx3driver::FieldRow* f = jx3driver::FieldByName(x100);
        ASSERT_NE(f, nullptr) << x100;
        EXPECT_TRUE(jx3driver::IsNumber(f->conv)) << x100;
    }
    for (const jx3driver::FieldRow& f : jx3driver::kFields) {
        if (!jx3driver::IsNumber(f.conv)) continue;
        SCOPED_TRACE(f.name);
        const long scale = ScaleByName(f.name);
        unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
        int failures = 0;
        for (long raw = 0; raw <= 0xFFFF && failures < 5; ++raw) {
            rec[f.offset] = static_cast<unsigned char>(raw & 0xFF);
            rec[f.offset + 1] = static_cast<unsigned char>(raw >> 8);
            const long n = static_cast<long>(rec[f.offset]) + 256L * rec[f.offset + 1];
            const std::string want = ScaledText(n, scale, true);
            const jx3model::Reading r = jx3model::ReadingOf(f, rec);
            const std::string stored = jx3model::StoredText(f, rec);
            const bool ok = stored == want && jx3model::FieldText(f, rec) == want &&
                            r.Text() == want && r.raw == n && static_cast<long>(r.scale) == scale &&
                            r.Value() == static_cast<double>(n) / static_cast<double>(scale);
            if (!ok) {
                ++failures;
                ADD_FAILURE() << "raw " << raw << ": got \"" << stored << "\" " << r.Value()
                              << " at scale " << r.scale << ", want \"" << want << "\"";
            }
        }
    }
}

// The x100 fields of real answers, stored by the driver and read back: in
// hundredths, the double product truncated as the driver stores it ("2.05"
// lies just below, 204). A scale of 10 would show "2.2" of "2.25".
TEST(Signs, HundredthsOfRealAnswersReadBack) {
    const struct {
        const char* member;
        std::string rt, q1;
        long count;         // what the record holds
        const char* shown;  // what the record's texts show
    } cases[] = {
        {"q1_field5_x100", jx3test::kRtAnswer, "(225.8 225.8 226.3 014 49.9 2.25 26.5 00000001\r",
         225, "2.25"},
        {"q1_field5_x100", jx3test::kRtAnswer, "(208.4 140.0 208.4 034 59.9 2.05 35.0 00110000\r",
         204, "2.04"},
        {"rt_field5_x100", jx3test::kRtAnswer, jx3test::kQ1Answer, 229, "2.29"},
        {"rt_field5_x100", jx3test::kRtAnswer2, jx3test::kQ1Answer, 195, "1.95"},
    };
    const std::string q6 =
        "(225.4 ---.- ---.- 49.9 226.3 ---.- ---.- 49.9 013 --- --- 027.1 ---.- 26.5 02293 100 82 "
        "00000000 00000000 11\r";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.shown);
        Rig<> rig;
        rig.RunRound(c.rt, c.q1, q6);
        const Bytes rec = RecordOf(rig.dev);
        const jx3driver::FieldRow& f = *jx3driver::FieldByName(c.member);
        const long n = static_cast<long>(rec[f.offset]) + 256L * rec[f.offset + 1];
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(ScaledText(n, ScaleByName(f.name), true), c.shown);
        EXPECT_EQ(jx3model::FieldText(f, rec.data()), c.shown);
        EXPECT_DOUBLE_EQ(jx3model::ReadingOf(f, rec.data()).Value(),
                         static_cast<double>(n) / 100.0);
    }
}

TEST(Annex, StoredTextReadsBackAndOtherTextIsRefused) {
    jx3model::Annex a;
    a.absent = 0x3F00000000ull | 1u;
    a.too_large = 1u;
    a.q1_status = "11000001";
    a.q6_extra = "00000000 00000000 11;%x";
    const std::optional<jx3model::Annex> back = jx3model::ParseAnnex(jx3model::AnnexText(a));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, a);
    // The RT text, with the bytes the stored form must escape; an empty
    // field keeps its place.
    a.rt_text = {"JX3;50M", "", "%", "-5", "\x01;rt=x"};
    const std::optional<jx3model::Annex> with_rt = jx3model::ParseAnnex(jx3model::AnnexText(a));
    ASSERT_TRUE(with_rt);
    EXPECT_EQ(*with_rt, a);
    // An annex stored before the RT text was kept reads as none kept.
    const std::optional<jx3model::Annex> old =
        jx3model::ParseAnnex("absent=0;large=0;q1=00000001;q6x=00000000 00000000 11");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->rt_text.empty());
    EXPECT_EQ(old->q6_extra, "00000000 00000000 11");
    EXPECT_EQ(jx3model::ParseAnnex(jx3model::AnnexText(jx3model::Annex{})), jx3model::Annex{});
    for (const char* bad :
         {"", "absent=", "absent=1;large=0;q1=;q6x=;rt=%G",
          "absent=1;large=0;q1=", "absent=zz;large=0;q1=;q6x=", "absent=1;large=0;q1=%4;q6x=",
          "large=0;absent=1;q1=;q6x=", "absent=12345678901234567;large=0;q1=;q6x="})
        EXPECT_FALSE(jx3model::ParseAnnex(bad)) << bad;
}

std::string Body(const std::string& answer) {
    return answer.substr(0, answer.size() - 1);  // without the carriage return
}

// One round as the driver stores it and as the host's annex marks it.
struct Round {
    Bytes record;
    jx3model::Annex annex;
    std::vector<jx3model::TooLarge> large;
};

Round RunRound(const std::string& rt, const std::string& q1, const std::string& q6) {
    Rig<> rig;
    rig.RunRound(rt, q1, q6);
    Round out;
    out.record = RecordOf(rig.dev);
    out.annex = jx3model::AnnexOf(Body(rt), Body(q1), Body(q6), &out.large);
    return out;
}

const std::string kRealQ1 = "(225.8 225.8 226.3 014 49.9 2.25 26.5 00000001\r";

// The record cuts RT's texts to its field sizes and wraps its numbers to 16
// bits; the annex keeps every field as the UPS sent it (the last one's
// final byte too, which the plug-in leaves out).
TEST(Annex, KeepsTheRtFieldsAsSent) {
    const std::string rt = "(JX3-50M-LONG V1.2 50KVA 3P -5 0001 50 220.5 65536 16\r";
    const Round round = RunRound(rt, kRealQ1, jx3test::kQ6Answer);
    const std::vector<std::string> want = {"JX3-50M-LONG", "V1.2", "50KVA", "3P",    "-5",
                                           "0001",         "50",   "220.5", "65536", "16"};
    EXPECT_EQ(round.annex.rt_text, want);
    const jx3driver::FieldRow& f4 = *jx3driver::FieldByName("rt_field4");
    EXPECT_EQ(jx3model::FieldText(f4, round.record.data()), "65531");  // what the record says
    const Round noise = RunRound("\x02" + jx3test::kRtAnswer, kRealQ1, jx3test::kQ6Answer);
    ASSERT_EQ(noise.annex.rt_text.size(), 10u);
    EXPECT_EQ(noise.annex.rt_text.front(), "JX3-50M");  // line noise before "(" is no field
    EXPECT_EQ(noise.annex.rt_text.back(), "16");
}
const std::string kRealQ6 =
    "(225.4 ---.- ---.- 49.9 226.3 ---.- ---.- 49.9 013 --- --- 027.1 ---.- 26.5 02293 100 82 "
    "00000000 00000000 11\r";

std::string Q6With(std::map<std::size_t, std::string> texts) {
    std::vector<std::string> f;
    const std::string body = kRealQ6.substr(1, kRealQ6.size() - 2);
    std::size_t from = 0;
    for (std::size_t sp; (sp = body.find(' ', from)) != std::string::npos; from = sp + 1)
        f.push_back(body.substr(from, sp - from));
    f.push_back(body.substr(from));
    for (const auto& [index, text] : texts) f.at(index) = text;
    std::string out = "(";
    for (std::size_t i = 0; i < f.size(); ++i) out += (i ? " " : "") + f[i];
    return out + "\r";
}
std::string Q6With(std::size_t index, const std::string& text) {
    return Q6With(std::map<std::size_t, std::string>{{index, text}});
}

std::string Q1With(const std::string& input, const std::string& bits) {
    return "(" + input + " 225.8 226.3 014 49.9 2.25 26.5 " + bits + "\r";
}

struct AnswerCase {
    const char* name;
    std::string q1, q6;
    const char* status;
    std::map<std::string, std::string> readings;  // "" : absent
    int input_phases, output_phases;
    std::set<std::string> too_large;
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
    *os << c.name;
}

const std::map<std::string, std::string> kRealPhaseOne = {
    {"input.L1-N.voltage", "225.4"},   {"input.L2-N.voltage", ""},
    {"input.L3-N.voltage", ""},        {"output.L1-N.voltage", "226.3"},
    {"output.L2-N.voltage", ""},       {"output.L3-N.voltage", ""},
    {"output.L1.power.percent", "13"}, {"output.L2.power.percent", ""},
    {"output.L3.power.percent", ""},   {"battery.voltage", "27.1"},
    {"battery.voltage.negative", ""},  {"battery.runtime", "2293"},
    {"battery.charge", "100"},         {"ups.temperature", "26.5"},
    {"input.voltage", "225.8"},        {"ups.load", "14"},
};

class Answers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answers, GiveTheReadingsAndStatusTheUpsMeant) {
    const AnswerCase& c = GetParam();
    const Round round = RunRound(jx3test::kRtAnswer, c.q1, c.q6);
    const jx3model::Snapshot snap =
        jx3model::Decode(round.record.data(), &round.annex, jx3model::LowLevels{});
    EXPECT_EQ(snap.status, c.status);
    for (const auto& [name, text] : c.readings) {
        SCOPED_TRACE(name);
        const jx3model::ReadingValue* v = snap.Present(name);
        if (text.empty()) {
            EXPECT_EQ(v, nullptr) << "shown as " << (v ? v->text : "");
        } else {
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->text, text);
        }
    }
    EXPECT_EQ(snap.input_phases, c.input_phases);
    EXPECT_EQ(snap.output_phases, c.output_phases);
    std::set<std::string> large;
    for (const jx3model::TooLarge& t : round.large)
        large.insert(jx3model::ReadingByMember(jx3driver::kFields[t.field].name)->name +
                     ("=" + t.text));
    EXPECT_EQ(large, c.too_large);
    EXPECT_EQ(round.annex.q6_extra, "00000000 00000000 11");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Answers,
    ::testing::Values(
        AnswerCase{"RealUnitWithOnePhaseWired", kRealQ1, kRealQ6, "OL", kRealPhaseOne, 1, 1, {}},
        AnswerCase{"NegativeTemperature",
                   kRealQ1,
                   Q6With(13, "-05.0"),
                   "OL",
                   {{"ups.temperature", "-5.0"}},
                   1,
                   1,
                   {}},
        AnswerCase{"NegativeBatteryString",
                   kRealQ1,
                   Q6With(12, "-217.6"),
                   "OL",
                   {{"battery.voltage.negative", "-217.6"}},
                   1,
                   1,
                   {}},
        AnswerCase{"ChargeAndRuntimeNotGivenOnBattery",
                   Q1With("225.8", "10000000"),
                   Q6With({{14, "---"}, {15, "---"}}),
                   "OB",
                   {{"battery.runtime", ""}, {"battery.charge", ""}},
                   1,
                   1,
                   {}},
        AnswerCase{"LowBatteryBitWithFullCharge",
                   Q1With("225.8", "11000001"),
                   kRealQ6,
                   "OB LB",
                   {{"battery.charge", "100"}},
                   1,
                   1,
                   {}},
        AnswerCase{"LowChargeOnBattery",
                   Q1With("225.8", "10000001"),
                   Q6With(15, "020"),
                   "OB LB",
                   {{"battery.charge", "20"}},
                   1,
                   1,
                   {}},
        AnswerCase{"InputVoltageTooLarge",
                   Q1With("6600.0", "00000001"),
                   kRealQ6,
                   "OL",
                   {{"input.voltage", ""}},
                   1,
                   1,
                   {"input.voltage=6600.0"}},
        AnswerCase{"RuntimeTooLarge",
                   kRealQ1,
                   Q6With(14, "70000"),
                   "OL",
                   {{"battery.runtime", ""}},
                   1,
                   1,
                   {"battery.runtime=70000"}},
        AnswerCase{"LargestThatFit",
                   Q1With("3276.7", "00000001"),
                   Q6With(14, "65535"),
                   "OL",
                   {{"input.voltage", "3276.7"}, {"battery.runtime", "65535"}},
                   1,
                   1,
                   {}},
        AnswerCase{"NegativeInAFieldThatIsNever",
                   kRealQ1,
                   Q6With(8, "-5"),
                   "OL",
                   {{"output.L1.power.percent", ""}},
                   1,
                   1,
                   {"output.L1.power.percent=-5"}},
        AnswerCase{"BypassSelfTestFailure",
                   Q1With("225.8", "00110100"),
                   kRealQ6,
                   "OL BYPASS CAL ALARM",
                   {},
                   1,
                   1,
                   {}}),
    [](const ::testing::TestParamInfo<AnswerCase>& p) { return p.param.name; });

// The charge and the runtime both "---" on battery: neither is 0, and no LB.
TEST(Answers, ChargeNotGivenRaisesNoLowBattery) {
    const Round round = RunRound(jx3test::kRtAnswer, Q1With("225.8", "10000000"),
                                 Q6With({{14, "---"}, {15, "---"}}));
    const jx3model::Snapshot snap =
        jx3model::Decode(round.record.data(), &round.annex, jx3model::LowLevels{});
    EXPECT_EQ(snap.status, "OB");
    EXPECT_EQ(snap.Present("battery.charge"), nullptr);
    EXPECT_EQ(snap.Present("battery.runtime"), nullptr);
    // The record holds 0 for both, which alone would have read as OB LB.
    EXPECT_EQ(jx3model::Decode(round.record.data(), nullptr, jx3model::LowLevels{}).status,
              "OB LB");
    EXPECT_EQ(snap.beeper, "disabled");
    EXPECT_EQ(round.annex.q1_status, "10000000");
}

// battery.runtime.low: on battery, a runtime the UPS gave at or below the
// level is LB, as the clients expect of it; on line, above the level, not
// given, or with the level 0, it is not. Rounds of the real unit's answers
// with the runtime and status bits of each case.
TEST(Answers, RuntimeAtOrBelowItsLevelOnBatteryIsLowBattery) {
    struct Case {
        const char* bits;
        const char* runtime;  // Q6 field 14 as sent
        int level;
        const char* status;
    } cases[] = {
        {"10000000", "02293", 180, "OB"},     // the real unit's runtime
        {"10000000", "00181", 180, "OB"},     // just above
        {"10000000", "00180", 180, "OB LB"},  // at the level counts
        {"10000000", "00030", 180, "OB LB"},
        {"10000000", "00000", 180, "OB LB"},
        {"00000000", "00030", 180, "OL"},  // on line: charging, not low
        {"10000000", "---", 180, "OB"},    // not given: no LB from a 0 the record holds
        {"10000000", "00030", 0, "OB"},    // level 0: the runtime raises nothing
        {"10000000", "00600", 900, "OB LB"},
        {"01000000", "02293", 180, "OL LB"},  // the UPS's own word stays its own
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + " runtime " + c.runtime + " level " +
                     std::to_string(c.level));
        const Round round = RunRound(jx3test::kRtAnswer, Q1With("225.8", c.bits),
                                     Q6With({{14, c.runtime}, {15, "100"}}));
        const jx3model::Snapshot snap =
            jx3model::Decode(round.record.data(), &round.annex, jx3model::LowLevels{20, c.level});
        EXPECT_EQ(snap.status, c.status);
    }
    // The default level is battery.runtime.low's.
    const Round low = RunRound(jx3test::kRtAnswer, Q1With("225.8", "10000000"),
                               Q6With({{14, "00180"}, {15, "100"}}));
    EXPECT_EQ(jx3model::Decode(low.record.data(), &low.annex, jx3model::LowLevels{}).status,
              "OB LB");
    EXPECT_EQ(jx3model::LowLevels{}.runtime, 180);
}

TEST(Status, FromTheBitsOrTheRecordAlone) {
    const struct {
        const char* bits;  // "" no annex
        int charge;
        const char* status;
        const char* alarm;
        const char* beeper;
    } cases[] = {
        {"", 100, "OL", "", ""},  // a record of an older host: the first bit only
        {"00000001", 100, "OL", "", "enabled"},
        {"00000000", 100, "OL", "", "disabled"},
        {"10000000", 21, "OB", "", "disabled"},
        {"10000000", 20, "OB LB", "", "disabled"},
        {"00000000", 5, "OL", "", "disabled"},  // a low charge on line is not low battery
        {"01000000", 100, "OL LB", "", "disabled"},
        {"00100000", 100, "OL BYPASS", "", "disabled"},
        {"00010000", 100, "OL ALARM", "UPS failed", "disabled"},
        {"00001000", 100, "OL", "", "disabled"},  // standby type: no flag
        {"00000100", 100, "OL CAL", "", "disabled"},
        {"00000010", 100, "OL", "", "disabled"},  // shutdown active: FSD is not ours
        {"0000000", 100, "OL", "", ""},           // too short: the record's first bit
        {"0x000000", 100, "OL", "", ""},          // not bits: likewise
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bits);
        unsigned char rec[sizeof(JX3_50M_Data_t)] = {};
        rec[offsetof(JX3_50M_Data_t, q1_field7_char0)] = '0';
        rec[offsetof(JX3_50M_Data_t, q6_field15)] = static_cast<unsigned char>(c.charge);
        jx3model::Annex annex;
        annex.q1_status = c.bits;
        const jx3model::Snapshot snap =
            jx3model::Decode(rec, *c.bits ? &annex : nullptr, jx3model::LowLevels{20, 0});
        EXPECT_EQ(snap.status, c.status);
        EXPECT_EQ(snap.alarm, c.alarm);
        EXPECT_EQ(snap.beeper, c.beeper);
        EXPECT_EQ(snap.status.find("FSD"), std::string::npos);
    }
}

}  // namespace
