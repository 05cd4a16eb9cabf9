// The poll round of JX3_50M: commands, answer collection, splitting, the
// step machine and the refusal of short answers. The form an answer must
// have to be taken is tabled in answer_form_test.cpp.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "driver/tests/driver_fixture.h"

namespace jx3test {
namespace {

std::string SentBy(const std::vector<Call>& calls) {
    std::string out;
    for (const Call& c : calls)
        if (c.kind == CallKind::SendData) out.append(c.bytes.begin(), c.bytes.end());
    return out;
}

// ---------------------------------------------------------------------------
// Commands and steps

TEST_F(DriverTest, EachStepSendsTheNextCommandOnly) {
    const Bytes before = RecordOf(dev);
    ASSERT_TRUE(dev.RefreshStatus());
    // The base RefreshStatus runs first, then the three command bytes.
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[0].kind, CallKind::RefreshStatus);
    EXPECT_EQ(host.calls[1].kind, CallKind::SendData);
    EXPECT_EQ(host.calls[1].bytes, ToBytes("RT\r"));
    EXPECT_EQ(host.calls[1].length, 3u);
    EXPECT_EQ(dev.cur_cmd_, 10);
    EXPECT_EQ(RecordOf(dev), before) << "RefreshStatus does not touch the record";

    struct Step {
        const std::string* answer;
        const char* sent;
        bool result;
        int32_t step_after;
    };
    const Step steps[] = {
        {&kRtAnswer, "Q1\r", true, 11},
        {&kQ1Answer, "Q6\r", true, 12},
        {&kQ6Answer, "", false, kNoStep},  // the round is over
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(*s.answer);
        host.Clear();
        EXPECT_EQ(Feed(dev, *s.answer), s.result);
        EXPECT_EQ(SentBy(host.calls), s.sent);
        for (const Call& c : host.Of(CallKind::SendData)) EXPECT_EQ(c.length, 3u);
        EXPECT_EQ(dev.cur_cmd_, s.step_after);
        EXPECT_EQ(dev.recv_len_, 0);
    }
}

TEST_F(DriverTest, RefreshStatusRestartsTheRoundFromAnyStep) {
    for (int32_t step : {0, 10, 11, 12, 77}) {
        SCOPED_TRACE(step);
        dev.cur_cmd_ = step;
        host.Clear();
        EXPECT_TRUE(dev.RefreshStatus());
        EXPECT_EQ(dev.cur_cmd_, 10);
        EXPECT_EQ(host.Sent(), "RT\r");
    }
}

// ---------------------------------------------------------------------------
// A full round, checked against bytes written out by hand.

Bytes ExpectedRecordOfTheRealisticRound() {
    Bytes r(123, 0);
    auto put = [&r](std::size_t at, std::initializer_list<unsigned char> bytes) {
        for (unsigned char b : bytes) r[at++] = b;
    };
    put(0, {0x78, 0x56, 0x34, 0x12});   // data id 0x12345678, set by the test
    put(4, {'J', 'X', '3', '-', '5'});  // RT 0 "JX3-50M", cut to 5
    put(10, {'V', '1', '.', '2', 0});   // RT 1 "V1.2", padded
    put(47, {'5', '0', 'K', 'V'});      // RT 2 "50KVA", cut to 4
    put(51, {'3', 'P', 0});             // RT 3 "3P", padded
    put(55, {0x7C, 0x01});              // RT 4 "380"
    put(57, {0xE5, 0x00});              // RT 5 "2.30" x100: 229.99.. -> 229
    put(59, {0x32, 0x00});              // RT 6 "50"
    put(61, {0x9D, 0x08});              // RT 7 "220.5" x10 = 2205
    put(63, {0xC0, 0x00});              // RT 8 "192"
    put(65, {0x01, 0x00});              // RT 9 "16", its last byte dropped: "1"
    put(67, {0xA5, 0x08});              // Q1 0 "221.3" = 2213
    put(69, {0x78, 0x05});              // Q1 1 "140.0" = 1400
    put(71, {0x98, 0x08});              // Q1 2 "220.0" = 2200
    put(73, {0x54, 0x01});              // Q1 3 "34.7" int x10 = 340
    put(75, {0xF4, 0x01});              // Q1 4 "50.0" = 500
    put(77, {0xCC, 0x00});              // Q1 5 "2.05" x100: 204.99.. -> 204
    put(79, {0x5E, 0x01});              // Q1 6 "35.0" = 350
    put(81, {'1'});                     // Q1 7 "10001000", char 0
    put(82, {0x99, 0x08});              // Q6 0 "220.1" = 2201
    put(84, {0x96, 0x08});              // Q6 1 "219.8" = 2198
    put(86, {0xA2, 0x08});              // Q6 2 "221.0" = 2210
    put(88, {0xF4, 0x01});              // Q6 3 "50.0" = 500
    put(90, {0x98, 0x08});              // Q6 4 "220.0" = 2200
    put(92, {0x99, 0x08});              // Q6 5 "220.1" = 2201
    put(94, {0x97, 0x08});              // Q6 6 "219.9" = 2199
    put(96, {0xF3, 0x01});              // Q6 7 "49.9" = 499
    put(98, {0x23, 0x00});              // Q6 8 "035"
    put(100, {0x29, 0x00});             // Q6 9 "041"
    put(102, {0x26, 0x00});             // Q6 10 "038"
    put(104, {0xB0, 0x0A});             // Q6 11 "273.6" = 2736
    put(106, {0x7D, 0x00});             // Q6 12 "12.5" = 125
    put(108, {0x18, 0x01});             // Q6 13 "28.0" = 280
    put(110, {0x57, 0x00});             // Q6 14 "087"
    put(112, {0x78, 0x00});             // Q6 15 "120"
    put(114, {'O', 'N'});               // Q6 16 "ONL", chars 0 and 1
    return r;
}

TEST_F(DriverTest, FullRoundFillsEveryOffsetOfTheRecord) {
    dev.data_.data_id = 0x12345678u;
    RunRound();
    const Bytes expected = ExpectedRecordOfTheRealisticRound();
    const Bytes got = RecordOf(dev);
    ASSERT_EQ(got.size(), 123u);
    for (std::size_t i = 0; i < 116; ++i) EXPECT_EQ(got[i], expected[i]) << "record byte " << i;
    EXPECT_EQ(Slice(got, 116, 123), StampOf(dev.last_update_));
    // The published and stored copies are this record.
    ASSERT_EQ(Count(CallKind::SendSP), 1u);
    EXPECT_EQ(host.Of(CallKind::SendSP)[0].bytes, got);
    ASSERT_EQ(Count(CallKind::SaveDeviceHistory), 1u);
    EXPECT_EQ(host.Of(CallKind::SaveDeviceHistory)[0].bytes, got);
}

TEST_F(DriverTest, AnAnswerRewritesOnlyItsOwnBytes) {
    RunRound();
    const Bytes first = RecordOf(dev);
    ASSERT_TRUE(dev.RefreshStatus());
    ASSERT_TRUE(Feed(dev, kRtAnswer2));
    const Bytes after_rt = RecordOf(dev);
    auto is_rt_byte = [](std::size_t i) {
        return (i >= 4 && i <= 8) || (i >= 10 && i <= 14) || (i >= 47 && i <= 66);
    };
    for (std::size_t i = 0; i < 123; ++i) {
        if (!is_rt_byte(i)) {
            EXPECT_EQ(after_rt[i], first[i]) << "record byte " << i;
        }
    }
    EXPECT_EQ(Text(dev.data_.rt_field0_text, 5), std::string("JX3\0\0", 5));
    EXPECT_EQ(Text(dev.data_.rt_field3_text, 3), "1P1");
    // Packed members are read as values: EXPECT_EQ binds references.
    EXPECT_EQ(uint16_t{dev.data_.rt_field5_x100}, 195);
    EXPECT_EQ(uint16_t{dev.data_.rt_field7_x10}, 3802);
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 8);
}

// ---------------------------------------------------------------------------
// Collecting an answer

TEST_F(DriverTest, FullBufferWithoutCarriageReturnIsKept) {
    Bytes chunk(4096, 'a');
    chunk.front() = '(';
    chunk.back() = 'z';
    EXPECT_TRUE(dev.process(chunk.data(), 4096));
    EXPECT_EQ(dev.recv_len_, 4096);
    EXPECT_EQ(Bytes(dev.recv_buf_, dev.recv_buf_ + 4096), chunk);
    EXPECT_TRUE(host.calls.empty());
    // An empty chunk still fits.
    EXPECT_TRUE(dev.process(chunk.data(), 0));
    EXPECT_EQ(dev.recv_len_, 4096);
}

TEST_F(DriverTest, ChunkThatWouldOverflowIsRefusedWhole) {
    struct Case {
        const char* name;
        int32_t held;
        std::string chunk;
    };
    const Case cases[] = {
        {"4097 into empty", 0, std::string(4096, '1') + "\r"},
        {"carriage return onto 4096", 4096, "\r"},
        {"one byte onto 4096", 4096, "x"},
        {"an answer one byte too long for the room", 4097 - static_cast<int32_t>(kQ6Answer.size()),
         kQ6Answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        rig.dev.cur_cmd_ = JX3_50M::STEP_Q6;  // a parsed answer would publish
        if (c.held > 0) {
            Bytes fill(static_cast<std::size_t>(c.held), '7');
            ASSERT_TRUE(rig.dev.process(fill.data(), static_cast<unsigned int>(fill.size())));
        }
        const Bytes record = RecordOf(rig.dev);
        rig.host.Clear();
        EXPECT_FALSE(Feed(rig.dev, c.chunk));
        ASSERT_EQ(rig.host.calls.size(), 1u);
        EXPECT_EQ(rig.host.calls[0].kind, CallKind::Reset);
        EXPECT_EQ(rig.dev.recv_len_, 0);
        EXPECT_EQ(rig.dev.cur_cmd_, kNoStep);
        EXPECT_EQ(RecordOf(rig.dev), record);

        // The rest of the flood and a good answer behind it are no answer to
        // anything: the round ended with the overflow.
        rig.host.Clear();
        EXPECT_TRUE(Feed(rig.dev, std::string(900, '7')));
        EXPECT_TRUE(Feed(rig.dev, kQ6Answer2));
        EXPECT_TRUE(rig.host.calls.empty());
        EXPECT_EQ(RecordOf(rig.dev), record);
    }
}

TEST_F(DriverTest, HugeLengthIsRefusedBeforeTheChunkIsRead) {
    // The sum of held bytes and chunk length must not wrap: a wrapped sum
    // would pass the room test and read far past this small buffer.
    unsigned char small[4] = {'(', '1', ')', '\r'};
    for (unsigned int len : {UINT_MAX, UINT_MAX - 1u, 0x80000000u, 4097u}) {
        SCOPED_TRACE(len);
        Bytes one = ToBytes("(");
        dev.recv_len_ = 0;
        ASSERT_TRUE(dev.process(one.data(), 1));
        host.Clear();
        EXPECT_FALSE(dev.process(small, len));
        EXPECT_EQ(host.Kinds(), std::vector<CallKind>{CallKind::Reset});
        EXPECT_EQ(dev.recv_len_, 0);
    }
}

TEST_F(DriverTest, EmptyChunkChangesNothing) {
    ASSERT_TRUE(dev.RefreshStatus());
    ASSERT_TRUE(Feed(dev, "(JX3"));
    host.Clear();
    const Bytes record = RecordOf(dev);
    unsigned char byte = '\r';
    EXPECT_TRUE(dev.process(&byte, 0));
    EXPECT_TRUE(dev.process(nullptr, 0));
    EXPECT_EQ(dev.recv_len_, 4);
    EXPECT_EQ(dev.cur_cmd_, 10);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(RecordOf(dev), record);
}

TEST_F(DriverTest, AnswerFillingTheBufferToTheLastByteIsParsed) {
    // 4095 collected bytes and the carriage return fill the 4096-byte room
    // exactly; the last field runs up to the excluded final byte.
    const std::string head = "(A B C D 1 2 3 4 5 ";
    std::string answer = head + std::string(4095 - head.size() - 2, '0') + "7)";
    ASSERT_EQ(answer.size(), 4095u);
    ASSERT_TRUE(dev.RefreshStatus());
    host.Clear();
    EXPECT_TRUE(Feed(dev, answer + "\r"));
    EXPECT_EQ(host.Sent(), "Q1\r");
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 7);
    EXPECT_EQ(uint16_t{dev.data_.rt_field8}, 5);
}

TEST_F(DriverTest, CarriageReturnAtChunkStartClosesHeldAnswer) {
    ASSERT_TRUE(dev.RefreshStatus());
    const std::string body = kRtAnswer.substr(0, kRtAnswer.size() - 1);
    ASSERT_TRUE(Feed(dev, body));
    host.Clear();
    EXPECT_TRUE(Feed(dev, "\r(garbage after the end"));
    EXPECT_EQ(host.Sent(), "Q1\r");
    EXPECT_EQ(dev.recv_len_, 0) << "bytes after the carriage return are dropped";
    EXPECT_EQ(uint16_t{dev.data_.rt_field4}, 380);
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 1);
}

TEST_F(DriverTest, OnlyTheFirstOfTwoAnswersInAChunkIsParsed) {
    ASSERT_TRUE(dev.RefreshStatus());
    const Bytes before = RecordOf(dev);
    host.Clear();
    EXPECT_TRUE(Feed(dev, kRtAnswer + kQ1Answer));
    EXPECT_EQ(host.Sent(), "Q1\r");
    EXPECT_EQ(dev.cur_cmd_, 11);
    EXPECT_EQ(dev.recv_len_, 0);
    const Bytes after = RecordOf(dev);
    EXPECT_EQ(Slice(after, 67, 123), Slice(before, 67, 123)) << "no Q1 field was stored";
    // The dropped tail is not glued in front of the next answer.
    host.Clear();
    EXPECT_TRUE(Feed(dev, kQ1Answer2));
    EXPECT_EQ(host.Sent(), "Q6\r");
    EXPECT_EQ(uint16_t{dev.data_.q1_field0_x10}, 2300);

    // The first answer ends at the first carriage return: its one-character
    // last field is not run on into the second answer.
    std::string short_last = kQ6Answer2;
    short_last.replace(short_last.find(" BY)"), 4, " N)");
    host.Clear();
    EXPECT_FALSE(Feed(dev, short_last + kQ6Answer));
    EXPECT_EQ(Count(CallKind::SendSP), 1u);
    EXPECT_EQ(uint16_t{dev.data_.q6_field0_x10}, 2301);
    EXPECT_EQ(dev.data_.q6_field16_char0, 'N');
    EXPECT_EQ(dev.data_.q6_field16_char1, '\0');
}

TEST(DriverChunks, RoundSplitIntoChunksMatchesRoundInOnePiece) {
    Rig<> whole;
    whole.RunRound();
    const Bytes reference = RecordOf(whole.dev);

    for (std::size_t size : {1u, 2u, 3u, 7u, 50u}) {
        SCOPED_TRACE(size);
        Rig<> rig;
        ASSERT_TRUE(rig.dev.RefreshStatus());
        const std::string* answers[] = {&kRtAnswer, &kQ1Answer, &kQ6Answer};
        for (const std::string* answer : answers) {
            rig.host.Clear();
            for (std::size_t at = 0; at < answer->size(); at += size) {
                const std::string chunk = answer->substr(at, size);
                const bool last = at + size >= answer->size();
                if (!last) {
                    EXPECT_TRUE(Feed(rig.dev, chunk));
                    EXPECT_TRUE(rig.host.calls.empty()) << "nothing happens before the CR";
                } else {
                    EXPECT_EQ(Feed(rig.dev, chunk), answer != &kQ6Answer);
                }
            }
        }
        EXPECT_EQ(rig.Count(CallKind::SendSP), 1u);
        const Bytes got = RecordOf(rig.dev);
        EXPECT_EQ(Slice(got, 0, 116), Slice(reference, 0, 116));
    }
}

// ---------------------------------------------------------------------------
// Splitting an answer into fields (all in the RT step)

struct SplitCase {
    const char* name;
    std::string answer;
    std::string field0;  // bytes 4-8
    std::string field1;  // bytes 10-14
    uint16_t field4;
    uint16_t field5_x100;
    uint16_t field9;
};

TEST(DriverSplit, FieldsAreCutAtEverySingleSpace) {
    const std::string z2(2, '\0'), z4(4, '\0'), z5(5, '\0');
    const SplitCase cases[] = {
        // The "(" and the ")" before the carriage return are not part of the text.
        {"outer bytes dropped", "(A 2 3 4 5 6 7 8 9 1)\r", "A" + z4, "2" + z4, 5, 600, 1},
        {"two spaces give an empty field", "(A  B C 1 2 3 4 5 6)\r", "A" + z4, z5, 1, 200, 6},
        {"leading space gives an empty field 0", "( A B C 1 2 3 4 5 6)\r", z5, "A" + z4, 1, 200, 6},
        {"trailing space gives an empty last field", "(A B C D 1 2 3 4 5 6 )\r", "A" + z4, "B" + z4,
         1, 200, 6},
        {"fields beyond the tenth are ignored", "(A B C D 1 2 3 4 5 6 7 8 9)\r", "A" + z4, "B" + z4,
         1, 200, 6},
        {"other bytes are not separators", "(A,B C;D E F 1 2 3 4 5 6)\r", "A,B" + z2, "C;D" + z2, 1,
         200, 6},
    };
    for (const SplitCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig<> rig;
        ASSERT_TRUE(rig.dev.RefreshStatus());
        ASSERT_TRUE(Feed(rig.dev, c.answer));
        ASSERT_EQ(rig.dev.cur_cmd_, 11) << "answer taken";
        EXPECT_EQ(Text(rig.dev.data_.rt_field0_text, 5), c.field0);
        EXPECT_EQ(Text(rig.dev.data_.rt_field1_text, 5), c.field1);
        EXPECT_EQ(uint16_t{rig.dev.data_.rt_field4}, c.field4);
        EXPECT_EQ(uint16_t{rig.dev.data_.rt_field5_x100}, c.field5_x100);
        EXPECT_EQ(uint16_t{rig.dev.data_.rt_field9}, c.field9);
    }
}

// ---------------------------------------------------------------------------
// Steps after the round and outside the round

// The round end leaves the device in no step: a second Q6 answer (an echo,
// a late repeat) would otherwise publish this round's RT and Q1 readings
// again with another Q6, a record no round of the UPS ever held.
TEST_F(DriverTest, ASecondQ6AnswerAfterTheRoundIsDropped) {
    RunRound();
    ASSERT_EQ(dev.cur_cmd_, kNoStep);
    const Bytes record = RecordOf(dev);
    host.Clear();
    StdoutCapture out;
    EXPECT_TRUE(Feed(dev, kQ6Answer2));
    EXPECT_TRUE(Feed(dev, kQ6Answer));
    EXPECT_EQ(out.Take(), "");
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(dev.cur_cmd_, kNoStep);
    EXPECT_EQ(RecordOf(dev), record);

    // The next round is taken whole.
    RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
    EXPECT_EQ(uint16_t{dev.data_.q6_field0_x10}, 2301);
    EXPECT_EQ(dev.data_.q6_field16_char0, 'B');
    EXPECT_EQ(dev.data_.q6_field16_char1, 'Y');
    EXPECT_EQ(uint16_t{dev.data_.rt_field4}, 400);
}

TEST(DriverSteps, AnswerInAnUnknownStepIsDropped) {
    struct Case {
        bool set;
        int32_t step;
    };
    // The first case keeps the step a fresh device starts with: no step.
    const Case cases[] = {{false, kNoStep}, {true, 0},  {true, 9},
                          {true, 13},       {true, -1}, {true, INT32_MAX}};
    const std::string answers[] = {kRtAnswer, kQ6Answer, "\r", "(\r"};
    for (const Case& c : cases) {
        for (const std::string& answer : answers) {
            SCOPED_TRACE(testing::Message() << "step " << c.step << (c.set ? "" : " (initial)")
                                            << " answer " << answer);
            Rig<> rig;
            if (c.set) rig.dev.cur_cmd_ = c.step;
            const int32_t step = rig.dev.cur_cmd_;
            EXPECT_EQ(step, c.step);
            const Bytes record = RecordOf(rig.dev);
            EXPECT_TRUE(Feed(rig.dev, answer));
            EXPECT_TRUE(rig.host.calls.empty());
            EXPECT_EQ(rig.dev.recv_len_, 0);
            EXPECT_EQ(rig.dev.cur_cmd_, step);
            EXPECT_EQ(RecordOf(rig.dev), record);
            EXPECT_FALSE(rig.dev.data_ready_);
            // The dropped answer leaves nothing behind for the next one.
            rig.dev.cur_cmd_ = JX3_50M::STEP_RT;
            EXPECT_TRUE(Feed(rig.dev, kRtAnswer));
            EXPECT_EQ(uint16_t{rig.dev.data_.rt_field4}, 380);
        }
    }
}

// ---------------------------------------------------------------------------
// Short and cut answers are refused whole, and end the round

struct StepInfo {
    const char* name;
    int32_t step;
    const std::string* good;
    std::size_t fields;       // fields the step takes
    std::size_t first, last;  // record bytes the step writes
};

const StepInfo kSteps[] = {
    {"RT", 10, &kRtAnswer2, 10, 4, 66},
    {"Q1", 11, &kQ1Answer2, 8, 67, 81},
    {"Q6", 12, &kQ6Answer2, 17, 82, 115},
};

// An answer of `n` numeric fields, all nonzero.
// n number fields; an RT answer's first is its identity text.
std::string AnswerWithFields(std::size_t n, bool rt = false) {
    std::string a = "(";
    for (std::size_t i = 0; i < n; ++i)
        a += (i ? " " : "") + (rt && i == 0 ? std::string("JX") : std::to_string(i + 1) + ".5");
    return a + ")\r";
}

TEST(DriverShortAnswers, AreRefusedWholeInEveryStep) {
    for (const StepInfo& s : kSteps) {
        const std::string cut = s.good->substr(0, s.good->size() / 2) + "\r";
        const std::string bad[] = {
            "\r",
            "(\r",
            "(NAK\r",
            AnswerWithFields(s.fields - 1, s.step == 10),
            cut,
            "(" + std::string(s.fields - 1, ' ') + "\r",  // only empty fields, one too few
        };
        for (const std::string& answer : bad) {
            SCOPED_TRACE(testing::Message() << s.name << " answer " << answer);
            Rig<> rig;
            rig.RunRound();  // every field holds a reading from an earlier round
            rig.dev.cur_cmd_ = s.step;
            const Bytes record = RecordOf(rig.dev);
            rig.host.Clear();
            StdoutCapture out;
            EXPECT_FALSE(Feed(rig.dev, answer));
            EXPECT_EQ(out.Take(), "");
            EXPECT_EQ(rig.host.Kinds(), std::vector<CallKind>{CallKind::Reset});
            EXPECT_EQ(rig.dev.cur_cmd_, kNoStep);
            EXPECT_EQ(rig.dev.recv_len_, 0);
            EXPECT_EQ(RecordOf(rig.dev), record);

            // The rest of a cut answer, or a good one after it, is no answer
            // to this round's command any more.
            rig.host.Clear();
            EXPECT_TRUE(Feed(rig.dev, *s.good));
            EXPECT_TRUE(rig.host.calls.empty());
            EXPECT_EQ(RecordOf(rig.dev), record);

            // The next round takes the step's answer again.
            rig.RunRound(kRtAnswer2, kQ1Answer2, kQ6Answer2);
            const Bytes after = RecordOf(rig.dev);
            EXPECT_NE(Slice(after, s.first, s.last + 1), Slice(record, s.first, s.last + 1));
        }
    }
}

TEST(DriverShortAnswers, ExactFieldCountIsEnough) {
    for (const StepInfo& s : kSteps) {
        SCOPED_TRACE(s.name);
        Rig<> rig;
        rig.dev.cur_cmd_ = s.step;
        EXPECT_EQ(Feed(rig.dev, AnswerWithFields(s.fields, s.step == 10)), s.step != 12);
        EXPECT_EQ(rig.Count(CallKind::Reset), s.step == 12 ? 1u : 0u) << "only RoundDone resets";
    }
}

TEST(DriverShortAnswers, ShortAnswerSplitOverChunksIsRefused) {
    Rig<> rig;
    rig.RunRound();
    rig.dev.cur_cmd_ = JX3_50M::STEP_Q6;
    const Bytes record = RecordOf(rig.dev);
    rig.host.Clear();
    EXPECT_TRUE(Feed(rig.dev, "("));
    EXPECT_FALSE(Feed(rig.dev, "\r"));
    EXPECT_EQ(rig.host.Kinds(), std::vector<CallKind>{CallKind::Reset});
    EXPECT_EQ(RecordOf(rig.dev), record);
    EXPECT_EQ(rig.dev.cur_cmd_, kNoStep);
}

}  // namespace
}  // namespace jx3test
