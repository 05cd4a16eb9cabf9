// Scenario files: the fields given come back byte for byte, through the
// driver too; a scenario the driver could not read whole is refused.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include "driver/jx3_50m.h"
#include "model/jx3_50m_readings.h"
#include "model/reading_text.h"
#include "sim/ups_sim.h"
#include "sim_support.h"
#include "testhost/recording_host.h"

namespace {

using jx3driver::Answer;
using jx3sim::SimOptions;
using jx3sim::Simulator;

Json::Value Parse(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string err;
    std::istringstream in(text);
    EXPECT_TRUE(Json::parseFromStream(b, in, &v, &err)) << err;
    return v;
}

SimOptions WithScenario(const std::string& json) {
    SimOptions o;
    o.scenario = Parse(json);
    return o;
}

// Odd but legal fields: an empty text, one longer than its slot, a negative
// number, a signed one, the UPS's placeholder of dashes, extra fields past
// those taken (Q6 with the three status fields real units send).
const char* const kScenario = R"({
  "RT": ["ABCDEFG", "x", "123456", "", "-5", "2.3", "7", "12.3", "0", "65535", "extra"],
  "Q1": ["220.1", "---.-", "219.9", "12.7", "50.0", "0.29", "+28.5", "10001000"],
  "Q6": ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15",
         "16", "Z", "00000000", "00000000", "11"]
})";

// Framed as real units frame answers, or ending ")" with close_paren.
TEST(SimScenario, FieldsComeBackExactly) {
    const Json::Value doc = Parse(kScenario);
    for (const bool paren : {false, true}) {
        SCOPED_TRACE(paren ? "close_paren" : "real framing");
        SimOptions o = WithScenario(kScenario);
        o.close_paren = paren;
        Simulator sim(o);
        for (Answer a : simtest::kAnswers) {
            std::string want = "(";
            const Json::Value& list = doc[simtest::NameOf(a)];
            for (Json::ArrayIndex i = 0; i < list.size(); ++i) {
                want += (i ? " " : "") + list[i].asString();
            }
            want += paren ? ")\r" : "\r";
            const std::string cmd = std::string(simtest::NameOf(a)) + "\r";
            // Scenario answers do not drift, whatever the options say.
            for (int round = 0; round < 3; ++round) {
                EXPECT_EQ(sim.Respond(cmd), want);
                sim.Respond("Q6\r");
            }
        }
    }
}

TEST(SimScenario, DriverStoresTheScenarioFields) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    Simulator sim(WithScenario(kScenario));
    ASSERT_TRUE(simtest::RunRound(dev, host, sim).ended);
    simtest::ExpectRecordMatches(dev, sim);  // texts and chars
    // The numbers as the driver's conversions read them.
    EXPECT_EQ(std::string(dev.data_.rt_field0_text, 5), "ABCDE");
    EXPECT_EQ(std::string(dev.data_.rt_field1_text, 5), std::string("x\0\0\0\0", 5));
    // Packed members are read as values: EXPECT_EQ binds references.
    EXPECT_EQ(uint16_t{dev.data_.rt_field4}, 0xFFFB);
    EXPECT_EQ(uint16_t{dev.data_.rt_field5_x100}, 229);
    EXPECT_EQ(uint16_t{dev.data_.rt_field7_x10}, 123);
    EXPECT_EQ(uint16_t{dev.data_.rt_field9}, 65535);
    EXPECT_EQ(uint16_t{dev.data_.q1_field1_x10}, 0);
    EXPECT_EQ(uint16_t{dev.data_.q1_field3_x10}, 120);
    EXPECT_EQ(uint16_t{dev.data_.q1_field5_x100}, 28);
    EXPECT_EQ(uint16_t{dev.data_.q1_field6_x10}, 285);
    EXPECT_EQ(dev.data_.q1_field7_char0, '1');
    EXPECT_EQ(uint16_t{dev.data_.q6_field15}, 16);
    EXPECT_EQ(dev.data_.q6_field16_char0, 'Z');
    EXPECT_EQ(dev.data_.q6_field16_char1, '\0');
}

// A Q6 of exactly the 17 fields taken: its last field reaches the record
// without its last byte, unless the answer ends with ")".
TEST(SimScenario, LastFieldLosesItsLastByteUnlessClosedByABracket) {
    const std::string q6 = R"({"Q6": ["1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11",)"
                           R"( "12", "13", "14", "15", "16", "ZY"]})";
    for (const bool paren : {false, true}) {
        SCOPED_TRACE(paren ? "close_paren" : "real framing");
        testhost::RecordingHost host;
        testhost::ScopedDefaultSink scope(&host);
        JX3_50M dev;
        SimOptions o = WithScenario(q6);
        o.close_paren = paren;
        o.drift = false;  // the record is checked against the answers after the round
        Simulator sim(o);
        ASSERT_TRUE(simtest::RunRound(dev, host, sim).ended);
        simtest::ExpectRecordMatches(dev, sim);
        EXPECT_EQ(dev.data_.q6_field16_char0, 'Z');
        EXPECT_EQ(dev.data_.q6_field16_char1, paren ? 'Y' : '\0');
    }
}

// Answers a scenario leaves out come from the built-in UPS, and still drift
// unless the scenario turns drift off.
TEST(SimScenario, MissingAnswersAreBuiltIn) {
    const std::string q1 = R"("Q1": ["1", "2", "3", "4", "5", "6", "7", "8"])";
    Simulator builtin(SimOptions{});
    Simulator partial(WithScenario("{" + q1 + "}"));
    EXPECT_EQ(partial.Respond("RT\r"), builtin.Respond("RT\r"));
    EXPECT_EQ(partial.Respond("Q1\r"), "(1 2 3 4 5 6 7 8\r");
    EXPECT_EQ(partial.Respond("Q6\r"), builtin.Respond("Q6\r"));
    EXPECT_TRUE(partial.drifting());

    Simulator frozen(WithScenario(R"({"drift": false, )" + q1 + "}"));
    EXPECT_FALSE(frozen.drifting());
    const std::string first = frozen.Respond("Q6\r");
    for (int i = 0; i < 20; ++i) EXPECT_EQ(frozen.Respond("Q6\r"), first);

    // The option can turn drift off; a scenario cannot turn it back on.
    SimOptions o = WithScenario(R"({"drift": true})");
    o.drift = false;
    EXPECT_FALSE(Simulator(o).drifting());
}

TEST(SimScenario, RefusesWhatTheDriverCouldNotRead) {
    auto fields = [](int n) {
        std::string s = "[";
        for (int i = 0; i < n; ++i) s += std::string(i ? "," : "") + "\"1\"";
        return s + "]";
    };
    struct Case {
        std::string json;
        const char* why;
    };
    const Case cases[] = {
        {R"({"RT": )" + fields(9) + "}", "RT takes ten fields"},
        {R"({"Q1": )" + fields(7) + "}", "Q1 takes eight"},
        {R"({"Q6": )" + fields(16) + "}", "Q6 takes seventeen"},
        {R"({"Q6": []})", "an empty answer"},
        {R"([1, 2])", "not an object"},
        {R"("RT")", "a bare string"},
        {R"({"drift": "no"})", "drift is not a boolean"},
        {R"({"drift": 0})", "drift as a number"},
        {R"({"RT": "JXPWR JX350"})", "an answer that is not an array"},
        {R"({"Q1": [220.1, 220.2, 220.3, 12, 50.0, 2.27, 30.1, "0"]})", "numbers, not strings"},
        {R"({"Q1": ["1","2","3","4","5","6","7",null]})", "a null field"},
        {R"({"Q1": ["1","2","3","4","5\r","6","7","8"]})", "a carriage return ends the answer"},
        {R"({"q1": )" + fields(8) + "}", "an unknown key (commands are upper case)"},
    };
    for (const Case& c : cases) {
        EXPECT_THROW(Simulator{WithScenario(c.json)}, std::invalid_argument) << c.why;
    }
    // Exactly the fields taken is enough.
    EXPECT_NO_THROW(Simulator{WithScenario(R"({"RT": )" + fields(10) + R"(, "Q1": )" + fields(8) +
                                           R"(, "Q6": )" + fields(17) + "}")});
    EXPECT_NO_THROW(Simulator{WithScenario("{}")});
}

// Readings set by name or by record member: the driver stores exactly that
// reading, it never drifts, and the rest of the UPS goes on as built in.
TEST(SimScenario, ReadingsByNameReachTheRecordAndHoldStill) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    Simulator sim(WithScenario(
        R"({"input.voltage": 230.1, "battery.charge": 15, "ups.load": 7, "ups.temperature": 5,)"
        R"( "q1_field4_x10": 49.9})"));
    ASSERT_TRUE(sim.drifting());
    const auto* rec = reinterpret_cast<const unsigned char*>(&dev.data_);
    const struct {
        const char* name;
        double value;
    } kWant[] = {{"input.voltage", 230.1},
                 {"battery.charge", 15},
                 {"ups.load", 7},
                 {"ups.temperature", 5.0}};
    std::set<std::string> built_in_seen;
    for (int round = 0; round < 5; ++round) {
        ASSERT_TRUE(simtest::RunRound(dev, host, sim).ended);
        for (const auto& w : kWant) {
            const jx3model::ReadingRow* r = jx3model::ReadingByName(w.name);
            ASSERT_NE(r, nullptr) << w.name;
            EXPECT_DOUBLE_EQ(jx3model::ValueOf(*r, rec), w.value) << w.name << ", round " << round;
        }
        EXPECT_EQ(uint16_t{dev.data_.q1_field4_x10}, 499);
        built_in_seen.insert(jx3model::TextOf(*jx3model::ReadingByName("input.L1-N.voltage"), rec));
    }
    // The built-in readings beside them still move.
    EXPECT_GT(built_in_seen.size(), 1u);
    // The wire keeps the field's width and decimals.
    EXPECT_EQ(sim.Fields(Answer::Q1)[0].text, "230.1");
    EXPECT_EQ(sim.Fields(Answer::Q6)[13].text, "05.0");
    EXPECT_EQ(sim.Fields(Answer::Q6)[15].text, "015");
}

// A named reading also replaces its field in an answer the scenario gives.
TEST(SimScenario, ReadingsByNameOverrideAGivenAnswer) {
    Simulator sim(WithScenario(R"({"Q1": ["1", "2", "3", "4", "5", "6", "7", "8"],)"
                               R"( "output.voltage": 219.5})"));
    EXPECT_EQ(sim.Respond("Q1\r"), "(1 2 219.5 4 5 6 7 8\r");
}

TEST(SimScenario, RefusesReadingsTheFieldCannotCarry) {
    const struct {
        const char* json;
        const char* why;
    } cases[] = {
        {R"({"input.voltage": -1})", "negative"},
        {R"({"input.voltage": 230.15})", "more decimals than an x10 field keeps"},
        {R"({"battery.charge": 15.5})", "a fraction in a whole-number field"},
        {R"({"ups.load": 6554})", "beyond 16 bits once multiplied by ten"},
        {R"({"battery.runtime": 65536})", "beyond 16 bits"},
        {R"({"input.voltage": "230.1"})", "a string"},
        {R"({"input.volts": 230.1})", "no such reading"},
        {R"({"rt_field0_text": 1})", "a text member"},
        {R"({"q1_field7_char0": 1})", "a character member"},
        {R"({"rt_field9": 5})", "RT's last field, whose last byte the driver drops"},
    };
    for (const auto& c : cases)
        EXPECT_THROW(Simulator{WithScenario(c.json)}, std::invalid_argument) << c.why;
    EXPECT_NO_THROW(Simulator{WithScenario(R"({"ups.load": 6553, "battery.runtime": 65535})")});
    // The same field is no answer's last once a field follows it.
    EXPECT_NO_THROW(Simulator{
        WithScenario(R"({"RT": ["a", "b", "c", "d", "1", "2.30", "3", "4.5", "6", "75", "more"],)"
                     R"( "rt_field9": 5})")});
}

TEST(SimOptionsCheck, NegativeCountsAndZeroBaudAreRefused) {
    const auto set = {&SimOptions::chunk,        &SimOptions::chunk_pause_ms,
                      &SimOptions::silent_every, &SimOptions::nak_every,
                      &SimOptions::noise_every,  &SimOptions::overflow_every};
    for (int SimOptions::*member : set) {
        SimOptions o;
        o.*member = -1;
        EXPECT_THROW(Simulator{o}, std::invalid_argument);
    }
    SimOptions o;
    o.baud = 0;
    EXPECT_THROW(Simulator{o}, std::invalid_argument);
}

}  // namespace
