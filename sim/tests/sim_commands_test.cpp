// The commands an administrator sends (a battery test, the beeper, a
// shutdown): what the simulated unit answers to each in each of its modes,
// and how its next answers show the effect, on a clock in the test's hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/ups_sim.h"

namespace {

using jx3sim::SimOptions;
using jx3sim::Simulator;

std::vector<std::string> Fields(const std::string& wire) {
    std::vector<std::string> out(1);
    for (std::size_t i = 1; i < wire.size() && wire[i] != '\r'; ++i) {
        if (wire[i] == ' ') {
            out.emplace_back();
        } else {
            out.back() += wire[i];
        }
    }
    return out;
}

// A unit whose minutes last `minute` seconds, on the test's clock.
struct Unit {
    explicit Unit(int mode = jx3sim::kCommandsAck, double minute = 60.0)
        : sim(Options(mode, minute)) {
        sim.clock = [this] { return now; };
    }
    static SimOptions Options(int mode, double minute) {
        SimOptions o;
        o.drift = false;
        o.command_mode = mode;
        o.minute_seconds = minute;
        return o;
    }
    std::string Bits() { return Fields(sim.Respond("Q1\r")).at(7); }
    double Q1(std::size_t k) { return std::atof(Fields(sim.Respond("Q1\r")).at(k).c_str()); }
    double Q6(std::size_t k) { return std::atof(Fields(sim.Respond("Q6\r")).at(k).c_str()); }

    double now = 1000.0;
    Simulator sim;
};

TEST(SimCommands, QuickTestRaisesTheTestBitTenSecondsWithTheBatterySagging) {
    Unit u;
    const double cell = u.Q1(5);
    const double string_v = u.Q6(11);
    ASSERT_EQ(u.Bits(), "00000001");
    EXPECT_EQ(u.sim.Respond("T\r"), "(ACK\r");
    EXPECT_EQ(u.Bits(), "00000101");
    EXPECT_LT(u.Q1(5), cell);
    EXPECT_LT(u.Q6(11), string_v);
    u.now += 9.5;
    EXPECT_EQ(u.Bits()[5], '1');
    u.now += 1.0;
    EXPECT_EQ(u.Bits(), "00000001");
    EXPECT_DOUBLE_EQ(u.Q1(5), cell);
}

TEST(SimCommands, TimedTestLastsItsMinutesAndCTEndsIt) {
    Unit u(jx3sim::kCommandsAck, 1.0);  // a minute of 1 s
    EXPECT_EQ(u.sim.Respond("T05\r"), "(ACK\r");
    u.now += 4.9;
    EXPECT_EQ(u.Bits()[5], '1');
    u.now += 0.2;
    EXPECT_EQ(u.Bits()[5], '0');
    EXPECT_EQ(u.sim.Respond("T99\r"), "(ACK\r");
    EXPECT_EQ(u.Bits()[5], '1');
    EXPECT_EQ(u.sim.Respond("CT\r"), "(ACK\r");
    EXPECT_EQ(u.Bits()[5], '0');
}

TEST(SimCommands, DeepTestRunsUntilTheChargeIsLow) {
    Unit u(jx3sim::kCommandsAck, 1.0);
    const double charge = u.Q6(15);
    EXPECT_EQ(u.sim.Respond("TL\r"), "(ACK\r");
    u.now += 1.0;
    EXPECT_EQ(u.Bits()[5], '1');
    EXPECT_LT(u.Q6(15), charge);
    EXPECT_GT(u.Q6(15), 25.0);
    u.now += 10.0;
    EXPECT_EQ(u.Bits()[5], '0');
    EXPECT_NEAR(u.Q6(15), 25.0, 1.0);
}

TEST(SimCommands, QFlipsTheBeeperBit) {
    Unit u;
    EXPECT_EQ(u.sim.Respond("Q\r"), "(ACK\r");
    EXPECT_EQ(u.Bits()[7], '0');
    EXPECT_EQ(u.sim.Respond("Q\r"), "(ACK\r");
    EXPECT_EQ(u.Bits()[7], '1');
}

TEST(SimCommands, ShutdownDropsTheOutputAndReturnsAndCCancels) {
    Unit u(jx3sim::kCommandsAck, 10.0);  // a minute of 10 s
    const double out = u.Q1(2);
    ASSERT_GT(out, 100.0);
    EXPECT_EQ(u.sim.Respond("S.5R0002\r"), "(ACK\r");  // off in 5 s, back 20 s later
    EXPECT_EQ(u.Bits()[6], '1');
    EXPECT_DOUBLE_EQ(u.Q1(2), out);
    u.now += 5.1;
    EXPECT_EQ(u.Q1(2), 0.0);
    EXPECT_EQ(u.Q6(4), 0.0);
    EXPECT_EQ(u.Q6(8), 0.0);
    EXPECT_EQ(u.Bits()[6], '1');
    u.now += 20.0;
    EXPECT_DOUBLE_EQ(u.Q1(2), out);
    EXPECT_EQ(u.Bits()[6], '0');

    EXPECT_EQ(u.sim.Respond("S01\r"), "(ACK\r");  // off in 10 s, stays off
    u.now += 10.1;
    EXPECT_EQ(u.Q1(2), 0.0);
    u.now += 1000.0;
    EXPECT_EQ(u.Q1(2), 0.0);
    EXPECT_EQ(u.sim.Respond("C\r"), "(ACK\r");
    EXPECT_DOUBLE_EQ(u.Q1(2), out);
    EXPECT_EQ(u.Bits()[6], '0');

    EXPECT_EQ(u.sim.Respond("S.3\r"), "(ACK\r");
    EXPECT_EQ(u.sim.Respond("C\r"), "(ACK\r");  // cancelled before it dropped
    u.now += 100.0;
    EXPECT_DOUBLE_EQ(u.Q1(2), out);
}

TEST(SimCommands, CommandsItCannotTakeAreRefused) {
    for (const char* bad : {"T00\r", "S.1\r", "S11\r", "S.5R0000\r", "S.5R12\r", "Tx5\r"}) {
        Unit u;
        EXPECT_EQ(u.sim.Respond(bad), "(NAK\r") << bad;
        EXPECT_EQ(u.Bits(), "00000001") << bad;
    }
}

TEST(SimCommands, EachModeAnswersAndActsAsItSays) {
    const struct {
        int mode;
        const char* answer;
        bool acts;
    } cases[] = {
        {jx3sim::kCommandsAck, "(ACK\r", true},
        {jx3sim::kCommandsSilent, "", true},
        {jx3sim::kCommandsNak, "(NAK\r", false},
        {jx3sim::kCommandsIgnore, "", false},
    };
    for (const auto& c : cases) {
        Unit u(c.mode);
        EXPECT_EQ(u.sim.Respond("Q\r"), c.answer) << jx3sim::kCommandModeNames[c.mode];
        EXPECT_EQ(u.Bits()[7], c.acts ? '0' : '1') << jx3sim::kCommandModeNames[c.mode];
        // The poll answers are the same in every mode.
        EXPECT_EQ(Fields(u.sim.Respond("Q1\r")).size(), 8u);
    }
}

}  // namespace
