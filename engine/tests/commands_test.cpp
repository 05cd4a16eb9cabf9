// Commands to a UPS: the bytes each one is sent as, the checks that keep a
// bad one off the line, what its answer and the next records' status bits
// make of it, and the rounds sending it only between two rounds.
#include "engine/commands.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/rounds.h"
#include "engine/tests/fake_line.h"

namespace {

using jx3engine::CommandDelays;
using jx3engine::CommandError;
using jx3engine::CommandEvent;
using jx3engine::CommandOutcome;
using jx3engine::CommandQueue;
using jx3engine::CommandRequest;
using jx3engine::StatusBits;

TEST(CommandBytes, EachCommandAsTheUnitReadsIt) {
    struct Case {
        const char* name;
        const char* value;
        CommandDelays delays;
        const char* bytes;
    };
    const Case cases[] = {
        {"test.battery.start.quick", "", {30, 180}, "T\r"},
        {"test.battery.start.deep", "", {30, 180}, "TL\r"},
        {"test.battery.start", "5", {30, 180}, "T05\r"},
        {"test.battery.start", "01", {30, 180}, "T01\r"},
        {"test.battery.start", "99", {30, 180}, "T99\r"},
        {"test.battery.stop", "", {30, 180}, "CT\r"},
        {"beeper.toggle", "", {30, 180}, "Q\r"},
        {"beeper.enable", "", {30, 180}, "Q\r"},
        {"beeper.disable", "", {30, 180}, "Q\r"},
        {"shutdown.stayoff", "", {30, 180}, "S.5\r"},
        {"shutdown.return", "", {30, 180}, "S.5R0003\r"},
        {"shutdown.return", "", {12, 60}, "S.2R0001\r"},
        {"shutdown.return", "", {54, 120}, "S.9R0002\r"},
        {"shutdown.return", "", {60, 6000}, "S01R0100\r"},
        {"shutdown.return", "", {600, 599940}, "S10R9999\r"},
        {"shutdown.stayoff", "", {540, 180}, "S09\r"},
        {"shutdown.stop", "", {30, 180}, "C\r"},
    };
    for (const Case& c : cases) {
        const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(c.name);
        ASSERT_NE(row, nullptr) << c.name;
        std::string why;
        EXPECT_EQ(jx3engine::CommandBytes(*row, c.value, c.delays, &why), c.bytes)
            << c.name << " " << c.value << ": " << why;
    }
}

TEST(CommandBytes, ValuesOutOfRangeAreRefused) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"test.battery.start", ""},
        {"test.battery.start", "0"},
        {"test.battery.start", "100"},
        {"test.battery.start", "5x"},
        {"test.battery.start", "-1"},
        {"test.battery.start", " 5"},
        {"test.battery.start", "1234567890"},
        {"beeper.toggle", "1"},
        {"shutdown.return", "30"},
        {"test.battery.start.quick", "10"},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(
            jx3engine::CommandBytes(*jx3driver::UpsCommandNamed(c.name), c.value, {30, 180}, &why),
            "")
            << c.name << " \"" << c.value << "\"";
        EXPECT_FALSE(why.empty());
    }
}

TEST(CommandDelays, OnlyDelaysTheUnitCanSpell) {
    const struct {
        const char* var;
        const char* value;
        bool ok;
    } cases[] = {
        {"ups.delay.shutdown", "12", true},  {"ups.delay.shutdown", "54", true},
        {"ups.delay.shutdown", "60", true},  {"ups.delay.shutdown", "600", true},
        {"ups.delay.shutdown", "6", false},  {"ups.delay.shutdown", "13", false},
        {"ups.delay.shutdown", "61", false}, {"ups.delay.shutdown", "660", false},
        {"ups.delay.shutdown", "", false},   {"ups.delay.shutdown", "1e2", false},
        {"ups.delay.start", "60", true},     {"ups.delay.start", "599940", true},
        {"ups.delay.start", "0", false},     {"ups.delay.start", "59", false},
        {"ups.delay.start", "90", false},    {"ups.delay.start", "600000", false},
        {"ups.delay.reboot", "60", false},
    };
    for (const auto& c : cases) {
        CommandDelays d{30, 180};
        std::string why;
        const CommandError e = jx3engine::ParseDelay(c.var, c.value, &d, &why);
        EXPECT_EQ(e == CommandError::None, c.ok) << c.var << "=" << c.value << ": " << why;
        if (!c.ok) {
            EXPECT_EQ(d.shutdown, 30);
            EXPECT_EQ(d.start, 180);
        }
    }
}

TEST(CommandReply, WhatEachAnswerMeans) {
    using jx3engine::CommandReply;
    EXPECT_EQ(jx3engine::ReadReply("", false), CommandReply::Taken);  // older firmware: nothing
    EXPECT_EQ(jx3engine::ReadReply("(ACK", true), CommandReply::Taken);
    EXPECT_EQ(jx3engine::ReadReply("(NAK", true), CommandReply::Refused);
    EXPECT_EQ(jx3engine::ReadReply("", true), CommandReply::Unknown);  // a carriage return alone
    EXPECT_EQ(jx3engine::ReadReply("(ACK", false), CommandReply::Unknown);  // no end, or more after
    EXPECT_EQ(jx3engine::ReadReply("(220.0 221.0", true), CommandReply::Unknown);
    EXPECT_EQ(jx3engine::ReadReply("(ack", true), CommandReply::Unknown);
}

StatusBits Bits(const char* text) {
    StatusBits b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = text[i] == '1';
    return b;
}

// A queue with its outcomes kept, and the asker's.
struct Queue {
    explicit Queue(std::size_t depth = CommandQueue::kDepth)
        : q(
              [this](const CommandEvent& e, const jx3engine::CommandDone& done) {
                  emitted.push_back(e);
                  if (done) done(e);
              },
              depth) {}

    jx3engine::CommandSubmitted Ask(const std::string& command, const std::string& value = "",
                                    bool may_shutdown = false) {
        CommandRequest r;
        r.data_id = 1;
        r.command = command;
        r.value = value;
        r.who = "admin";
        r.where = "test";
        r.may_shutdown = may_shutdown;
        return q.Submit(
            ++id, r, [this](const CommandEvent& e) { heard.push_back(e); }, context);
    }

    CommandQueue q;
    StatusBits bits = Bits("00000001");
    CommandQueue::Context context{true, true, &bits};
    uint64_t id = 0;
    std::vector<CommandEvent> emitted;
    std::vector<CommandEvent> heard;
};

TEST(CommandQueue, BadInputNeverQueues) {
    const struct {
        const char* what;
        std::function<void(Queue&)> setup;
        const char* command;
        const char* value;
        bool may_shutdown;
        CommandError error;
    } cases[] = {
        {"unknown command", {}, "load.off", "", true, CommandError::NotSupported},
        {"value out of range", {}, "test.battery.start", "100", false, CommandError::InvalidValue},
        {"value to a command without one",
         {},
         "beeper.toggle",
         "1",
         false,
         CommandError::InvalidValue},
        {"commands not enabled", [](Queue& s) { s.context.allowed = false; }, "beeper.toggle", "",
         false, CommandError::Disabled},
        {"shutdown without the permission",
         {},
         "shutdown.return",
         "",
         false,
         CommandError::AccessDenied},
        {"stale UPS", [](Queue& s) { s.context.fresh = false; }, "beeper.toggle", "", false,
         CommandError::Stale},
        {"second shutdown while one is queued",
         [](Queue& s) { ASSERT_EQ(s.Ask("shutdown.stayoff", "", true).error, CommandError::None); },
         "shutdown.return", "", true, CommandError::ShutdownPending},
        {"shutdown while the unit shows one", [](Queue& s) { s.bits = Bits("00000011"); },
         "shutdown.return", "", true, CommandError::ShutdownPending},
        {"beeper.enable without the beeper's state", [](Queue& s) { s.context.bits = nullptr; },
         "beeper.enable", "", false, CommandError::NotSupported},
        {"full queue",
         [](Queue& s) {
             for (std::size_t k = 0; k < CommandQueue::kDepth; ++k)
                 ASSERT_EQ(s.Ask("beeper.toggle").error, CommandError::None);
         },
         "test.battery.start.quick", "", false, CommandError::QueueFull},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Queue s;
        if (c.setup) c.setup(s);
        const std::size_t before = s.q.queued();
        const auto r = s.Ask(c.command, c.value, c.may_shutdown);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(r.id, 0u);
        EXPECT_FALSE(r.why.empty());
        EXPECT_EQ(s.q.queued(), before);
        EXPECT_TRUE(s.emitted.empty());
    }
}

TEST(CommandQueue, ShutdownStopIsNoShutdownAndIsTakenWhileOneIsPending) {
    Queue s;
    s.bits = Bits("00000011");
    EXPECT_EQ(s.Ask("shutdown.stop").error, CommandError::None);
}

TEST(CommandQueue, TakenThenConfirmedByItsBit) {
    Queue s;
    ASSERT_EQ(s.Ask("test.battery.start.quick").error, CommandError::None);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "T\r");
    EXPECT_TRUE(s.q.busy());
    s.q.Answered("(ACK", true, 100);
    ASSERT_EQ(s.heard.size(), 1u);
    EXPECT_EQ(s.heard[0].outcome, CommandOutcome::Taken);
    EXPECT_FALSE(s.heard[0].final);
    EXPECT_EQ(s.heard[0].bytes, "T\r");
    StatusBits before = Bits("00000001");
    s.q.Observe(&before, 101);  // not yet
    EXPECT_EQ(s.heard.size(), 1u);
    StatusBits testing = Bits("00000101");
    s.q.Observe(&testing, 102);
    ASSERT_EQ(s.heard.size(), 2u);
    EXPECT_EQ(s.heard[1].outcome, CommandOutcome::Confirmed);
    EXPECT_TRUE(s.heard[1].final);
    EXPECT_EQ(s.heard[1].request.who, "admin");
    EXPECT_EQ(s.emitted.size(), 2u);  // the log and the exports heard the same
}

// What the self-test schedule asks before it sends a test of its own: a
// client's start queued, on its way or waiting for its bit counts; a stop
// or the beeper does not.
TEST(CommandQueue, ATestIsPendingFromItsQueuingToItsBit) {
    Queue s;
    ASSERT_EQ(s.Ask("beeper.toggle").error, CommandError::None);
    ASSERT_EQ(s.Ask("test.battery.stop").error, CommandError::None);
    EXPECT_FALSE(s.q.TestPending());
    ASSERT_EQ(s.Ask("test.battery.start", "5").error, CommandError::None);
    EXPECT_TRUE(s.q.TestPending());  // queued
    EXPECT_EQ(s.q.TakeNext(&s.bits), "Q\r");
    s.q.Answered("(ACK", true, 100);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "CT\r");
    s.q.Answered("(ACK", true, 101);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "T05\r");
    EXPECT_TRUE(s.q.TestPending());  // on its way
    s.q.Answered("(ACK", true, 102);
    EXPECT_TRUE(s.q.TestPending());  // waiting for its bit
    StatusBits testing = Bits("00000101");
    s.q.Observe(&testing, 103);
    EXPECT_FALSE(s.q.TestPending());
}

TEST(CommandQueue, NotConfirmedWithinAFewRecords) {
    Queue s;
    ASSERT_EQ(s.Ask("shutdown.stayoff", "", true).error, CommandError::None);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "S.5\r");
    s.q.Answered("", false, 100);  // older firmware: no answer
    for (int k = 0; k < CommandQueue::kConfirmRounds; ++k) s.q.Observe(&s.bits, 101 + k);
    ASSERT_EQ(s.heard.size(), 2u);
    EXPECT_EQ(s.heard[1].outcome, CommandOutcome::NotConfirmed);
    // Once it is over, another shutdown may be asked for.
    EXPECT_EQ(s.Ask("shutdown.return", "", true).error, CommandError::None);
}

TEST(CommandQueue, RefusedByTheUnit) {
    for (const auto& [answer, whole] : std::vector<std::pair<std::string, bool>>{
             {"(NAK", true}, {"(ACK", false}, {"garbage", true}}) {
        Queue s;
        ASSERT_EQ(s.Ask("beeper.toggle").error, CommandError::None);
        EXPECT_EQ(s.q.TakeNext(&s.bits), "Q\r");
        s.q.Answered(answer, whole, 100);
        ASSERT_EQ(s.heard.size(), 1u) << answer;
        EXPECT_EQ(s.heard[0].outcome, CommandOutcome::RefusedByUps) << answer;
        EXPECT_TRUE(s.heard[0].final);
        s.q.Observe(&s.bits, 101);
        EXPECT_EQ(s.heard.size(), 1u);  // nothing is watched for it
    }
}

TEST(CommandQueue, BeeperToggleFlipsAndEnableIsSentOnlyWhenNeeded) {
    Queue s;
    ASSERT_EQ(s.Ask("beeper.enable").error, CommandError::None);  // on already
    ASSERT_EQ(s.Ask("beeper.toggle").error, CommandError::None);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "Q\r");  // the enable was confirmed, unsent
    ASSERT_EQ(s.heard.size(), 1u);
    EXPECT_EQ(s.heard[0].outcome, CommandOutcome::Confirmed);
    EXPECT_EQ(s.heard[0].bytes, "");
    s.q.Answered("(ACK", true, 100);
    StatusBits off = Bits("00000000");
    s.q.Observe(&off, 101);
    ASSERT_EQ(s.heard.size(), 3u);
    EXPECT_EQ(s.heard[2].outcome, CommandOutcome::Confirmed);
}

TEST(CommandQueue, DroppedWhenThePortFails) {
    Queue s;
    ASSERT_EQ(s.Ask("test.battery.start", "10").error, CommandError::None);
    ASSERT_EQ(s.Ask("beeper.toggle").error, CommandError::None);
    EXPECT_EQ(s.q.TakeNext(&s.bits), "T10\r");
    s.q.DropAll("the port failed", 100);
    ASSERT_EQ(s.heard.size(), 2u);
    for (const CommandEvent& e : s.heard) {
        EXPECT_EQ(e.outcome, CommandOutcome::Dropped);
        EXPECT_TRUE(e.final);
    }
    EXPECT_EQ(s.q.TakeNext(&s.bits), "");
}

// --- on the line --------------------------------------------------------------

// A client of two poll commands, "RT\r" then "Q1\r", with commands of its
// own between rounds; `events` keeps the order of what happened.
class CommandClient : public jx3engine::RoundClient {
  public:
    explicit CommandClient(jx3engine::RoundTiming t) : timing_(t) {}
    int Baud() const override { return 2400; }
    jx3engine::RoundTiming Timing() const override { return timing_; }
    bool Stopping() const override { return stopped; }
    bool BeginRound() override {
        events.push_back("round");
        step_ = 0;
        Send("RT\r");
        return true;
    }
    jx3engine::FeedResult Feed(unsigned char* bytes, std::size_t n) override {
        jx3engine::FeedResult r;
        const std::string in(reinterpret_cast<const char*>(bytes), n);
        if (in != "\r") {
            held_ += in;
            return r;
        }
        const bool good = !held_.empty() && held_[0] == '(';
        held_.clear();
        if (!good) {
            r.more = false;  // refused: no record
            return r;
        }
        if (++step_ == 1) {
            Send("Q1\r");
            return r;
        }
        r.more = false;
        r.published = true;
        return r;
    }
    void Reset() override {}
    void RoundStarted() override {}
    void RoundEnded(jx3engine::RoundEnd) override { events.push_back("ended"); }
    void PortChanged(bool) override {}
    void PortTakenAtStart() override { stopped = true; }
    std::string NextCommand() override {
        if (commands.empty()) return {};
        std::string c = commands.front();
        commands.pop_front();
        events.push_back("command " + c);
        return c;
    }
    void CommandAnswered(const std::string& answer, bool whole) override {
        events.push_back("answered \"" + answer + "\"" + (whole ? "" : " part"));
    }
    void CommandsLost(const std::string&) override { events.push_back("lost"); }

    jx3engine::PortRounds* rounds = nullptr;
    bool stopped = false;
    std::deque<std::string> commands;
    std::vector<std::string> events;

  private:
    void Send(const std::string& c) {
        rounds->Send(reinterpret_cast<const unsigned char*>(c.data()), c.size());
    }
    jx3engine::RoundTiming timing_;
    int step_ = 0;
    std::string held_;
};

struct Line {
    explicit Line(double interval) : client(Timing(interval)) {
        auto owned = std::make_unique<jx3test::FakeLine>(io);
        line = owned.get();
        rounds = std::make_unique<jx3engine::PortRounds>(io, std::move(owned), client);
        client.rounds = rounds.get();
        rounds->SetPort("/dev/fake", "data id 1 on /dev/fake");
    }
    ~Line() {
        client.stopped = true;
        rounds->Close();
        io.poll();
    }
    static jx3engine::RoundTiming Timing(double interval) {
        jx3engine::RoundTiming t;
        t.interval = interval;
        t.round_timeout = interval;
        t.answer_quiet = 0.05;
        return t;
    }
    bool RunUntil(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool Sent(const std::string& s) {
        return RunUntil([&] { return line->sent() == s; });
    }
    void RunFor(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_one_until(until);
        }
    }
    // One round answered at once.
    void Round(const std::string& before) {
        ASSERT_TRUE(Sent(before + "RT\r"));
        line->Arrive("(a\r");
        ASSERT_TRUE(Sent(before + "RT\rQ1\r"));
        line->Arrive("(b\r");
    }
    bool Event(const std::string& e) {
        return RunUntil([&] {
            for (const std::string& x : client.events)
                if (x == e) return true;
            return false;
        });
    }

    boost::asio::io_context io;
    CommandClient client;
    jx3test::FakeLine* line = nullptr;
    std::unique_ptr<jx3engine::PortRounds> rounds;
};

// Between a round's start and its end nothing but its own commands goes
// out, and no round starts while a command waits for its answer.
void ExpectNeverInsideARound(const std::vector<std::string>& events) {
    bool in_round = false;
    bool in_command = false;
    for (const std::string& e : events) {
        if (e == "round") {
            EXPECT_FALSE(in_command) << "a round started inside a command's slot";
            in_round = true;
        } else if (e == "ended") {
            in_round = false;
        } else if (e.rfind("command ", 0) == 0) {
            EXPECT_FALSE(in_round) << "a command went out inside a round";
            in_command = true;
        } else if (e.rfind("answered", 0) == 0 || e == "lost") {
            in_command = false;
        }
    }
}

TEST(CommandsOnTheLine, SentAfterTheRoundsRecordAndAnswersRead) {
    const struct {
        const char* arrive;  // the unit's answer to the command
        const char* heard;
    } cases[] = {
        {"(ACK\r", "answered \"(ACK\""},
        {"(ACK\r\n", "answered \"(ACK\""},
        {"(NAK\r", "answered \"(NAK\""},
        {"", "answered \"\" part"},
        {"(ACK\rmore", "answered \"(ACKmore\" part"},
        {"(AC", "answered \"(AC\" part"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrive);
        Line l(600.0);
        l.client.commands.push_back("T\r");
        l.rounds->Open(true);
        l.Round("");
        // The command is held until the round published its record.
        ASSERT_TRUE(l.Sent("RT\rQ1\rT\r"));
        ASSERT_EQ(l.rounds->state(), jx3engine::PortRounds::State::Command);
        if (*c.arrive != '\0') l.line->Arrive(c.arrive);
        ASSERT_TRUE(l.Event(c.heard));
        EXPECT_EQ(l.rounds->state(), jx3engine::PortRounds::State::Idle);
        ExpectNeverInsideARound(l.client.events);
    }
}

TEST(CommandsOnTheLine, ARoundDueInTheSlotWaitsAndACommandQueuedMidRoundWaits) {
    // Interval 1 s; the answers of the first round come late (0.6 s), so
    // the command's slot (the longest answer and the quiet window) runs
    // over the next tick, which waits for it.
    Line l(1.0);
    l.rounds->Open(true);
    ASSERT_TRUE(l.Sent("RT\r"));
    l.line->Arrive("(a\r");
    ASSERT_TRUE(l.Sent("RT\rQ1\r"));
    // Mid-round a command is queued: it must not go out now.
    l.client.commands.push_back("Q\r");
    l.rounds->CommandQueued();
    EXPECT_EQ(l.line->sent(), "RT\rQ1\r");
    l.RunFor(std::chrono::milliseconds(600));
    EXPECT_EQ(l.line->sent(), "RT\rQ1\r");
    l.line->Arrive("(b\r");
    ASSERT_TRUE(l.Sent("RT\rQ1\rQ\r"));
    ASSERT_TRUE(l.Event("answered \"\" part"));  // no answer: older firmware
    ASSERT_TRUE(l.Sent("RT\rQ1\rQ\rRT\r"));
    ExpectNeverInsideARound(l.client.events);
    // The round that waited came once the slot ended, not inside it.
    const auto& ev = l.client.events;
    ASSERT_GE(ev.size(), 5u);
    EXPECT_EQ(ev[2], "command Q\r");
    EXPECT_EQ(ev[3], "answered \"\" part");
    EXPECT_EQ(ev[4], "round");
}

TEST(CommandsOnTheLine, NoCommandAfterARoundWithoutARecord) {
    Line l(1.0);
    l.client.commands.push_back("T\r");
    l.rounds->Open(true);
    ASSERT_TRUE(l.Sent("RT\r"));
    l.line->Arrive("x\r");  // refused: no record
    ASSERT_TRUE(l.Event("ended"));
    l.RunFor(std::chrono::milliseconds(300));
    EXPECT_EQ(l.line->sent(), "RT\r");
    // The next round publishes; then the command goes.
    l.Round("RT\r");
    ASSERT_TRUE(l.Sent("RT\rRT\rQ1\rT\r"));
    ExpectNeverInsideARound(l.client.events);
}

TEST(CommandsOnTheLine, ThePortFailingInTheSlotLosesTheCommands) {
    Line l(600.0);
    l.client.commands.push_back("T\r");
    l.rounds->Open(true);
    l.Round("");
    ASSERT_TRUE(l.Sent("RT\rQ1\rT\r"));
    l.line->Fail(5);
    ASSERT_TRUE(l.Event("lost"));
    EXPECT_EQ(l.rounds->state(), jx3engine::PortRounds::State::Closed);
}

}  // namespace
