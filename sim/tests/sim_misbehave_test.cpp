// Misbehaviour on request, and serving a file descriptor: chunks, pauses,
// line rate, stop, end of file and a pseudo-terminal whose port is reopened.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/ups_sim.h"
#include "sim_support.h"

namespace {

using jx3driver::Answer;
using jx3sim::SimOptions;
using jx3sim::Simulator;
using Clock = std::chrono::steady_clock;

const char* const kCycle[] = {"RT\r", "Q1\r", "Q6\r"};

// The answers to `n` commands of the polling cycle.
std::vector<std::string> Answers(const SimOptions& o, int n) {
    Simulator sim(o);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(sim.Respond(kCycle[i % 3]));
    return out;
}

TEST(SimMisbehave, EachOptionHitsEveryKthCommandOnly) {
    SimOptions plain;
    plain.drift = false;
    const std::vector<std::string> normal = Answers(plain, 12);

    struct Case {
        int SimOptions::*option;
        int k;
        const char* name;
    };
    const Case cases[] = {
        {&SimOptions::silent_every, 3, "silent"},
        {&SimOptions::nak_every, 2, "nak"},
        {&SimOptions::noise_every, 4, "noise"},
        {&SimOptions::overflow_every, 5, "overflow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimOptions o = plain;
        o.*c.option = c.k;
        const std::vector<std::string> got = Answers(o, 12);
        for (int i = 0; i < 12; ++i) {
            const std::string& a = got[i];
            const std::string& want = normal[i];
            if ((i + 1) % c.k != 0) {
                EXPECT_EQ(a, want) << "command " << i + 1;
                continue;
            }
            if (c.option == &SimOptions::silent_every) {
                EXPECT_EQ(a, "") << "command " << i + 1;
            } else if (c.option == &SimOptions::nak_every) {
                EXPECT_EQ(a, "(NAK\r");
            } else if (c.option == &SimOptions::noise_every) {
                // A few bytes, none of them a carriage return, then the answer.
                ASSERT_GT(a.size(), want.size());
                const std::string noise = a.substr(0, a.size() - want.size());
                EXPECT_LE(noise.size(), 8u);
                EXPECT_EQ(noise.find('\r'), std::string::npos);
                EXPECT_EQ(a.substr(noise.size()), want);
            } else {
                EXPECT_EQ(a.front(), '(');
                EXPECT_EQ(a.find('\r'), a.size() - 1) << "the only CR ends it";
                EXPECT_GT(a.size() - 1, 4096u) << "more than the driver's buffer before the CR";
                EXPECT_EQ(a.substr(a.size() - 2), "9\r") << "framed as real units frame theirs";
            }
        }
    }
}

TEST(SimMisbehave, SilenceWinsOverNakAndNoiseAndUnknownCommandsCount) {
    SimOptions o;
    o.silent_every = 2;
    o.nak_every = 2;
    o.noise_every = 2;
    Simulator sim(o);
    EXPECT_EQ(sim.Respond("XX\r"), "(NAK\r");
    EXPECT_EQ(sim.Respond("RT\r"), "");
    EXPECT_EQ(sim.Respond("Q1\r"), sim.Wire(Answer::Q1));
    EXPECT_EQ(sim.commands(), 3u);
}

// --- line faults ------------------------------------------------------------

// Whether the byte at `pos` of a clean answer lies in a field the record
// stores as a number.
bool InNumericField(const std::string& wire, Answer which, std::size_t pos) {
    const auto index = static_cast<std::size_t>(std::count(wire.begin(), wire.begin() + pos, ' '));
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        if (row.answer != which || row.index != index) continue;
        return jx3driver::IsNumber(row.conv);
    }
    return false;
}

struct LineFault {
    int SimOptions::*option;
    const char* fault;
    // Checks the reply the fault hit and the one after it against the answers meant.
    void (*check)(const jx3sim::Reply& hit, const std::string& meant, Answer which,
                  const jx3sim::Reply& next, const std::string& next_meant);
};

void ExpectClean(const jx3sim::Reply& r, const std::string& meant) {
    EXPECT_EQ(r.Sent(), meant);
    EXPECT_EQ(r.fault, "");
}

const LineFault kLineFaults[] = {
    {&SimOptions::stray_cr_every, "stray-cr",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         ASSERT_EQ(hit.parts.size(), 2u);
         EXPECT_EQ(hit.parts[0].pause_ms, 0);
         // The rest comes as a USB adapter's next packet would.
         EXPECT_EQ(hit.parts[1].pause_ms, 16);
         const std::string& head = hit.parts[0].bytes;
         ASSERT_GE(head.size(), 2u);
         EXPECT_EQ(head.back(), '\r');
         EXPECT_LE(head.size() - 1, meant.size() - 2) << "after the \"(\", a byte at least left";
         EXPECT_EQ(head.substr(0, head.size() - 1) + hit.parts[1].bytes, meant);
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::stray_cr_now_every, "stray-cr-now",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         ASSERT_EQ(hit.parts.size(), 1u) << "the rest follows the stray CR without a pause";
         EXPECT_EQ(hit.parts[0].pause_ms, 0);
         std::string sent = hit.Sent();
         ASSERT_EQ(sent.size(), meant.size() + 1);
         const std::size_t cr = sent.find('\r');
         EXPECT_GE(cr, 1u);
         EXPECT_LE(cr, meant.size() - 2) << "after the \"(\", a byte at least left";
         sent.erase(cr, 1);
         EXPECT_EQ(sent, meant);
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::echo_every, "echo",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         EXPECT_EQ(hit.Sent(), meant + meant);
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::crlf_every, "crlf",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         ASSERT_EQ(hit.parts.size(), 1u);
         EXPECT_EQ(hit.Sent(), meant + "\n") << "the LF right after the CR, in the same reply";
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::bad_digit_every, "bad-digit",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer which, const jx3sim::Reply& next,
        const std::string& next_meant) {
         const std::string sent = hit.Sent();
         ASSERT_EQ(sent.size(), meant.size());
         std::vector<std::size_t> changed;
         for (std::size_t i = 0; i < sent.size(); ++i)
             if (sent[i] != meant[i]) changed.push_back(i);
         ASSERT_EQ(changed.size(), 1u) << sent;
         const std::size_t at = changed[0];
         EXPECT_TRUE(meant[at] >= '0' && meant[at] <= '9') << meant;
         EXPECT_TRUE(InNumericField(meant, which, at)) << meant << " at " << at;
         EXPECT_LT(at, meant.size() - 2) << "not the last byte, which the driver drops";
         const char b = sent[at];
         EXPECT_TRUE(b > 0x20 && b < 0x7F) << "printable";
         EXPECT_EQ(std::string("0123456789+-. ()").find(b), std::string::npos) << sent;
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::late_tail_every, "late-tail",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         const std::string head = hit.Sent();
         ASSERT_LT(head.size(), meant.size());
         EXPECT_EQ(meant.substr(0, head.size()), head);
         EXPECT_EQ(head.find('\r'), std::string::npos);
         EXPECT_EQ(next.Sent(), meant.substr(head.size()) + next_meant)
             << "the tail goes out after the next command, before its answer";
     }},
    {&SimOptions::burst_every, "burst",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         const std::string sent = hit.Sent();
         ASSERT_EQ(sent.size(), jx3sim::kBurstBytes + meant.size());
         EXPECT_EQ(sent.find('\r'), sent.size() - 1) << "no CR before the answer's own";
         EXPECT_EQ(sent.substr(jx3sim::kBurstBytes), meant);
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::noise_inside_every, "noise-inside",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         std::string sent = hit.Sent();
         ASSERT_EQ(sent.size(), meant.size() + 3);
         std::size_t at = 0;
         while (sent[at] == meant[at]) ++at;
         EXPECT_GE(at, 1u);
         EXPECT_LE(at, meant.size() - 2) << "before the answer's last byte at the latest";
         const std::string noise = sent.substr(at, 3);
         EXPECT_TRUE(
             std::any_of(noise.begin(), noise.end(), [](char c) { return c < 0x20 || c >= 0x7F; }));
         sent.erase(at, 3);
         EXPECT_EQ(sent, meant);
         ExpectClean(next, next_meant);
     }},
    {&SimOptions::adapter_every, "adapter",
     [](const jx3sim::Reply& hit, const std::string& meant, Answer, const jx3sim::Reply& next,
        const std::string& next_meant) {
         EXPECT_EQ(hit.Sent(), meant) << "the bytes as meant, only cut into pieces";
         ASSERT_GE(hit.parts.size(), 1u);
         EXPECT_EQ(hit.parts[0].pause_ms, 0) << "the first piece goes out at once";
         for (const jx3sim::Reply::Part& p : hit.parts) {
             EXPECT_GE(p.bytes.size(), 1u);
             EXPECT_LE(p.bytes.size(), jx3sim::kAdapterPieceBytes);
             EXPECT_GE(p.pause_ms, 0);
             EXPECT_LE(p.pause_ms, jx3sim::kAdapterGapMs);
         }
         ExpectClean(next, next_meant);
     }},
};

// Each line fault hits every k-th command only, breaks the answer the one
// way its option says, and leaves the readings alone: the meant answers are
// those of a simulator without faults, drift and all.
TEST(SimMisbehave, LineFaultsHitEveryKthAnswerAndKeepTheMeantOne) {
    const SimOptions plain;  // drifting
    Simulator clean(plain);
    std::vector<std::string> normal;
    for (int i = 0; i < 13; ++i) normal.push_back(clean.Respond(kCycle[i % 3]));
    ASSERT_NE(normal[1], normal[4]) << "readings drift";

    for (const LineFault& c : kLineFaults) {
        SCOPED_TRACE(c.fault);
        SimOptions o = plain;
        o.*c.option = 4;  // commands 4, 8 and 12: an RT, a Q1 and a Q6 answer
        Simulator sim(o);
        std::vector<jx3sim::Reply> got;
        for (int i = 0; i < 13; ++i) got.push_back(sim.ReplyTo(kCycle[i % 3]));
        for (int i = 0; i < 13; ++i) {
            SCOPED_TRACE("command " + std::to_string(i + 1));
            EXPECT_EQ(got[i].meant, normal[i]);
            if ((i + 1) % 4 == 0) {
                EXPECT_EQ(got[i].fault, c.fault);
                c.check(got[i], normal[i], simtest::kAnswers[i % 3], got[i + 1], normal[i + 1]);
            } else if (i == 0 || i % 4 != 0) {  // the one after a hit: checked with it
                ExpectClean(got[i], normal[i]);
            }
        }
    }
}

// Where a stray CR or noise lands moves from answer to answer, over the
// whole of it: just before its last byte first, and just after the "(" too.
TEST(SimMisbehave, StrayCrAndNoiseInsideStrikeAllOverTheAnswer) {
    const struct {
        int SimOptions::*option;
        const char* fault;
    } kFaults[] = {{&SimOptions::stray_cr_every, "stray-cr"},
                   {&SimOptions::stray_cr_now_every, "stray-cr-now"},
                   {&SimOptions::noise_inside_every, "noise-inside"}};
    for (const auto& [option, fault] : kFaults) {
        SimOptions o;
        o.drift = false;
        o.*option = 2;
        Simulator sim(o);
        const std::string q6 = sim.Wire(Answer::Q6);
        std::vector<std::size_t> struck;  // where, in the order struck
        for (int i = 0; i < 400; ++i) {
            const jx3sim::Reply r = sim.ReplyTo("Q6\r");
            if (r.fault.empty()) continue;
            const std::string sent = r.Sent();
            std::size_t at = 0;
            while (sent[at] == q6[at]) ++at;
            struck.push_back(at);
        }
        SCOPED_TRACE(fault);
        ASSERT_EQ(struck.size(), 200u);
        EXPECT_EQ(struck[0], q6.size() - 2) << "just before the last byte first";
        EXPECT_EQ(struck[1], q6.size() - 3);
        const std::set<std::size_t> places(struck.begin(), struck.end());
        EXPECT_EQ(places.size(), q6.size() - 2);
        EXPECT_EQ(*places.begin(), 1u) << "just after the \"(\"";
        EXPECT_EQ(*places.rbegin(), q6.size() - 2);
    }
}

// An adapter's pieces: never empty, never longer than kAdapterPieceBytes,
// the first at once and each later one at most kAdapterGapMs after the one
// before; over many answers the whole of both ranges is used, and the cuts
// move from answer to answer.
TEST(SimMisbehave, AdapterPiecesAndGapsStayWithinTheirBounds) {
    SimOptions o;
    o.adapter_every = 1;
    Simulator sim(o);
    std::size_t longest = 0, most_pieces = 0;
    int widest = -1, narrowest = jx3sim::kAdapterGapMs + 1;
    std::set<std::vector<std::size_t>> cuts;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE("command " + std::to_string(i + 1));
        const jx3sim::Reply r = sim.ReplyTo(kCycle[i % 3]);
        ASSERT_EQ(r.fault, "adapter");
        ASSERT_EQ(r.Sent(), r.meant);
        ASSERT_FALSE(r.parts.empty());
        EXPECT_EQ(r.parts[0].pause_ms, 0);
        std::vector<std::size_t> sizes;
        for (std::size_t k = 0; k < r.parts.size(); ++k) {
            const jx3sim::Reply::Part& p = r.parts[k];
            ASSERT_GE(p.bytes.size(), 1u);
            ASSERT_LE(p.bytes.size(), jx3sim::kAdapterPieceBytes);
            ASSERT_GE(p.pause_ms, 0);
            ASSERT_LE(p.pause_ms, jx3sim::kAdapterGapMs);
            longest = std::max(longest, p.bytes.size());
            if (k > 0) {
                widest = std::max(widest, p.pause_ms);
                narrowest = std::min(narrowest, p.pause_ms);
            }
            sizes.push_back(p.bytes.size());
        }
        most_pieces = std::max(most_pieces, r.parts.size());
        cuts.insert(sizes);
    }
    EXPECT_EQ(jx3sim::kAdapterGapMs, 16) << "a common adapter's latency timer";
    EXPECT_EQ(longest, jx3sim::kAdapterPieceBytes);
    EXPECT_EQ(widest, jx3sim::kAdapterGapMs);
    EXPECT_EQ(narrowest, 0);
    EXPECT_GE(most_pieces, 4u);
    EXPECT_GT(cuts.size(), 100u);
}

// With a stray CR too, the adapter cuts each part on its own: the stray CR
// ends a piece and the rest still waits kStrayCrPauseMs behind it.
TEST(SimMisbehave, AdapterKeepsTheStrayCrsPause) {
    SimOptions o;
    o.drift = false;
    o.adapter_every = 1;
    o.stray_cr_every = 1;
    Simulator sim(o);
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE("command " + std::to_string(i + 1));
        const jx3sim::Reply r = sim.ReplyTo(kCycle[i % 3]);
        ASSERT_EQ(r.fault, "stray-cr+adapter");
        std::size_t stray = r.parts.size();
        for (std::size_t k = 0; k < r.parts.size() && stray == r.parts.size(); ++k)
            if (r.parts[k].bytes.find('\r') != std::string::npos) stray = k;
        ASSERT_LT(stray + 1, r.parts.size());
        EXPECT_EQ(r.parts[stray].bytes.back(), '\r') << "the stray CR ends its piece";
        EXPECT_EQ(r.parts[stray + 1].pause_ms, jx3sim::kStrayCrPauseMs);
        for (std::size_t k = stray + 2; k < r.parts.size(); ++k)
            EXPECT_LE(r.parts[k].pause_ms, jx3sim::kAdapterGapMs);
        std::string sent = r.Sent();
        sent.erase(sent.find('\r'), 1);
        EXPECT_EQ(sent, r.meant);
    }
}

// The LF of a CR LF pair follows the answer's own CR and nothing else:
// after a stray CR it ends the rest, and with a held-back tail it goes out
// with that tail, ahead of the next answer.
TEST(SimMisbehave, CrlfPutsTheLfRightAfterTheAnswersOwnCr) {
    SimOptions o;
    o.drift = false;
    o.crlf_every = 1;
    o.stray_cr_every = 2;
    o.late_tail_every = 3;
    Simulator sim(o);
    const std::string rt = sim.Wire(Answer::RT), q1 = sim.Wire(Answer::Q1);

    const jx3sim::Reply first = sim.ReplyTo("RT\r");  // crlf alone
    EXPECT_EQ(first.fault, "crlf");
    EXPECT_EQ(first.Sent(), rt + "\n");

    const jx3sim::Reply second = sim.ReplyTo("Q1\r");  // with a stray CR
    EXPECT_EQ(second.fault, "stray-cr+crlf");
    ASSERT_EQ(second.parts.size(), 2u);
    EXPECT_EQ(second.parts[0].bytes.back(), '\r');
    EXPECT_EQ(second.parts[0].bytes.find('\n'), std::string::npos);
    EXPECT_EQ(second.parts[1].bytes.substr(second.parts[1].bytes.size() - 2), "\r\n");

    const jx3sim::Reply third = sim.ReplyTo("RT\r");  // its tail held back
    EXPECT_EQ(third.fault, "late-tail+crlf");
    EXPECT_EQ(third.Sent().find('\n'), std::string::npos);
    const jx3sim::Reply fourth = sim.ReplyTo("Q1\r");
    const std::string tail = rt.substr(third.Sent().size());
    EXPECT_EQ(fourth.Sent().substr(0, tail.size() + 1), tail + "\n");
    EXPECT_EQ(fourth.fault, "stray-cr+crlf");
    // Then its own answer, whose LF again follows its own CR.
    std::string own = fourth.Sent().substr(tail.size() + 1);
    ASSERT_NE(own.find('\r'), std::string::npos);
    own.erase(own.find('\r'), 1);
    EXPECT_EQ(own, q1 + "\n");
}

// Bytes held back go out after the next command even when it gets no answer.
TEST(SimMisbehave, HeldBytesGoOutBeforeSilenceAndNak) {
    SimOptions o;
    o.drift = false;
    o.late_tail_every = 1;
    o.silent_every = 2;
    Simulator sim(o);
    const std::string rt = sim.Wire(Answer::RT);
    const std::string head = sim.Respond("RT\r");
    const jx3sim::Reply silent = sim.ReplyTo("Q1\r");
    EXPECT_EQ(head + silent.Sent(), rt);
    EXPECT_EQ(silent.fault, "silent");
    EXPECT_EQ(silent.meant, sim.Wire(Answer::Q1));
    // An unknown command is answered "(NAK\r", its own tail held back too.
    const std::string nak_head = sim.Respond("XX\r");
    EXPECT_EQ(nak_head + sim.Respond("Q6\r").substr(0, 5 - nak_head.size()), "(NAK\r");
}

// An overflowing answer through the driver: its buffer is reset, not
// overrun, and the round does not end on it.
TEST(SimMisbehave, OverflowMakesTheDriverReset) {
    testhost::RecordingHost host;
    testhost::ScopedDefaultSink scope(&host);
    JX3_50M dev;
    SimOptions o;
    o.overflow_every = 1;
    Simulator sim(o);
    dev.RefreshStatus();
    EXPECT_FALSE(simtest::Feed(dev, sim.Respond("RT\r")));
    EXPECT_FALSE(host.Of(testhost::CallKind::Reset).empty());
    EXPECT_TRUE(host.Of(testhost::CallKind::SendSP).empty());
}

// --- Serve -----------------------------------------------------------------

// Serve on one end of a socket pair, in a thread; the test talks on the other.
class Served {
  public:
    explicit Served(SimOptions o, int type = SOCK_STREAM) : sim_(std::move(o)) {
        int sv[2];
        if (socketpair(AF_UNIX, type, 0, sv) != 0) throw std::runtime_error("socketpair");
        mine_ = sv[0];
        theirs_ = sv[1];
        sim_.on_answer = [this](const std::string& c, const jx3sim::Reply& r) {
            std::lock_guard<std::mutex> lock(mu_);
            log_.emplace_back(c, r.Sent());
        };
        done_ = std::async(std::launch::async, [this] { sim_.Serve(theirs_, stop_); });
    }
    ~Served() {
        stop_ = true;
        done_.wait();
        if (mine_ >= 0) close(mine_);
        close(theirs_);
    }

    void Send(const std::string& s) {
        ASSERT_EQ(write(mine_, s.data(), s.size()), ssize_t(s.size()));
    }
    // Reads until `answers` carriage returns have come or `limit` passes;
    // one entry per read.
    std::vector<std::string> ReadAnswer(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                        int answers = 1) {
        std::vector<std::string> pieces;
        const auto until = Clock::now() + limit;
        while (answers > 0 && Clock::now() < until) {
            pollfd p{mine_, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            char buf[8192];
            const ssize_t n = read(mine_, buf, sizeof buf);
            if (n <= 0) break;
            pieces.emplace_back(buf, static_cast<std::size_t>(n));
            answers -=
                static_cast<int>(std::count(pieces.back().begin(), pieces.back().end(), '\r'));
        }
        return pieces;
    }
    void CloseMine() {
        close(mine_);
        mine_ = -1;
    }
    bool Finished(std::chrono::milliseconds within) {
        return done_.wait_for(within) == std::future_status::ready;
    }
    std::vector<std::pair<std::string, std::string>> Log() {
        std::lock_guard<std::mutex> lock(mu_);
        return log_;
    }
    std::atomic<bool> stop_{false};

  private:
    Simulator sim_;
    int mine_ = -1;
    int theirs_ = -1;
    std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> log_;
    std::future<void> done_;
};

std::string Joined(const std::vector<std::string>& pieces) {
    std::string s;
    for (const auto& p : pieces) s += p;
    return s;
}

TEST(SimServe, AnswersCommandsSplitOrBatchedAndLogsThem) {
    SimOptions o;
    o.silent_every = 4;
    Served s(o);
    const std::vector<std::string> want = Answers(o, 3);
    s.Send("R");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.Send("T\r");
    EXPECT_EQ(Joined(s.ReadAnswer()), want[0]);
    s.Send("Q1\rQ6\r");
    EXPECT_EQ(Joined(s.ReadAnswer(std::chrono::seconds(5), 2)), want[1] + want[2]);
    s.Send("RT\r");  // the fourth: silent
    EXPECT_TRUE(s.ReadAnswer(std::chrono::milliseconds(60)).empty());
    const auto log = s.Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0], std::make_pair(std::string("RT"), want[0]));
    EXPECT_EQ(log[2], std::make_pair(std::string("Q6"), want[2]));
    EXPECT_EQ(log[3], std::make_pair(std::string("RT"), std::string()));
}

// A packet socket keeps each write apart, so the chunks can be seen.
TEST(SimServe, WritesInChunksWithPauses) {
    SimOptions o;
    o.chunk = 7;
    o.chunk_pause_ms = 3;
    Served s(o, SOCK_SEQPACKET);
    const std::string want = Answers(o, 2)[1];
    s.Send("RT\r");
    s.ReadAnswer();
    s.Send("Q1\r");
    const auto asked = Clock::now();
    const std::vector<std::string> pieces = s.ReadAnswer();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(Joined(pieces), want);
    ASSERT_EQ(pieces.size(), (want.size() + 6) / 7);
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].size(), 7u);
    EXPECT_GE(took, std::chrono::milliseconds(3) * (pieces.size() - 1));
}

// An adapter's pieces leave as writes of their own, each after its gap.
TEST(SimServe, WritesAdapterPiecesAfterTheirGaps) {
    SimOptions o;
    o.adapter_every = 1;
    Served s(o, SOCK_SEQPACKET);
    Simulator twin(o);
    for (const char* cmd : kCycle) {
        SCOPED_TRACE(cmd);
        const jx3sim::Reply want = twin.ReplyTo(cmd);
        std::vector<std::string> want_pieces;
        int gaps_ms = 0;
        for (const jx3sim::Reply::Part& p : want.parts) {
            want_pieces.push_back(p.bytes);
            gaps_ms += p.pause_ms;
        }
        const auto asked = Clock::now();
        s.Send(cmd);
        const std::vector<std::string> pieces = s.ReadAnswer();
        EXPECT_EQ(pieces, want_pieces);
        EXPECT_GE(Clock::now() - asked, std::chrono::milliseconds(gaps_ms));
    }
}

TEST(SimServe, LineRatePacesEveryByte) {
    SimOptions o;
    o.line_rate = true;
    o.baud = 38400;  // 0.26 ms a byte
    Served s(o, SOCK_SEQPACKET);
    const std::string want = Answers(o, 1)[0];
    const auto asked = Clock::now();
    s.Send("RT\r");
    const std::vector<std::string> pieces = s.ReadAnswer();
    const auto took = Clock::now() - asked;
    EXPECT_EQ(Joined(pieces), want);
    EXPECT_EQ(pieces.size(), want.size()) << "one byte at a time";
    // The last byte leaves no earlier than the ten bit times of those before it.
    EXPECT_GE(took, std::chrono::microseconds(260) * (want.size() - 1));
}

TEST(SimServe, StopsWhenToldEvenMidAnswer) {
    {
        Served idle{SimOptions{}};
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        idle.stop_ = true;
        EXPECT_TRUE(idle.Finished(std::chrono::seconds(1)));
    }
    // One byte every 50 ms: the overflow answer would take minutes.
    SimOptions o;
    o.overflow_every = 1;
    o.chunk = 1;
    o.chunk_pause_ms = 50;
    Served slow(o);
    slow.Send("RT\r");
    EXPECT_FALSE(slow.ReadAnswer(std::chrono::milliseconds(120)).empty());
    slow.stop_ = true;
    EXPECT_TRUE(slow.Finished(std::chrono::seconds(1)));
}

TEST(SimServe, ReturnsAtEndOfFile) {
    Served s{SimOptions{}};
    s.CloseMine();
    EXPECT_TRUE(s.Finished(std::chrono::seconds(2)));
}

// --- pseudo-terminal -------------------------------------------------------

TEST(SimPty, ServesTheSlaveAcrossCloseAndReopen) {
    std::string path;
    const int master = jx3sim::OpenPty(&path);
    ASSERT_GE(master, 0);
    EXPECT_EQ(path.rfind("/dev/pts/", 0), 0u) << path;
    EXPECT_EQ(fcntl(master, F_GETFL) & O_NONBLOCK, 0);

    SimOptions o;
    o.drift = false;
    o.chunk = 5;
    o.chunk_pause_ms = 2;
    Simulator sim(o);
    const std::string rt = sim.Wire(Answer::RT);
    const std::string q6 = sim.Wire(Answer::Q6);
    std::atomic<bool> stop{false};
    auto done = std::async(std::launch::async, [&] { sim.Serve(master, stop); });

    // Nobody has opened the slave yet; the simulator waits for a host.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    for (int session = 0; session < 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        const int slave = simtest::OpenRaw(path);
        ASSERT_GE(slave, 0);
        ASSERT_EQ(write(slave, "RT\r", 3), 3);
        EXPECT_EQ(simtest::ReadUntilCr(slave), rt);
        ASSERT_EQ(write(slave, "Q6\r", 3), 3);
        EXPECT_EQ(simtest::ReadUntilCr(slave), q6);
        // Half a command, then the port closes: the next opener starts clean.
        ASSERT_EQ(write(slave, "Q", 1), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        close(slave);
        // The simulator drops the half command when it sees the hang-up;
        // an opener quicker than that would find it still there, as on a
        // real line. Time enough for a loaded machine to run its thread.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
            << "a closed port is not the end";
    }
    stop = true;
    EXPECT_EQ(done.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    // Serve leaves the descriptor's flags as it found them.
    EXPECT_EQ(fcntl(master, F_GETFL) & O_NONBLOCK, 0);
    close(master);
}

// --- the answer log --------------------------------------------------------

// Noise bytes such as 0x00 and 0xFF must survive the log: the line is JSON,
// and each byte comes back as one code point.
TEST(SimLog, LineIsJsonAndKeepsEveryByte) {
    std::string answer;
    for (int b = 0; b < 256; ++b) answer += static_cast<char>(b);
    jx3sim::Reply reply;
    reply.parts = {{0, answer.substr(0, 100)}, {50, answer.substr(100)}};
    reply.meant = "(1 2\r";
    reply.fault = "stray-cr+echo";
    const std::string line = jx3sim::LogLine("Q\"1\\", reply);
    for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c < 0x7F) << "plain ASCII line";

    Json::CharReaderBuilder b;
    Json::Value v;
    std::string err;
    std::istringstream in(line);
    ASSERT_TRUE(Json::parseFromStream(b, in, &v, &err)) << err;
    EXPECT_EQ(v["command"].asString(), "Q\"1\\");
    // UTF-8 back to one byte per code point.
    const std::string utf8 = v["answer"].asString();
    std::string bytes;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            bytes += static_cast<char>(c);
        } else {
            ASSERT_LT(i + 1, utf8.size());
            bytes += static_cast<char>(((c & 0x03) << 6) | (utf8[++i] & 0x3F));
        }
    }
    EXPECT_EQ(bytes, answer) << "the parts, joined";
    EXPECT_EQ(v["meant"].asString(), "(1 2\r");
    EXPECT_EQ(v["fault"].asString(), "stray-cr+echo");
    EXPECT_EQ(jx3sim::LogLine("RT", jx3sim::Reply{}),
              R"({"command":"RT","answer":"","meant":"","fault":""})");
}

}  // namespace
