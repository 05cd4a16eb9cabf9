// The rounds of a port on a fake line: what the line does (pieces, a stray
// carriage return, CR LF, silence, a failure) decides how each round ends,
// and nothing reaches the client that is not an answer of its round.
#include "engine/rounds.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tests/fake_line.h"

namespace {

using jx3engine::FeedResult;
using jx3engine::PortRounds;
using jx3engine::RoundEnd;
using jx3test::FakeLine;

// A client of two commands, "RT\r" then "Q1\r", each answered by "(" and
// text; the second answer makes the record.
class TwoStepClient : public jx3engine::RoundClient {
  public:
    explicit TwoStepClient(jx3engine::RoundTiming timing) : timing_(timing) {}

    int Baud() const override { return 2400; }
    jx3engine::RoundTiming Timing() const override { return timing_; }
    bool Stopping() const override { return stopped; }
    bool BeginRound() override {
        step_ = 0;
        held_.clear();
        Send("RT\r");
        return true;
    }
    FeedResult Feed(unsigned char* bytes, std::size_t n) override {
        FeedResult r;
        const std::string in(reinterpret_cast<const char*>(bytes), n);
        fed += in;
        if (in != "\r") {
            held_ += in;
            return r;
        }
        answers.push_back(held_);
        const bool good = !held_.empty() && held_[0] == '(' && step_ < 2;
        held_.clear();
        if (!good) {
            r.more = false;
            return r;
        }
        if (++step_ == 1) {
            Send("Q1\r");
            return r;
        }
        ++records;
        r.more = false;
        r.published = true;
        return r;
    }
    void Reset() override {
        ++resets;
        step_ = 3;  // takes nothing until the next round
    }
    void RoundStarted() override { ++started; }
    void RoundEnded(RoundEnd how) override { ended.push_back(how); }
    void PortChanged(bool open) override { ports.push_back(open); }
    void PortTakenAtStart() override {
        taken_at_start = true;
        stopped = true;
    }

    PortRounds* rounds = nullptr;
    bool stopped = false;
    bool taken_at_start = false;
    std::string fed;  // every byte handed over
    std::vector<std::string> answers;
    int records = 0;
    int resets = 0;
    int started = 0;
    std::vector<RoundEnd> ended;
    std::vector<bool> ports;

  private:
    void Send(const std::string& command) {
        rounds->Send(reinterpret_cast<const unsigned char*>(command.data()), command.size());
    }

    jx3engine::RoundTiming timing_;
    int step_ = 0;
    std::string held_;
};

// Timing for tests: one round per test unless it waits for the next.
jx3engine::RoundTiming Timing(double answer_quiet, double round_timeout = 60.0) {
    jx3engine::RoundTiming t;
    t.interval = 600.0;
    t.round_timeout = round_timeout;
    t.answer_quiet = answer_quiet;
    return t;
}

struct Port {
    explicit Port(jx3engine::RoundTiming timing) : client(timing) {
        auto owned = std::make_unique<FakeLine>(io);
        line = owned.get();
        rounds = std::make_unique<PortRounds>(io, std::move(owned), client);
        client.rounds = rounds.get();
        rounds->SetPort("/dev/fake", "data id 1 on /dev/fake");
    }
    ~Port() {
        client.stopped = true;
        rounds->Close();
        io.poll();
    }

    // Runs the loop until `done`, for at most 20 s (a busy machine is slow,
    // never this slow).
    bool RunUntil(const std::function<bool()>& done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            io.restart();
            io.run_one_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Runs the loop for `d` of real time: what is due in it happens.
    void RunFor(std::chrono::milliseconds d) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            io.restart();
            io.run_one_until(until);
        }
    }
    bool Sent(const std::string& s) {
        return RunUntil([&] { return line->sent() == s; });
    }
    // Each piece arrives once the one before was read.
    void Pieces(const std::vector<std::string>& pieces) {
        for (const std::string& p : pieces) {
            line->Arrive(p);
            ASSERT_TRUE(RunUntil([&] { return line->unread() == 0; }));
        }
    }

    boost::asio::io_context io;
    TwoStepClient client;
    FakeLine* line = nullptr;
    std::unique_ptr<PortRounds> rounds;
};

TEST(Rounds, AnAnswerInPiecesAndOneEndingInCrLfMakeTheRecord) {
    Port p(Timing(0.02));
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    // A byte or two at a time: the head of an answer trickling in, read
    // on once the rest should be in (the port parked meanwhile).
    p.Pieces({"(", "RT", " o", "k", "\r"});
    ASSERT_TRUE(p.Sent("RT\rQ1\r"));
    p.Pieces({"(Q1 ok\r\n"});
    ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
    EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::Published});
    EXPECT_EQ(p.client.records, 1);
    EXPECT_EQ(p.client.answers, (std::vector<std::string>{"(RT ok", "(Q1 ok"}));
    // The line feed belongs to the carriage return: the client never sees it.
    EXPECT_EQ(p.client.fed.find('\n'), std::string::npos);
    EXPECT_EQ(p.rounds->answers()[0], "(RT ok");
    EXPECT_EQ(p.rounds->answers()[1], "(Q1 ok");
    EXPECT_TRUE(p.line->parked_ever());
    EXPECT_EQ(p.rounds->state(), PortRounds::State::Idle);
    EXPECT_EQ(p.client.resets, 0);
}

// A carriage return followed by anything but one line feed while the line
// should be quiet was not the answer's end: the round is given up, nothing
// is published, and the client is reset.
TEST(Rounds, BytesAfterACarriageReturnWithinTheQuietWindowGiveTheRoundUp) {
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* quoted;  // what the warning quotes of the bytes after it
    };
    const Case cases[] = {
        {"in the same read", {"(RT\r ok\r"}, "carriage return (\" ok\\r\")"},
        {"in the next read", {"(RT\r", " ok\r"}, "carriage return (\" ok\\r\")"},
        {"a second line feed", {"(RT ok\r\n", "\n"}, "carriage return (\"\\x0a\")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The window is long: the bytes surely come within it.
        Port p(Timing(30.0));
        p.rounds->Open(true);
        ASSERT_TRUE(p.Sent("RT\r"));
        testing::internal::CaptureStderr();
        p.Pieces(c.pieces);
        ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::Refused});
        EXPECT_EQ(p.client.records, 0);
        EXPECT_EQ(p.client.resets, 1);
        // Its carriage return never reached the client; no second command.
        EXPECT_TRUE(p.client.answers.empty());
        EXPECT_EQ(p.line->sent(), "RT\r");
        EXPECT_NE(log.find("round 1: the answer \""), std::string::npos) << log;
        EXPECT_NE(log.find(c.quoted), std::string::npos) << log;
        EXPECT_NE(log.find("no record this round"), std::string::npos) << log;
    }
}

// Bytes the port holds when the window ends came within it as far as the
// host can tell: they are read first, and decide.
TEST(Rounds, BytesWaitingUnreadWhenTheWindowEndsDecide) {
    Port p(Timing(0.02));
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    p.Pieces({"(RT ok\r"});
    p.line->Hold(true);
    p.line->Arrive("more");
    p.RunFor(std::chrono::milliseconds(200));  // ten windows
    EXPECT_TRUE(p.client.ended.empty());
    EXPECT_TRUE(p.client.answers.empty());
    p.line->Hold(false);
    ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
    EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::Refused});
    EXPECT_EQ(p.client.records, 0);
}

TEST(Rounds, AnAnswerRefusedByTheClientEndsTheRoundWithItsWords) {
    Port p(Timing(0.02));
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    testing::internal::CaptureStderr();
    p.Pieces({"NAK\r"});
    ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::Refused});
    EXPECT_NE(log.find("data id 1 on /dev/fake: round 1: the answer \"NAK\" to \"RT\\r\" was "
                       "refused; no record this round"),
              std::string::npos)
        << log;
}

TEST(Rounds, ASilentLineTimesTheRoundOutAndAnswersAfterItAreDropped) {
    Port p(Timing(0.02, 0.3));
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::TimedOut});
    EXPECT_EQ(p.client.resets, 1);
    EXPECT_NE(log.find("round 1 timed out after 0.3 s waiting for the answer to \"RT\\r\""),
              std::string::npos)
        << log;
    // The late answer is no round's: the client never sees it.
    p.Pieces({"(RT late\r"});
    p.RunFor(std::chrono::milliseconds(100));
    EXPECT_TRUE(p.client.fed.empty());
    EXPECT_EQ(p.client.records, 0);
}

// What the line carries before a round's first command is dropped (and
// counted in the log), never handed over as an answer.
TEST(Rounds, BytesBeforeTheFirstCommandAreDroppedAndLogged) {
    Port p(Timing(0.02));
    p.line->Arrive("noise");
    testing::internal::CaptureStderr();
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("round 1: dropped 5 late bytes before \"RT\\r\" (\"noise\")"),
              std::string::npos)
        << log;
    p.Pieces({"(RT ok\r"});
    ASSERT_TRUE(p.Sent("RT\rQ1\r"));
    EXPECT_EQ(p.client.fed, "(RT ok\r");
}

// A port that fails mid-round is closed, the round abandoned, and the port
// opened again later; the rounds go on there.
TEST(Rounds, APortFailureAbandonsTheRoundAndTheReopenedPortPollsOn) {
    Port p(Timing(0.02));
    p.rounds->Open(true);
    ASSERT_TRUE(p.Sent("RT\r"));
    p.Pieces({"(RT"});
    testing::internal::CaptureStderr();
    p.line->Fail(EIO);
    ASSERT_TRUE(p.RunUntil([&] { return !p.client.ended.empty(); }));
    EXPECT_EQ(p.client.ended, std::vector<RoundEnd>{RoundEnd::Abandoned});
    EXPECT_EQ(p.client.resets, 1);
    EXPECT_EQ(p.rounds->state(), PortRounds::State::Closed);
    EXPECT_FALSE(p.line->open());
    // The next opening fails too; the one after it works.
    p.line->RefuseOpen("No such file or directory", false);
    ASSERT_TRUE(p.RunUntil([&] { return p.line->opens() == 3 && p.line->open(); }));
    ASSERT_TRUE(p.Sent("RT\rRT\r"));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("data id 1 on /dev/fake: port failed (Input/output error), closed; round 1 "
                       "abandoned; trying again in 0.5 s"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("cannot open the port: No such file or directory; trying again in 1 s"),
              std::string::npos)
        << log;
    EXPECT_EQ(p.client.ports, (std::vector<bool>{true, false, true}));
    p.Pieces({"(RT ok\r"});
    ASSERT_TRUE(p.Sent("RT\rRT\rQ1\r"));
    p.Pieces({"(Q1 ok\r"});
    ASSERT_TRUE(p.RunUntil([&] { return p.client.ended.size() == 2; }));
    EXPECT_EQ(p.client.ended.back(), RoundEnd::Published);
    EXPECT_EQ(p.client.records, 1);
    EXPECT_EQ(p.rounds->round_no(), 2u);
}

// At the first opening a port another program holds stops the host; later
// it is one more failure to try again.
TEST(Rounds, APortTakenByAnotherProgramStopsTheHostOnlyAtStart) {
    {
        Port p(Timing(0.02));
        p.line->RefuseOpen("the port is in use by another program", true);
        p.rounds->Open(true);
        EXPECT_TRUE(p.client.taken_at_start);
        EXPECT_TRUE(p.client.ports.empty());
    }
    {
        Port p(Timing(0.02));
        p.line->RefuseOpen("the port is in use by another program", true);
        p.rounds->Open(false);
        EXPECT_FALSE(p.client.taken_at_start);
        ASSERT_TRUE(p.Sent("RT\r"));
        EXPECT_EQ(p.line->opens(), 2);
    }
}

}  // namespace

namespace jx3engine {
namespace {

// The least a round takes, from the commands table and the shortest
// answers each form allows: at 2400 baud 9 bytes of commands, 73 of
// answers and 3 quiet windows of 10 bytes each; a quiet window given
// replaces the 10 byte times.
TEST(ShortestRound, CommandsAnswersAndQuietWindowsAtTheLineSpeed) {
    EXPECT_NEAR(ShortestRound(2400, std::nullopt), 112 * 10.0 / 2400, 1e-9);
    EXPECT_NEAR(ShortestRound(9600, 0.05), 82 * 10.0 / 9600 + 0.15, 1e-9);
    EXPECT_EQ(ShortestRound(0, std::nullopt), 0.0);
    // A pseudo-terminal: the quiet windows alone.
    EXPECT_NEAR(ShortestRound(2400, std::nullopt, false), 30 * 10.0 / 2400, 1e-9);
}

}  // namespace
}  // namespace jx3engine
