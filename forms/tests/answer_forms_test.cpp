// The form of a UPS's answers, learned and held against every answer: the
// real units' captures are always taken, one flipped bit never changes the
// field count or a field's form unseen.
#include "forms/answer_forms.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using jx3driver::Answer;
using jx3forms::FormBook;
using Kind = FormBook::Kind;

// Real units' answers, as captured, without their carriage return.
const std::string kQ1Real[] = {
    "(225.8 225.8 226.3 014 49.9 2.25 26.5 00000001",
    "(208.4 140.0 208.4 034 59.9 2.05 35.0 00110000",
};
const std::string kQ6Real =
    "(225.4 ---.- ---.- 49.9 226.3 ---.- ---.- 49.9 013 --- --- 027.1 ---.- 26.5 02293 100 82 "
    "00000000 00000000 11";
// RT of the same framing; its last field is one character, the byte the
// plug-in leaves out.
const std::string kRtOneCharLast = "(JX350 V2.01 50KVA 3P3 380 2.30 50 220.5 0003 1";

Kind Learn(FormBook& book, Answer a, const std::string& answer) {
    EXPECT_EQ(book.Check(a, answer).kind, Kind::Learning) << answer;
    return book.Check(a, answer).kind;
}

TEST(FormBook, LearnsFromTwoAgreeingAnswersAndTakesEveryRealCapture) {
    struct Case {
        Answer answer;
        std::string first, later;
    };
    const Case cases[] = {
        {Answer::Q1, kQ1Real[0], kQ1Real[0]},
        {Answer::Q1, kQ1Real[0], kQ1Real[1]},  // the same form, other readings
        {Answer::Q6, kQ6Real, kQ6Real},
        {Answer::RT, kRtOneCharLast, kRtOneCharLast},
        // A closing ")" as some firmware sends it is not part of the form.
        {Answer::Q1, kQ1Real[0] + ")", kQ1Real[1] + ")"},
    };
    for (const Case& c : cases) {
        FormBook book;
        EXPECT_EQ(Learn(book, c.answer, c.first), Kind::Taken) << c.first;
        for (int i = 0; i < 5; ++i) {
            const FormBook::Verdict v = book.Check(c.answer, c.later);
            EXPECT_EQ(v.kind, Kind::Taken) << c.later << ": " << v.why;
            EXPECT_EQ(v.start, 1u);
        }
    }
}

// Two disagreeing answers learn nothing; a form that comes back among the
// last few answers is learned, even when every other answer is damaged.
TEST(FormBook, LearnsTheFormThatComesBackAmongTheLastAnswers) {
    FormBook book;
    std::string other = kQ6Real;
    other.replace(other.find(" 100 "), 5, " 1 0 ");
    EXPECT_EQ(book.Check(Answer::Q6, kQ6Real).kind, Kind::Learning);
    EXPECT_EQ(book.Check(Answer::Q6, other).kind, Kind::Learning);
    EXPECT_FALSE(book.learned(Answer::Q6));
    EXPECT_FALSE(book.Conforms(Answer::Q6, kQ6Real));
    EXPECT_EQ(book.Check(Answer::Q6, kQ6Real).kind, Kind::Taken);
    EXPECT_TRUE(book.Conforms(Answer::Q6, kQ6Real));
    EXPECT_FALSE(book.Conforms(Answer::Q6, other));
    EXPECT_EQ(book.Check(Answer::Q6, other).kind, Kind::Refused);
}

TEST(FormBook, RefusesWhatDepartsFromTheLearnedForm) {
    struct Case {
        const char* name;
        Answer answer;
        std::string learned;
        std::string from, to;  // the change made to the learned answer
        const char* why;       // part of the reason given
    };
    const Case cases[] = {
        {"digit became a space", Answer::Q6, kQ6Real, " 100 ", " 1 0 ", "21 fields where"},
        {"digit became a space in a runtime", Answer::Q6, kQ6Real, " 02293 ", " 022 3 ",
         "21 fields where"},
        {"dot moved", Answer::Q1, kQ1Real[0], " 49.9 ", " 4.99 ", "field 4"},
        {"dot moved to the end", Answer::Q1, kQ1Real[0], " 49.9 ", " 499. ",
         "not the form of an answer"},
        {"sign where a digit was", Answer::Q6, kQ6Real, " 027.1 ", " -27.1 ", "field 11"},
        {"field shorter", Answer::Q1, kQ1Real[0], " 014 ", " 14 ", "field 3"},
        {"letter where a digit was", Answer::Q6, kQ6Real, " 013 ", " 0q3 ",
         "not the form of an answer"},
        {"status bit not a bit", Answer::Q1, kQ1Real[0], "00000001", "0000000q",
         "not the form of an answer"},
        {"status bit turned to another digit", Answer::Q1, kQ1Real[0], "00000001", "00000003",
         "not the form of an answer"},
        {"space became a digit", Answer::Q1, kQ1Real[0], " 014 ", "0014 ",
         "not the form of an answer"},
        {"space became a digit in Q6", Answer::Q6, kQ6Real, " 82 ", "082 ", "19 fields where"},
    };
    for (const Case& c : cases) {
        FormBook book;
        ASSERT_EQ(Learn(book, c.answer, c.learned), Kind::Taken) << c.name;
        std::string changed = c.learned;
        const std::size_t at = changed.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.name;
        changed.replace(at, c.from.size(), c.to);
        const FormBook::Verdict v = book.Check(c.answer, changed);
        EXPECT_EQ(v.kind, Kind::Refused) << c.name;
        EXPECT_NE(v.why.find(c.why), std::string::npos) << c.name << ": " << v.why;
        // The UPS's own form is still taken after it.
        EXPECT_EQ(book.Check(c.answer, c.learned).kind, Kind::Taken) << c.name;
    }
}

TEST(FormBook, AReadingMayComeAndGoAsAPlaceholderOfItsForm) {
    FormBook book;
    ASSERT_EQ(Learn(book, Answer::Q6, kQ6Real), Kind::Taken);
    std::string wired = kQ6Real;
    wired.replace(wired.find("---.- ---.- 49.9 226.3"), 11, "226.1 224.9");
    EXPECT_EQ(book.Check(Answer::Q6, wired).kind, Kind::Taken);
    std::string gone = kQ6Real;
    gone.replace(gone.find(" 027.1 "), 7, " ---.- ");
    EXPECT_EQ(book.Check(Answer::Q6, gone).kind, Kind::Taken);
    // Of another width, it is not the reading's placeholder.
    std::string wide = kQ6Real;
    wide.replace(wide.find(" 027.1 "), 7, " --.- ");
    EXPECT_EQ(book.Check(Answer::Q6, wide).kind, Kind::Refused);
}

TEST(FormBook, ANewFormIsAdoptedOnceItHasComeBackAFewTimesInARow) {
    FormBook book;
    ASSERT_EQ(Learn(book, Answer::Q6, kQ6Real), Kind::Taken);
    const std::string updated = kQ6Real + " 00000000";  // firmware with a field more
    for (int i = 1; i < FormBook::kAdoptAfter; ++i)
        EXPECT_EQ(book.Check(Answer::Q6, updated).kind, Kind::Refused) << i;
    // One of the old form in between starts the count again.
    EXPECT_EQ(book.Check(Answer::Q6, kQ6Real).kind, Kind::Taken);
    for (int i = 1; i < FormBook::kAdoptAfter; ++i)
        EXPECT_EQ(book.Check(Answer::Q6, updated).kind, Kind::Refused) << i;
    const FormBook::Verdict v = book.Check(Answer::Q6, updated);
    EXPECT_EQ(v.kind, Kind::Adopted);
    EXPECT_NE(v.why.find("was 20 fields"), std::string::npos) << v.why;
    EXPECT_NE(v.why.find("now 21 fields"), std::string::npos) << v.why;
    EXPECT_EQ(book.Check(Answer::Q6, updated).kind, Kind::Taken);
    EXPECT_EQ(book.Check(Answer::Q6, kQ6Real).kind, Kind::Refused);
}

TEST(FormBook, AParenInsideAnRtTextFieldIsNoStart) {
    const std::string rt = "(JX350 V(2.01 50KVA 3P3 380 2.30 50 220.5 0003 12";
    FormBook book;
    ASSERT_EQ(Learn(book, Answer::RT, rt), Kind::Taken);
    EXPECT_EQ(book.Check(Answer::RT, rt).start, 1u);
    EXPECT_EQ(jx3driver::AnswerStart(Answer::RT, rt), 1u);
    // Noise before the answer is skipped; a Q1 answer glued to the tail
    // of another starts at the later "(".
    EXPECT_EQ(book.Check(Answer::RT, "\xff~" + rt).start, 3u);
    const std::string glued = kQ1Real[1] + kQ1Real[0];
    EXPECT_EQ(jx3driver::AnswerStart(Answer::Q1, glued), kQ1Real[1].size() + 1);
}

// Every bit of every byte of the real captures, flipped once: the verdict
// of the form check once the clean answer is learned. Nothing is taken
// with another field count or a field of another form; what is taken
// differs only in digits (a reading, or a status bit, which the host's
// second look settles).
TEST(FormBook, EveryFlippedBitOfTheRealCapturesIsRefusedOrKeepsTheForm) {
    struct Capture {
        Answer answer;
        std::string text;
    };
    const Capture captures[] = {{Answer::Q1, kQ1Real[0]},
                                {Answer::Q1, kQ1Real[1]},
                                {Answer::Q6, kQ6Real},
                                {Answer::RT, kRtOneCharLast}};
    for (const Capture& c : captures) {
        std::size_t refused = 0, same = 0, other_digits = 0;
        for (std::size_t byte = 0; byte < c.text.size(); ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                FormBook book;
                ASSERT_EQ(Learn(book, c.answer, c.text), Kind::Taken);
                std::string flipped = c.text;
                flipped[byte] = static_cast<char>(flipped[byte] ^ (1 << bit));
                const FormBook::Verdict v = book.Check(c.answer, flipped);
                if (v.kind == Kind::Refused) {
                    ++refused;
                    continue;
                }
                ASSERT_EQ(v.kind, Kind::Taken) << c.text << " byte " << byte << " bit " << bit;
                const jx3forms::AnswerForm got = jx3forms::FormOf(flipped.substr(v.start));
                ASSERT_FALSE(
                    jx3forms::Departure(*book.learned(c.answer), got, flipped.substr(v.start)))
                    << flipped;
                const bool digits_only = flipped[byte] >= '0' && flipped[byte] <= '9';
                EXPECT_TRUE(digits_only || byte < 1 || c.answer == Answer::RT)
                    << "taken with a non-digit: " << flipped;
                (flipped == c.text ? same : other_digits) += 1;
            }
        }
        std::printf("%s: %zu flips: %zu refused, %zu taken with other digits, %zu unchanged\n",
                    c.text.substr(0, 12).c_str(), c.text.size() * 8, refused, other_digits, same);
        EXPECT_GT(refused, c.text.size() * 8 / 2) << c.text;
    }
}

}  // namespace
