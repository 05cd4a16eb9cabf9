// Which answers the driver takes: only one in the form of an answer to the
// command just sent. Every other answer is refused whole and ends the round,
// so line noise never reaches the record as a reading.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "driver/tests/driver_fixture.h"

namespace jx3test {
namespace {

constexpr int32_t kRT = JX3_50M::STEP_RT;
constexpr int32_t kQ1 = JX3_50M::STEP_Q1;
constexpr int32_t kQ6 = JX3_50M::STEP_Q6;

// The fields of a fixture answer "(" text CR, or "(" text ")" CR.
std::vector<std::string> FieldsOf(const std::string& answer) {
    const bool paren = answer[answer.size() - 2] == ')';
    const std::string text = answer.substr(1, answer.size() - (paren ? 3 : 2));
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t sp; (sp = text.find(' ', from)) != std::string::npos; from = sp + 1)
        fields.push_back(text.substr(from, sp - from));
    fields.push_back(text.substr(from));
    return fields;
}

// Framed as a real unit frames it; a last field the case is about gets a
// ")" after it, so the byte the driver drops is not the field's own.
std::string Join(const std::vector<std::string>& fields, bool paren = false) {
    std::string out = "(";
    for (std::size_t i = 0; i < fields.size(); ++i) out += (i ? " " : "") + fields[i];
    return out + (paren ? ")\r" : "\r");
}

std::string With(const std::string& answer, std::size_t index, const std::string& text) {
    std::vector<std::string> f = FieldsOf(answer);
    f.at(index) = text;
    return Join(f, index + 1 == f.size());
}
std::string Rt(std::size_t i, const std::string& t) {
    return With(kRtAnswer, i, t);
}
std::string Q1(std::size_t i, const std::string& t) {
    return With(kQ1Answer, i, t);
}
std::string Q6(std::size_t i, const std::string& t) {
    return With(kQ6Answer, i, t);
}

// The answer cut to, or filled up with fields "9" to, n fields.
std::string WithCount(const std::string& answer, std::size_t n) {
    std::vector<std::string> f = FieldsOf(answer);
    f.resize(n, "9");
    return Join(f, true);
}

std::string WithoutCr(const std::string& answer) {
    return answer.substr(0, answer.size() - 1);
}

Bytes U16(uint16_t v) {
    return {static_cast<unsigned char>(v & 0xFFu), static_cast<unsigned char>(v >> 8)};
}
Bytes Chars(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct FormCase {
    const char* name;
    int32_t step;        // the answer the driver waits for
    std::string answer;  // as the line delivered it, up to and with its CR
    bool taken;
    const char* member;  // taken: a record member the answer stores ...
    Bytes stored;        // ... and its bytes afterwards
};

void PrintTo(const FormCase& c, std::ostream* os) {
    *os << c.name;
}

const jx3driver::FieldRow& RowOf(const char* member) {
    if (const jx3driver::FieldRow* r = jx3driver::FieldByName(member)) return *r;
    ADD_FAILURE() << "no row " << member;
    return jx3driver::kFields[0];
}

class AnswerForm : public ::testing::TestWithParam<FormCase> {};

TEST_P(AnswerForm, IsTakenOnlyInTheFormOfAnAnswerToTheCommandJustSent) {
    const FormCase& c = GetParam();
    Rig<> rig;
    // Every field holds another reading first, so a store shows.
    rig.RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
    rig.dev.cur_cmd_ = c.step;
    const Bytes before = RecordOf(rig.dev);
    rig.host.Clear();
    StdoutCapture out;
    const bool going_on = Feed(rig.dev, c.answer);
    const std::string printed = out.Take();
    const Bytes after = RecordOf(rig.dev);
    EXPECT_EQ(rig.dev.recv_len_, 0);

    if (!c.taken) {
        EXPECT_FALSE(going_on);
        EXPECT_EQ(rig.host.Kinds(), std::vector<CallKind>{CallKind::Reset});
        EXPECT_EQ(rig.dev.cur_cmd_, kNoStep);
        EXPECT_EQ(after, before) << "nothing of a refused answer is stored";
        EXPECT_EQ(printed, "");
        return;
    }
    const jx3driver::FieldRow& row = RowOf(c.member);
    const Bytes got(after.begin() + row.offset, after.begin() + row.offset + row.width);
    EXPECT_EQ(got, c.stored) << c.member;
    ASSERT_NE(Slice(before, row.offset, row.offset + row.width), c.stored)
        << "the case must store a value the record did not hold";
    switch (c.step) {
        case kRT:
            EXPECT_TRUE(going_on);
            EXPECT_EQ(rig.host.Sent(), "Q1\r");
            EXPECT_EQ(rig.dev.cur_cmd_, kQ1);
            break;
        case kQ1:
            EXPECT_TRUE(going_on);
            EXPECT_EQ(rig.host.Sent(), "Q6\r");
            EXPECT_EQ(rig.dev.cur_cmd_, kQ6);
            break;
        default:
            EXPECT_FALSE(going_on);
            ASSERT_EQ(rig.Count(CallKind::SendSP), 1u);
            EXPECT_EQ(rig.host.Of(CallKind::SendSP)[0].bytes, after);
            EXPECT_EQ(rig.dev.cur_cmd_, kNoStep);
            break;
    }
}

const FormCase kFormCases[] = {
    // The UPS's "not available" placeholder: dashes, at most one dot; stored as 0.
    {"PlaceholderInX10", kQ1, Q1(0, "---.-"), true, "q1_field0_x10", U16(0)},
    {"PlaceholderInInt", kRT, Rt(4, "---"), true, "rt_field4", U16(0)},
    {"PlaceholderInX100", kRT, Rt(5, "-.--"), true, "rt_field5_x100", U16(0)},
    {"PlaceholderInIntX10", kQ1, Q1(3, "--.-"), true, "q1_field3_x10", U16(0)},
    {"PlaceholderOneDash", kQ6, Q6(8, "-"), true, "q6_field8", U16(0)},
    {"PlaceholderTwoDots", kQ6, Q6(0, "--.-.-"), false, nullptr, {}},
    {"DotAlone", kQ6, Q6(0, "."), false, nullptr, {}},
    {"DashesThenDigit", kQ1, Q1(0, "--5"), false, nullptr, {}},
    // Signs.
    {"NegativeInt", kRT, Rt(4, "-5"), true, "rt_field4", U16(0xFFFB)},
    {"PlusInt", kRT, Rt(6, "+7"), true, "rt_field6", U16(7)},
    {"NegativeFraction", kQ6, Q6(11, "-12.5"), true, "q6_field11_x10", U16(0xFF83)},
    {"SignAlone", kRT, Rt(8, "+"), false, nullptr, {}},
    {"TwoSigns", kRT, Rt(4, "+-5"), false, nullptr, {}},
    {"SignAfterDigits", kQ6, Q6(9, "41-"), false, nullptr, {}},
    // Digits and fractions.
    {"Fraction", kQ1, Q1(0, "198.7"), true, "q1_field0_x10", U16(1987)},
    {"LeadingZeros", kQ6, Q6(8, "007"), true, "q6_field8", U16(7)},
    {"FractionInIntX10", kQ1, Q1(3, "12.7"), true, "q1_field3_x10", U16(120)},
    {"FractionInX100", kRT, Rt(5, "0.29"), true, "rt_field5_x100", U16(28)},
    {"NoDigitBeforeDot", kQ1, Q1(0, ".5"), false, nullptr, {}},
    {"NoDigitAfterDot", kQ1, Q1(0, "5."), false, nullptr, {}},
    {"TwoDots", kQ6, Q6(1, "1.2.3"), false, nullptr, {}},
    {"Exponent", kQ6, Q6(2, "1e3"), false, nullptr, {}},
    {"Hex", kRT, Rt(9, "0x1F"), false, nullptr, {}},
    {"NotANumber", kQ6, Q6(3, "nan"), false, nullptr, {}},
    {"Infinity", kQ6, Q6(4, "inf"), false, nullptr, {}},
    {"EmptyNumberField", kRT, Rt(9, ""), false, nullptr, {}},
    {"PrintableWrongByteInNumber", kQ1, Q1(0, "22#.7"), false, nullptr, {}},
    {"UnitAfterNumber", kQ6, Q6(0, "220.1V"), false, nullptr, {}},
    {"LettersInNumberField", kQ6, Q6(14, "abc"), false, nullptr, {}},
    // Text and character fields take any printable byte; no field takes another.
    {"PrintableText", kRT, Rt(0, "A~#!/"), true, "rt_field0_text", Chars("A~#!/")},
    {"PrintableChar", kQ6, Q6(16, "#?"), true, "q6_field16_char0", Chars("#")},
    {"TabInText", kRT, Rt(0, "JX3\t50M"), false, nullptr, {}},
    {"NulInText", kRT, Rt(1, std::string("V1\0.2", 5)), false, nullptr, {}},
    {"LineFeedInText", kRT, Rt(3, "3\nP"), false, nullptr, {}},
    {"DelInChar", kQ1, Q1(7, "1\x7F"), false, nullptr, {}},
    {"HighByteInText", kRT, Rt(2, "50\xB0KVA"), false, nullptr, {}},
    {"ControlByteInUnusedField", kRT, Rt(9, "16 x\x01"), false, nullptr, {}},
    // The byte before the CR is dropped whatever it is: real units end with
    // the last field's own character, some firmware with ")".
    {"CloseParenInsideText", kRT, Rt(0, "A)B"), true, "rt_field0_text",
     Chars(std::string("A)B\0\0", 5))},
    {"RealFramingDropsLastFieldsLastByte", kRT, kRtAnswer, true, "rt_field9", U16(1)},
    {"CloseParenDropped", kRT, WithoutCr(kRtAnswer) + ")\r", true, "rt_field9", U16(16)},
    {"OtherLastByteDropped", kRT, WithoutCr(kRtAnswer) + "]\r", true, "rt_field9", U16(16)},
    {"LastByteDroppedBeforeTheForm", kQ1, WithoutCr(kQ1Answer) + "#\r", true, "q1_field0_x10",
     U16(2213)},
    // Field counts: Q1 8 to 16 (17 or more is Q6's), RT at least 10, Q6 at least 17.
    {"Q1SevenFields", kQ1, WithCount(kQ1Answer, 7), false, nullptr, {}},
    {"Q1EightFields", kQ1, WithCount(kQ1Answer, 8), true, "q1_field7_char0", Chars("1")},
    {"Q1NineFields", kQ1, WithCount(kQ1Answer, 9), true, "q1_field0_x10", U16(2213)},
    {"Q1SixteenFields", kQ1, WithCount(kQ1Answer, 16), true, "q1_field0_x10", U16(2213)},
    {"Q1SeventeenFields", kQ1, WithCount(kQ1Answer, 17), false, nullptr, {}},
    {"RtNineFields", kRT, WithCount(kRtAnswer, 9), false, nullptr, {}},
    {"RtTenFields", kRT, WithCount(kRtAnswer, 10), true, "rt_field9", U16(16)},
    {"RtElevenFields", kRT, Rt(9, "16 X"), true, "rt_field9", U16(16)},
    {"Q6SixteenFields", kQ6, WithCount(kQ6Answer, 16), false, nullptr, {}},
    {"Q6SeventeenFields", kQ6, WithCount(kQ6Answer, 17), true, "q6_field16_char1", Chars("N")},
    {"Q6EighteenFields", kQ6, Q6(16, "ONL ---"), true, "q6_field16_char0", Chars("O")},
    // RT's identity fields (0 to 3) are not all numbers; placeholders count as numbers.
    {"RtOneIdentityTextIsEnough", kRT, "(1 2.0 50KVA 3 380 2.30 50 220.5 192 16\r", true,
     "rt_field0_text", Chars(std::string("1\0\0\0\0", 5))},
    {"RtIdentityAllNumbers", kRT, "(1 2 3 4 380 2.30 50 220.5 192 16\r", false, nullptr, {}},
    {"RtIdentityNumbersAndPlaceholders",
     kRT,
     "(--- -.- 3 --- 380 2.30 50 220.5 192 16\r",
     false,
     nullptr,
     {}},
    // Each of the six swaps of one answer for another is refused, also when
    // the late answer has a field count the step would take.
    {"RtAnswerInQ1Step", kQ1, kRtAnswer, false, nullptr, {}},
    {"Q6AnswerInQ1Step", kQ1, kQ6Answer, false, nullptr, {}},
    {"Q1AnswerInRtStep", kRT, kQ1Answer, false, nullptr, {}},
    {"Q6AnswerInRtStep", kRT, kQ6Answer, false, nullptr, {}},
    {"Q1AnswerInQ6Step", kQ6, kQ1Answer, false, nullptr, {}},
    {"RtAnswerInQ6Step", kQ6, kRtAnswer, false, nullptr, {}},
    {"LongRtAnswerInQ1Step", kQ1, WithCount(kRtAnswer, 12), false, nullptr, {}},
    {"LongQ1AnswerInRtStep", kRT, WithCount(kQ1Answer, 12), false, nullptr, {}},
    {"LongRtAnswerInQ6Step", kQ6, WithCount(kRtAnswer, 20), false, nullptr, {}},
    {"RealQ6AnswerInRtStep",
     kRT,
     "(225.4 ---.- ---.- 49.9 226.3 ---.- ---.- 49.9 013 --- --- 027.1 ---.- 26.5 02293 100 82 "
     "00000000 00000000 11\r",
     false,
     nullptr,
     {}},
    // An answer begins at the last "(" collected.
    {"NoiseBeforeParen", kRT, "\x13\xFF~" + kRtAnswer, true, "rt_field0_text", Chars("JX3-5")},
    {"LateLineFeedBeforeParen", kQ1, "\n" + kQ1Answer, true, "q1_field0_x10", U16(2213)},
    {"ParenMissing", kRT, kRtAnswer.substr(1), false, nullptr, {}},
    {"TailOfAnotherAnswerBeforeParen", kQ6, "(221.3 140.0 220.0" + kQ6Answer, true, "q6_field0_x10",
     U16(2201)},
    {"TwoAnswersWithoutCr", kQ1, WithoutCr(kQ1Answer2) + kQ1Answer, true, "q1_field0_x10",
     U16(2213)},
    {"ParenInsideAnswer", kQ6, Q6(2, "(221.0"), false, nullptr, {}},
    {"ParenAsLastByte", kRT, WithoutCr(kRtAnswer) + "(\r", false, nullptr, {}},
    {"ParenAndLastByteOnly", kRT, "()\r", false, nullptr, {}},
    {"NoiseWithoutParen", kQ6, "\xFF~\x13\r", false, nullptr, {}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AnswerForm, ::testing::ValuesIn(kFormCases),
                         [](const ::testing::TestParamInfo<FormCase>& p) { return p.param.name; });

// Answers captured from real units of this family, byte for byte: no ")"
// before the carriage return, zero-padded and unpadded whole numbers, "---.-"
// and "---" for readings the unit does not have, Q6 with 20 fields.
struct RealAnswer {
    const char* q1;
    const char* q6;
    std::vector<std::pair<const char*, Bytes>> stored;
};

TEST(RealAnswers, EveryCaptureIsTakenAndStored) {
    const char* const q6_one_phase =
        "(225.4 ---.- ---.- 49.9 226.3 ---.- ---.- 49.9 013 --- --- 027.1 ---.- 26.5 02293 100 82 "
        "00000000 00000000 11\r";
    const RealAnswer cases[] = {
        {"(225.8 225.8 226.3 014 49.9 2.25 26.5 00000001\r",
         q6_one_phase,
         {{"q1_field0_x10", U16(2258)},
          {"q1_field3_x10", U16(140)},
          {"q1_field5_x100", U16(225)},
          {"q1_field6_x10", U16(265)},
          {"q1_field7_char0", Chars("0")},
          {"q6_field0_x10", U16(2254)},
          {"q6_field1_x10", U16(0)},
          {"q6_field9", U16(0)},
          {"q6_field11_x10", U16(271)},
          {"q6_field14", U16(2293)},
          {"q6_field15", U16(100)},
          {"q6_field16_char0", Chars("8")},
          {"q6_field16_char1", Chars("2")}}},
        {"(208.4 140.0 208.4 034 59.9 2.05 35.0 00110000\r",
         q6_one_phase,
         {{"q1_field1_x10", U16(1400)},
          {"q1_field3_x10", U16(340)},
          {"q1_field4_x10", U16(599)},
          {"q1_field5_x100", U16(204)},
          {"q1_field7_char0", Chars("0")}}},
    };
    for (const RealAnswer& c : cases) {
        SCOPED_TRACE(c.q1);
        Rig<> rig;
        rig.RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
        rig.host.Clear();
        StdoutCapture out;
        const bool rt_taken = rig.dev.RefreshStatus() && Feed(rig.dev, kRtAnswer);
        const bool q1_taken = Feed(rig.dev, c.q1);
        const bool q6_going_on = Feed(rig.dev, c.q6);
        out.Take();
        EXPECT_TRUE(rt_taken && q1_taken);
        EXPECT_FALSE(q6_going_on);
        EXPECT_EQ(rig.host.Sent(), "RT\rQ1\rQ6\r");
        ASSERT_EQ(rig.Count(CallKind::SendSP), 1u) << "an answer was refused";
        const Bytes record = RecordOf(rig.dev);
        for (const auto& [member, bytes] : c.stored) {
            const jx3driver::FieldRow& row = RowOf(member);
            EXPECT_EQ(Slice(record, row.offset, row.offset + row.width), bytes) << member;
        }
    }
}

// The faults a serial line makes of a round that the driver can tell from
// the bytes alone. (A stray CR in the last used field leaves an answer of
// the right form: the host tells it by the bytes that follow within the
// quiet window.) Whatever they do, a published
// record holds exactly one round's three answers as the UPS sent them, and
// the round after the fault publishes again.
struct LineFault {
    const char* name;
    std::vector<std::string> chunks;  // fed after RefreshStatus, one read each
    bool publishes;
};

TEST(LineFaults, APublishedRecordHoldsOneRoundsAnswers) {
    Rig<> clean;
    clean.RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
    const Bytes reference = RecordOf(clean.dev);

    const std::string& rt = kRtAnswer2;
    const std::string& q1 = kQ1Answer2;
    const std::string& q6 = kQ6Answer2;
    const std::size_t q1_cut = q1.find(' ', 10);
    const std::size_t q6_cut = q6.find(' ', 30);
    const LineFault faults[] = {
        {"clean", {rt, q1, q6}, true},
        {"CR LF terminators", {rt + "\n", "\n" + q1 + "\n", "\n" + q6 + "\n"}, true},
        {"noise in front of every answer", {"\x05" + rt, "~\xFF" + q1, "\x13" + q6}, true},
        {"answer in two reads", {rt.substr(0, 9), rt.substr(9), q1, q6}, true},
        {"stray CR inside Q1", {rt, q1.substr(0, q1_cut) + "\r", q1.substr(q1_cut), q6}, false},
        {"stray CR inside Q6", {rt, q1, q6.substr(0, q6_cut) + "\r", q6.substr(q6_cut)}, false},
        {"RT echoed", {rt, rt, q1, q6}, false},
        {"Q1 echoed", {rt, q1, q1, q6}, false},
        {"tail of an earlier Q6 before RT", {q6.substr(q6_cut), rt, q1, q6}, false},
        {"flood without CR, then the answers",
         {std::string(3000, '7'), std::string(2000, '7'), rt, q1, q6},
         false},
        {"wrong byte in a Q6 number", {rt, q1, With(q6, 4, "23#.0")}, false},
        {"Q1 cut short", {rt, WithCount(q1, 6), q6}, false},
    };
    for (const LineFault& f : faults) {
        SCOPED_TRACE(f.name);
        Rig<> rig;
        rig.RunRound();  // an earlier round's readings in every field
        StdoutCapture out;
        ASSERT_TRUE(rig.dev.RefreshStatus());
        for (const std::string& chunk : f.chunks) Feed(rig.dev, chunk);
        // An answer echoed after the round must not publish it twice.
        Feed(rig.dev, q6);
        out.Take();
        const auto published = rig.host.Of(CallKind::SendSP);
        ASSERT_EQ(published.size(), f.publishes ? 2u : 1u);
        if (f.publishes) {
            EXPECT_EQ(Slice(published[1].bytes, 0, 116), Slice(reference, 0, 116));
        }

        rig.RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
        EXPECT_EQ(Slice(RecordOf(rig.dev), 0, 116), Slice(reference, 0, 116));
    }
}

}  // namespace
}  // namespace jx3test
