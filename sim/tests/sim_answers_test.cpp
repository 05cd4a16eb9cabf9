// The built-in UPS: framing of its answers, formatting by the field table,
// plausible readings and a drift that stays in bounds and repeats per seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "sim/ups_sim.h"
#include "sim_support.h"
#include "testhost/recording_host.h"

namespace {

using jx3driver::Answer;
using jx3sim::SimOptions;
using jx3sim::Simulator;
using simtest::kAnswers;
using simtest::NameOf;

const char* CommandOf(Answer a) {
    switch (a) {
        case Answer::RT:
            return "RT\r";
        case Answer::Q1:
            return "Q1\r";
        case Answer::Q6:
            return "Q6\r";
    }
    return "";
}

std::vector<std::string> SplitFields(const std::string& wire) {
    // The driver's view: the first byte and the byte before the CR dropped.
    const std::string text = wire.substr(1, wire.size() - 3);
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == ' ') {
            out.emplace_back();
        } else {
            out.back() += c;
        }
    }
    return out;
}

TEST(SimAnswers, FramedWithAtLeastTheFieldsTheDriverTakes) {
    Simulator sim(SimOptions{});
    for (Answer a : kAnswers) {
        const std::string next = sim.Wire(a);
        const std::string wire = sim.Respond(CommandOf(a));
        SCOPED_TRACE(NameOf(a) + std::string(": ") + wire);
        ASSERT_GE(wire.size(), 3u);
        EXPECT_EQ(wire.front(), '(');
        // As real units end theirs: the last field's own characters, then CR.
        EXPECT_NE(wire[wire.size() - 2], ')');
        EXPECT_EQ(wire.back(), '\r');
        EXPECT_EQ(std::count(wire.begin(), wire.end(), '\r'), 1);
        const std::vector<std::string> fields = SplitFields(wire);
        EXPECT_GE(fields.size(), jx3driver::RowsOf(a).fields_taken);
        for (const std::string& f : fields) EXPECT_FALSE(f.empty());
        EXPECT_EQ(wire, next) << "Wire() is what Respond() sends";
    }
    // As many fields as real units send: Q1 its 8, Q6 three status fields
    // beyond the 17 the record uses.
    EXPECT_EQ(sim.Fields(Answer::Q1).size(), 8u);
    EXPECT_EQ(sim.Fields(Answer::Q6).size(), 20u);
}

// With close_paren the answers end ")" CR as some firmware's do, overflow
// included; the driver then drops the ")" and keeps every last field whole,
// and a named reading may set a last field. Without it that field loses its
// last byte, so setting it by name is refused.
TEST(SimAnswers, CloseParenEndsEveryAnswerWithABracket) {
    SimOptions bracket;
    bracket.drift = false;
    bracket.close_paren = true;
    SimOptions real = bracket;
    real.close_paren = false;
    Simulator with(bracket), without(real);
    for (Answer a : kAnswers) {
        SCOPED_TRACE(NameOf(a));
        const std::string plain = without.Wire(a);
        EXPECT_EQ(with.Wire(a), plain.substr(0, plain.size() - 1) + ")\r");
        EXPECT_EQ(with.Respond(CommandOf(a)), with.Wire(a));
    }
    EXPECT_EQ(with.Respond("XX\r"), "(NAK\r") << "a NAK is no answer of fields";
    SimOptions overflow = bracket;
    overflow.overflow_every = 1;
    const std::string long_one = Simulator(overflow).Respond("RT\r");
    EXPECT_GT(long_one.size(), 4096u);
    EXPECT_EQ(long_one.substr(long_one.size() - 3), "9)\r");

    // Through the driver: RT's last field whole with the bracket, short by
    // its last byte without it.
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    const std::string rated = with.Fields(Answer::RT).at(9).text;
    ASSERT_GE(rated.size(), 2u);
    for (Simulator* sim : {&with, &without}) {
        const bool paren = sim == &with;
        SCOPED_TRACE(paren ? "close_paren" : "real framing");
        JX3_50M dev;
        ASSERT_TRUE(simtest::RunRound(dev, host, *sim).ended);
        simtest::ExpectRecordMatches(dev, *sim);
        EXPECT_EQ(uint16_t{dev.data_.rt_field9},
                  std::stoi(paren ? rated : rated.substr(0, rated.size() - 1)));
    }

    // A reading by name on RT's last field.
    SimOptions named = bracket;
    named.scenario["rt_field9"] = 5;
    Simulator set(named);
    EXPECT_EQ(set.Fields(Answer::RT).at(9).text, std::string(rated.size() - 1, '0') + "5");
    JX3_50M dev;
    ASSERT_TRUE(simtest::RunRound(dev, host, set).ended);
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 5);
    named.close_paren = false;
    EXPECT_THROW(Simulator{named}, std::invalid_argument);
}

// Every numeric field carries the decimals its conversion keeps: a reading
// sent with too few decimals loses its last digit in the record.
TEST(SimAnswers, NumbersCarryTheDecimalsOfTheirConversion) {
    const std::map<jx3driver::Conv, std::regex> shape = {
        {jx3driver::Conv::Int, std::regex("[0-9]+")},
        {jx3driver::Conv::IntX10, std::regex("[0-9]+")},
        {jx3driver::Conv::X10, std::regex("[0-9]+\\.[0-9]")},
        {jx3driver::Conv::X100, std::regex("[0-9]+\\.[0-9]{2}")},
    };
    Simulator sim(SimOptions{});
    for (int round = 0; round < 20; ++round) {
        for (const jx3driver::FieldRow& field_row : jx3driver::kFields) {
            const jx3sim::SimField& f = sim.Fields(field_row.answer)[field_row.index];
            const auto it = shape.find(field_row.conv);
            if (it == shape.end()) {
                EXPECT_FALSE(f.numeric) << field_row.name;
                continue;
            }
            EXPECT_TRUE(f.numeric) << field_row.name;
            EXPECT_TRUE(std::regex_match(f.text, it->second)) << field_row.name << " = " << f.text;
        }
        sim.Respond("Q6\r");
    }
}

// The simulator's answers through the real driver: every round completes
// with the three commands in order, and the record holds what was sent.
TEST(SimAnswers, RecordDecodesToTheReadingsSentOverManyRounds) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    SimOptions o;
    o.seed = 7;
    Simulator sim(o);
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The readings of this round, before the Q6 answer moves them on.
        Simulator snapshot = sim;
        const simtest::RoundResult r = simtest::RunRound(dev, host, sim);
        ASSERT_TRUE(r.ended);
        EXPECT_EQ(r.commands, (std::vector<std::string>{"RT\r", "Q1\r", "Q6\r"}));
        EXPECT_EQ(host.Of(testhost::CallKind::SendSP).size(), 1u);
        simtest::ExpectRecordMatches(dev, snapshot);
    }
}

TEST(SimAnswers, UnknownCommandsGetNak) {
    struct Case {
        const char* command;
        const char* why;
    };
    const Case cases[] = {
        {"rt\r", "commands are upper case"},
        {"Q2\r", "no such query"},
        {"\r", "an empty line"},
        {"RTX\r", "a known command with a tail"},
        {" Q1\r", "a leading space"},
    };
    Simulator sim(SimOptions{});
    for (const Case& c : cases) {
        EXPECT_EQ(sim.Respond(c.command), "(NAK\r") << c.why;
    }
    EXPECT_EQ(sim.commands(), std::size(cases));
    // Without its carriage return a command is still understood.
    EXPECT_EQ(sim.Respond("Q1"), sim.Wire(Answer::Q1));
}

// Ranges a three-phase 220 V / 50 Hz unit on line stays within; held over
// many rounds of drift, not only at the start.
TEST(SimAnswers, ReadingsStayPlausibleWhileDrifting) {
    struct Range {
        Answer answer;
        std::size_t index;
        double low, high;
        const char* what;
    };
    const Range ranges[] = {
        {Answer::Q1, 0, 200, 245, "input voltage"},
        {Answer::Q1, 2, 215, 225, "output voltage"},
        {Answer::Q1, 3, 0, 100, "load %"},
        {Answer::Q1, 4, 49.5, 50.5, "frequency"},
        {Answer::Q1, 5, 2.1, 2.4, "battery cell voltage"},
        {Answer::Q1, 6, 15, 45, "temperature"},
        {Answer::Q6, 0, 200, 245, "input R"},
        {Answer::Q6, 1, 200, 245, "input S"},
        {Answer::Q6, 2, 200, 245, "input T"},
        {Answer::Q6, 3, 49.5, 50.5, "input frequency"},
        {Answer::Q6, 4, 215, 225, "output R"},
        {Answer::Q6, 5, 215, 225, "output S"},
        {Answer::Q6, 6, 215, 225, "output T"},
        {Answer::Q6, 7, 49.5, 50.5, "output frequency"},
        {Answer::Q6, 8, 0, 100, "load R"},
        {Answer::Q6, 15, 0, 100, "battery capacity"},
    };
    SimOptions o;
    o.seed = 12345;
    Simulator sim(o);
    for (int round = 0; round < 500; ++round) {
        for (const Range& r : ranges) {
            const double v = sim.Fields(r.answer)[r.index].Reading();
            ASSERT_GE(v, r.low) << r.what << " in round " << round;
            ASSERT_LE(v, r.high) << r.what << " in round " << round;
        }
        sim.Respond("Q6\r");
    }
    EXPECT_EQ(sim.Fields(Answer::Q1)[7].text.size(), 8u) << "eight status bits";
}

struct Walk {
    std::vector<std::string> answers;
};

Walk WalkOf(uint32_t seed, int rounds, bool drift = true) {
    SimOptions o;
    o.seed = seed;
    o.drift = drift;
    Simulator sim(o);
    Walk w;
    for (int i = 0; i < rounds; ++i) {
        for (Answer a : kAnswers) w.answers.push_back(sim.Respond(CommandOf(a)));
    }
    return w;
}

TEST(SimDrift, RepeatablePerSeedAndDifferentAcrossSeeds) {
    EXPECT_EQ(WalkOf(42, 30).answers, WalkOf(42, 30).answers);
    EXPECT_NE(WalkOf(42, 30).answers, WalkOf(43, 30).answers);
    // It does move: 30 rounds of one seed are not all alike.
    const Walk w = WalkOf(42, 30);
    std::vector<std::string> q6;
    for (std::size_t i = 2; i < w.answers.size(); i += 3) q6.push_back(w.answers[i]);
    std::sort(q6.begin(), q6.end());
    EXPECT_GT(std::unique(q6.begin(), q6.end()) - q6.begin(), 20);
}

TEST(SimDrift, OffMeansEveryRoundAlike) {
    const Walk w = WalkOf(42, 10, /*drift=*/false);
    for (std::size_t i = 3; i < w.answers.size(); ++i) EXPECT_EQ(w.answers[i], w.answers[i % 3]);
}

// Readings move only after a Q6, so the three answers of a round belong
// together; each move is at most one step and never leaves the bounds.
TEST(SimDrift, StepsAreBoundedAndTakenOnlyAfterQ6) {
    SimOptions o;
    o.seed = 99;
    Simulator sim(o);
    std::size_t moved = 0;
    for (int round = 0; round < 400; ++round) {
        const Simulator before = sim;
        sim.Respond("RT\r");
        sim.Respond("Q1\r");
        sim.Respond("XX\r");
        for (Answer a : kAnswers) ASSERT_EQ(sim.Wire(a), before.Wire(a)) << "before Q6";
        sim.Respond("Q6\r");
        for (Answer a : kAnswers) {
            for (std::size_t i = 0; i < sim.Fields(a).size(); ++i) {
                const jx3sim::SimField& was = before.Fields(a)[i];
                const jx3sim::SimField& now = sim.Fields(a)[i];
                if (!now.numeric) {
                    ASSERT_EQ(now.text, was.text);
                    continue;
                }
                ASSERT_LE(std::abs(now.count - was.count), now.step) << NameOf(a) << " " << i;
                ASSERT_GE(now.count, now.low);
                ASSERT_LE(now.count, now.high);
                moved += now.count != was.count;
            }
        }
    }
    EXPECT_GT(moved, 400u);
    // Ratings never move.
    EXPECT_EQ(sim.Wire(Answer::RT), Simulator(SimOptions{}).Wire(Answer::RT));
}

}  // namespace
