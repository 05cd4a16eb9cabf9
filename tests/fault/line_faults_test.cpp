// A bad line under the host: for each way the simulator breaks its answers,
// many fast rounds, and every record published must be one round's three
// answers as the simulator meant them. Readings drift, so a record made of
// two rounds' answers matches none.
//
// JX3_FAULT_ROUNDS sets the rounds per case (default 60); scripts/fault-matrix
// runs the cases longer and collects the "fault-matrix:" lines they print.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "driver/jx3_50m_fields.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 90.0;  // bound on any one wait; no case takes it near

// Under an emulator every program runs some times slower; rounds are spread
// out as much, so that a round still fits its interval, and fewer are run.
#ifdef JX3_UNDER_EMULATOR
constexpr double kTimeScale = 4.0;
constexpr int kDefaultRounds = 25;
#else
constexpr double kTimeScale = 1.0;
constexpr int kDefaultRounds = 60;
#endif

int Rounds() {
    const char* env = std::getenv("JX3_FAULT_ROUNDS");
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n >= 20 ? n : kDefaultRounds;
}

// Which rounds a host that keeps every whole round publishes at the least.
enum class Keeps {
    Clean,     // those whose three answers went out exactly as meant
    Answered,  // also those with junk in front of an answer (noise, a late LF)
};

struct LineFault {
    const char* name;
    std::vector<std::string> sim_args;
    double interval;  // seconds between rounds
    Keeps keeps;
    const char* logged =
        nullptr;  // what the host's log shows of the faults, if anything in particular
    const char* hits = nullptr;  // the answer the fault strikes ("RT", "Q1", "Q6"), if one
    double round_timeout = 0;    // 0: the interval
    // The share of those rounds a loaded machine may cost (a round not over by
    // the next start is given up); a host that drops whole rounds loses more.
    double may_lose = 0.1;
    // The quiet window after each answer; 0: the host's own at 2400 baud,
    // which every case but the fastest runs with.
    double answer_quiet = 0;
    // Rounds that take as long as on a real line: under an emulator, fewer
    // of them, so that the case ends within its time.
    bool slow = false;
};

// The host's default window at 2400 baud: 10 byte times.
constexpr double kRealQuiet = 100.0 / 2400.0;

std::string SecondsArg(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s * kTimeScale);
    return buf;
}

void PrintTo(const LineFault& f, std::ostream* os) {
    *os << f.name;
}

// A round in the simulator's log: the entries of its RT, Q1 and Q6.
struct LoggedRound {
    std::size_t rt = 0, q1 = 0, q6 = 0;
};

std::vector<LoggedRound> RoundsOf(const std::vector<SimAnswer>& log) {
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::vector<LoggedRound> out;
    std::size_t rt = kNone, q1 = kNone;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const std::string& c = log[i].command;
        if (c == "RT") {
            rt = i;
            q1 = kNone;
        } else if (c == "Q1" && rt != kNone) {
            q1 = i;
        } else if (c == "Q6" && rt != kNone && q1 != kNone) {
            out.push_back(LoggedRound{rt, q1, i});
            rt = q1 = kNone;
        } else {
            rt = q1 = kNone;
        }
    }
    return out;
}

// Which round a wrong record comes closest to, the fields it got wrong and
// what the simulator sent that round: where to look.
std::string Nearest(const std::vector<unsigned char>& got,
                    const std::vector<std::vector<unsigned char>>& meant,
                    const std::vector<LoggedRound>& logged, const std::vector<SimAnswer>& log) {
    if (meant.empty()) return "no round in the log";
    std::size_t best = 0, best_diff = got.size() + 1;
    for (std::size_t k = 0; k < meant.size(); ++k) {
        std::size_t diff = 0;
        for (std::size_t b = 0; b < got.size(); ++b) diff += got[b] != meant[k][b];
        if (diff < best_diff) {
            best = k;
            best_diff = diff;
        }
    }
    std::string out = "closest to logged round " + std::to_string(best) + "; fields that differ:";
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        for (unsigned b = 0; b < row.width; ++b) {
            if (got[row.offset + b] != meant[best][row.offset + b]) {
                out += std::string(" ") + row.name;
                break;
            }
        }
    }
    for (const std::size_t i : {logged[best].rt, logged[best].q1, logged[best].q6}) {
        out += "\n  " + log[i].command + " fault \"" + log[i].fault + "\", sent (hex) " +
               Hex(std::vector<unsigned char>(log[i].answer.begin(), log[i].answer.end()));
    }
    return out;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

class LineFaults : public ::testing::TestWithParam<LineFault> {};

TEST_P(LineFaults, EveryRecordIsOneRoundAsMeantAndWholeRoundsPublish) {
    const LineFault& f = GetParam();
#ifdef JX3_UNDER_EMULATOR
    const int rounds = f.slow ? std::max(10, Rounds() / 2) : Rounds();
#else
    const int rounds = Rounds();
#endif
    TempDir dir;
    const std::string db = dir / "host.db";
    std::vector<std::string> sim_args = f.sim_args;
    sim_args.insert(sim_args.end(), {"--seed", "11", "--log", "-"});
    Sim sim = StartSim(sim_args);
    std::vector<std::string> host_args = {"--port", sim.port, "--interval", SecondsArg(f.interval),
                                          "--db",   db};
    if (f.round_timeout > 0)
        host_args.insert(host_args.end(), {"--round-timeout", SecondsArg(f.round_timeout)});
    host_args.insert(
        host_args.end(),
        {"--answer-quiet", SecondsArg(f.answer_quiet > 0 ? f.answer_quiet : kRealQuiet)});
    Process host(HostArgs(host_args));

    // Until the simulator has been asked for RT `rounds` + 1 times: the
    // rounds before the last are over, one way or the other.
    auto rts = [&] {
        const auto lines = sim.process->OutLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.rfind("{\"command\":\"RT\"", 0) == 0;
        });
    };
    ASSERT_TRUE(Process::PumpUntil(
        {sim.process.get(), &host}, [&] { return rts() > rounds; },
        kEnd + 2.0 * rounds * f.interval * kTimeScale))
        << rts() << " rounds; the host's log:\n"
        << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    sim.process->Kill(SIGTERM);
    ASSERT_EQ(sim.process->Wait(kEnd), 0) << sim.process->Err();

    std::vector<std::string> log_lines = sim.process->OutLines();
    ASSERT_FALSE(log_lines.empty());
    log_lines.erase(log_lines.begin());  // the port
    const std::vector<SimAnswer> log = ParseSimLog(log_lines);
    const std::vector<LoggedRound> logged = RoundsOf(log);

    // What each round asked for would be as a record, and whether the host
    // must have kept it.
    std::vector<std::vector<unsigned char>> meant;
    std::size_t due = 0;
    for (const LoggedRound& r : logged) {
        meant.push_back(RecordOf(log[r.rt].meant, log[r.q1].meant, log[r.q6].meant, 1));
        bool keep = r.q1 == r.rt + 1 && r.q6 == r.q1 + 1;
        for (const std::size_t i : {r.rt, r.q1, r.q6}) {
            // An answer the line left whole: junk in front of it, and one
            // line feed after its carriage return at most.
            std::string answer = log[i].answer;
            if (f.keeps == Keeps::Answered && EndsWith(answer, "\r\n")) answer.pop_back();
            keep = keep && (f.keeps == Keeps::Clean ? answer == log[i].meant
                                                    : EndsWith(answer, log[i].meant) &&
                                                          answer.find('\r') == answer.size() - 1);
        }
        if (keep) ++due;
    }

    // Every line is its history row and decodes to one round's meant answers,
    // each round's at most once, in the order of the rounds.
    const std::vector<std::string> lines = host.OutLines();
    const std::vector<HistoryRow> rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), lines.size());
    std::size_t next = 0, wrong = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        ExpectRecordLine(lines[i], 1, rows[i].record);
        const std::vector<unsigned char> got(rows[i].record.begin(), rows[i].record.begin() + 116);
        std::size_t k = next;
        while (k < meant.size() && meant[k] != got) ++k;
        if (k == meant.size()) {
            ++wrong;
            ADD_FAILURE() << "a record no round meant: " << lines[i] << "\n"
                          << Nearest(got, meant, logged, log);
            continue;
        }
        next = k + 1;
    }

    const auto refused = LinesWith(host.Err(), "was refused").size() +
                         LinesWith(host.Err(), "longer than 4096 bytes").size() +
                         LinesWith(host.Err(), "went on after its carriage return").size();
    const auto rts_sent =
        std::count_if(log.begin(), log.end(), [](const SimAnswer& a) { return a.command == "RT"; });
    std::cout << "fault-matrix: " << f.name << " rounds " << rts_sent << " published "
              << lines.size() << " refused " << refused << " timed-out "
              << LinesWith(host.Err(), "timed out").size() << " abandoned "
              << LinesWith(host.Err(), "abandoned").size() << " wrong " << wrong << " due " << due
              << std::endl;
    EXPECT_EQ(wrong, 0u);
    const auto margin = std::max<std::size_t>(3, static_cast<std::size_t>(f.may_lose * due));
    EXPECT_GE(lines.size() + margin, due) << "whole rounds lost; the host's log:\n" << host.Err();
    if (f.hits != nullptr) {
        // The fault struck where the case says.
        const std::string option = f.sim_args.at(0);
        const std::string fault =
            option.substr(2, option.size() - 2 - std::string("-every").size());
        const auto struck = std::count_if(log.begin(), log.end(), [&](const SimAnswer& a) {
            return a.command == f.hits && a.fault == fault;
        });
        EXPECT_GE(struck, rounds / 10) << fault << " in " << f.hits;
    }
    if (f.logged != nullptr) {
        EXPECT_NE(host.Err().find(f.logged), std::string::npos) << host.Err();
    }
}

// A line that never goes quiet: every answer is a burst of 5000 bytes at
// 19200 baud, 2.6 s of bytes back to back. The rounds after the first wait
// for a quiet line to send their RT, drop what comes meanwhile, and are
// given up at their timeout; no record comes of any of it.
TEST(QuietLine, RoundsOnALineThatNeverGoesQuietTimeOutBeforeTheirRt) {
    TempDir dir;
    Sim sim = StartSim({"--burst-every", "1", "--line-rate", "--baud", "19200"});
    Process host(HostArgs({"--port", sim.port, "--interval", SecondsArg(0.2), "--round-timeout",
                           SecondsArg(0.15), "--db", dir / "host.db"}));
    ASSERT_TRUE(host.WaitForStderr("waiting for a quiet line to send \"RT\\r\"", kEnd))
        << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_TRUE(host.OutLines().empty());
    EXPECT_TRUE(ReadHistory(dir / "host.db").empty());
    const auto given_up = LinesWith(host.Err(), "waiting for a quiet line");
    ASSERT_FALSE(given_up.empty());
    // "... (N bytes dropped)": bytes came all the while.
    const std::string& line = given_up.front();
    const std::size_t open = line.rfind('(');
    ASSERT_NE(open, std::string::npos) << line;
    EXPECT_GT(std::atoi(line.c_str() + open + 1), 0) << line;
}

// A fault on every k-th answer to one command. Three quiet windows make a
// round about 0.13 s long.
LineFault In(const char* name, const char* option, const char* answer, const char* logged,
             double interval = 0.2, double round_timeout = 0, const char* every = "2") {
    return LineFault{name,         {option, every, "--faults-on", answer},
                     interval,     Keeps::Clean,
                     logged,       answer,
                     round_timeout};
}

constexpr const char* kWentOn = "went on after its carriage return";

INSTANTIATE_TEST_SUITE_P(
    Line, LineFaults,
    ::testing::Values(
        LineFault{"Clean", {}, 0.2, Keeps::Answered},
        // As a USB adapter hands answers on: pieces with gaps of up to
        // 16 ms, all before the carriage return. Every round is whole. A
        // piece of a byte or two looks like an answer trickling in at the
        // line rate, and the host reads on once the rest would be in at
        // 2400 baud: rounds take as long as on a real line.
        LineFault{"Adapter",
                  {"--adapter-every", "1"},
                  1.2,
                  Keeps::Answered,
                  nullptr,
                  nullptr,
                  0,
                  0.1,
                  0,
                  true},
        LineFault{"CrLf", {"--crlf-every", "1"}, 0.2, Keeps::Answered},
        // Rounds 40 ms apart with a 10 ms window: a round not over by the
        // next start is given up, and its late answers must not be taken
        // for the next RT's. The quiet line before each RT and the round do
        // not always fit, less so on a loaded machine.
        LineFault{"FastRounds", {}, 0.04, Keeps::Answered, nullptr, nullptr, 0, 0.5, 0.01},
        LineFault{"FastRoundsEcho",
                  {"--echo-every", "4"},
                  0.04,
                  Keeps::Clean,
                  nullptr,
                  nullptr,
                  0,
                  0.5,
                  0.01},
        // Junk before an answer, whatever answer: every round is whole.
        LineFault{"NoiseBefore", {"--noise-every", "4"}, 0.2, Keeps::Answered},
        // Rounds time out before the next is due.
        In("SilentRT", "--silent-every", "RT", "timed out after", 0.25, 0.2),
        In("SilentQ1", "--silent-every", "Q1", "timed out after", 0.25, 0.2),
        In("SilentQ6", "--silent-every", "Q6", "timed out after", 0.25, 0.2),
        In("NakRT", "--nak-every", "RT", "the answer \"(NAK\""),
        In("NakQ1", "--nak-every", "Q1", "the answer \"(NAK\""),
        In("NakQ6", "--nak-every", "Q6", "the answer \"(NAK\""),
        In("OverflowRT", "--overflow-every", "RT", "longer than 4096 bytes"),
        In("OverflowQ1", "--overflow-every", "Q1", "longer than 4096 bytes"),
        In("OverflowQ6", "--overflow-every", "Q6", "longer than 4096 bytes"),
        In("NoiseInsideRT", "--noise-inside-every", "RT", "was refused"),
        In("NoiseInsideQ1", "--noise-inside-every", "Q1", "was refused"),
        In("NoiseInsideQ6", "--noise-inside-every", "Q6", "was refused"),
        // A stray CR: the rest of the answer comes 16 ms later (an
        // adapter's next packet) or right behind it, within the window. In
        // the last used field the cut answer has the right form, so only
        // the bytes after it tell.
        In("StrayCrRT", "--stray-cr-every", "RT", kWentOn),
        In("StrayCrQ1", "--stray-cr-every", "Q1", kWentOn),
        In("StrayCrQ6", "--stray-cr-every", "Q6", kWentOn),
        In("StrayCrNowRT", "--stray-cr-now-every", "RT", kWentOn),
        In("StrayCrNowQ1", "--stray-cr-now-every", "Q1", kWentOn),
        In("StrayCrNowQ6", "--stray-cr-now-every", "Q6", kWentOn),
        // A second answer right behind the first: the line did not go quiet.
        In("EchoRT", "--echo-every", "RT", kWentOn), In("EchoQ1", "--echo-every", "Q1", kWentOn),
        In("EchoQ6", "--echo-every", "Q6", kWentOn),
        // RT, Q1 and Q6 answered in one burst to "RT\r": none is taken.
        In("AheadRT", "--ahead-every", "RT", kWentOn),
        In("BadDigitRT", "--bad-digit-every", "RT", "was refused"),
        In("BadDigitQ1", "--bad-digit-every", "Q1", "was refused"),
        In("BadDigitQ6", "--bad-digit-every", "Q6", "was refused"),
        // The round times out; its tail arrives after the next "RT\r", in
        // front of the answer of a round that is not struck.
        In("LateTailRT", "--late-tail-every", "RT", "timed out after", 0.25, 0.2, "3"),
        In("LateTailQ1", "--late-tail-every", "Q1", "timed out after", 0.25, 0.2, "3"),
        In("LateTailQ6", "--late-tail-every", "Q6", "timed out after", 0.25, 0.2, "3"),
        In("BurstRT", "--burst-every", "RT", "longer than 4096 bytes"),
        In("BurstQ1", "--burst-every", "Q1", "longer than 4096 bytes"),
        In("BurstQ6", "--burst-every", "Q6", "longer than 4096 bytes")),
    [](const ::testing::TestParamInfo<LineFault>& p) { return p.param.name; });

}  // namespace
}  // namespace e2e
