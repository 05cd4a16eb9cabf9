// The rounds of one port: opening it (and again after a failure), a round
// every interval, a quiet line before its first command, the answers handed
// on as they come but each carriage return only once the line has stayed
// quiet after it, a timeout, and the bytes that come outside a round's
// answers dropped. What asks and what the answers mean is the client's (the
// plug-in's device, for the host); the line is a SerialLine.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/repeat_log.h"
#include "driver/jx3_50m_commands.h"
#include "engine/api.h"
#include "engine/serial_line.h"

namespace jx3engine {

using Clock = std::chrono::steady_clock;

struct RoundTiming {
    double interval = 5.0;       // seconds between round starts
    double round_timeout = 5.0;  // seconds a round may take
    // The quiet window after an answer's carriage return; unset: 10 byte
    // times at the baud rate.
    std::optional<double> answer_quiet;
};

// The least a poll round can take at `baud` (8N1): every poll command of
// the commands table sent, its shortest answer (the fields its form asks
// for, one character each) received, and the quiet window after each
// (`answer_quiet`, else 10 byte times). An interval below it cannot be kept.
// `paced`: the bytes take their time on the line; a pseudo-terminal hands
// them over at once, and only the quiet windows are sure to pass.
double ShortestRound(int baud, std::optional<double> answer_quiet, bool paced = true);

// What an answer's bytes did to the client.
struct FeedResult {
    bool ok = true;          // false: the client failed and the host stops
    bool more = true;        // the round waits for more answers
    bool published = false;  // the round's record is out
    bool overflow = false;   // the answer was longer than the client holds
    // Refused before the client read it: the log's line, and the kind of
    // problem it is without what changes from answer to answer (logged
    // once, then counted: RepeatLog).
    std::string refused_kind;
    std::string refused_text;
    bool again = false;  // poll again at once rather than at the next tick
};

// The side that asks and reads the answers. Its calls come on the loop.
class RoundClient {
  public:
    virtual ~RoundClient() = default;
    virtual int Baud() const = 0;
    virtual RoundTiming Timing() const = 0;
    // The host is stopping: no handler does anything more.
    virtual bool Stopping() const = 0;
    // A round begins: the client sends its first command (Send). False:
    // it failed and the host stops.
    virtual bool BeginRound() = 0;
    // An answer's bytes (a carriage return alone, once it is the end).
    virtual FeedResult Feed(unsigned char* bytes, std::size_t n) = 0;
    // A round given up: the client forgets where it was.
    virtual void Reset() = 0;
    virtual void RoundStarted() = 0;
    virtual void RoundEnded(RoundEnd how) = 0;
    virtual void PortChanged(bool open) = 0;
    // The port is held by another program at the first opening: the host
    // stops (status 2).
    virtual void PortTakenAtStart() = 0;
    // Commands between rounds: the bytes of the next one to send, taken
    // off its queue; "" none.
    virtual std::string NextCommand() { return {}; }
    // Its answer up to its carriage return, "" when nothing came in its
    // slot; `whole`: it ended with a carriage return (and one line feed)
    // and a quiet line.
    virtual void CommandAnswered(const std::string& /*answer*/, bool /*whole*/) {}
    // The port failed: commands on the way or queued are not sent.
    virtual void CommandsLost(const std::string& /*why*/) {}
};

class PortRounds {
  public:
    // Command: a command of the client's is out between two rounds, its
    // answer awaited for its slot.
    enum class State { Closed, Idle, Settling, InRound, Command };

    PortRounds(boost::asio::io_context& io, std::unique_ptr<SerialLine> line, RoundClient& client);
    PortRounds(const PortRounds&) = delete;
    PortRounds& operator=(const PortRounds&) = delete;

    // The port's path and the name the log gives it.
    void SetPort(const std::string& path, const std::string& name);
    // Opens the port and starts the rounds; on failure tries again later.
    // `at_start`: the first opening, where a port another program holds
    // stops the host.
    void Open(bool at_start);
    void Close();
    // The client's command; false while the port is closed.
    bool Send(const unsigned char* data, std::size_t len);
    // Another round as soon as the line allows, not at the next tick: a
    // second look at what the last one said. Nothing when the next tick
    // comes about as soon, or after a few such rounds since the last tick.
    void PollSoon();
    // The client queued a command: it goes out after the next round that
    // published its record (the line is then known quiet and the UPS
    // answering), or at once when the port is idle after one and the next
    // round is not due within the command's slot.
    void CommandQueued();

    State state() const { return state_; }
    uint64_t round_no() const { return round_no_; }
    // An answer is being gathered (its port parked): work that can wait
    // should.
    bool gathering() const { return gather_at_.has_value(); }
    const std::string& name() const { return name_; }
    // This round's answers to the poll commands ("RT\r", "Q1\r" and "Q6\r"),
    // 4096 bytes at most each.
    using Answers = std::array<std::string, jx3driver::kPollCommandCount>;
    const Answers& answers() const { return round_answers_; }
    // Which of them the command last sent asks for (jx3driver::Answer);
    // jx3driver::kPollCommandCount for another command.
    std::size_t answer_index() const;
    // The command last sent, as sent.
    const std::string& last_command() const { return last_command_; }

  private:
    bool RoundOpen() const { return state_ == State::Settling || state_ == State::InRound; }
    void ScheduleReopen(const std::string& why);
    void PortFailed(const std::string& why);
    void StartRead();
    void OnRead(uint64_t gen, const boost::system::error_code& ec, unsigned char* data,
                std::size_t n);
    void ReadLater();
    void Unpark(bool due = false);
    void PlanNextRead(const unsigned char* data, std::size_t n);
    void OnBytes(unsigned char* data, std::size_t n);
    void OnAnswerBytes(unsigned char* bytes, std::size_t n);
    std::size_t InQuietWindow(const unsigned char* data, std::size_t pos, std::size_t n);
    void AwaitQuiet(Clock::duration after);
    void AnswerQuiet();
    Clock::duration QuietWindow() const;
    void DropLate(const unsigned char* data, std::size_t n);
    void ForgetLate();
    void StartWrite();
    void ScheduleTick();
    void StartRound();
    Clock::duration RoundLength() const;
    void RoundTimedOut();
    void SendWhenQuiet();
    void EndRound(RoundEnd how);
    void StopGathering();
    void Warn(const std::string& kind, const std::string& text);
    std::string RoundText() const;
    void SendCommand();
    void OnCommandBytes(const unsigned char* data, std::size_t n);
    void WaitCommand(Clock::time_point at);
    void EndCommand();
    Clock::duration CommandSlot() const;
    // Whether a handler of the round `round` on the port of `gen` is stale.
    bool Stale(uint64_t gen) const;
    bool Stale(uint64_t gen, uint64_t round) const;

    std::unique_ptr<SerialLine> line_;
    RoundClient& client_;
    std::string path_;
    std::string name_;
    boost::asio::steady_timer tick_;
    boost::asio::steady_timer round_timer_;
    boost::asio::steady_timer quiet_timer_;
    boost::asio::steady_timer answer_timer_;  // the quiet window after a carriage return
    boost::asio::steady_timer gather_timer_;  // when to read on while an answer trickles in
    boost::asio::steady_timer reopen_timer_;
    boost::asio::steady_timer soon_timer_;  // a round of PollSoon
    int soon_rounds_ = 0;                   // since the last tick
    // The longest an answer took from its command to its carriage return:
    // how long a round of PollSoon takes.
    Clock::duration longest_answer_ = Clock::duration::zero();
    Clock::time_point sent_at_{};
    std::string out_pending_;  // commands not yet handed to the port
    bool writing_ = false;
    bool interval_warned_ = false;  // the interval too short for a round was said

    // Settling: a round has started and waits for a quiet line before its
    // "RT\r"; InRound: the round's commands are out and its answers awaited.
    // Bytes are handed to the client only InRound.
    State state_ = State::Closed;
    // Bumped whenever the port closes, so handlers of the old port's
    // operations know they are stale.
    uint64_t gen_ = 0;
    double reopen_delay_;
    std::string last_open_error_;
    Clock::time_point next_tick_;
    // An answer trickling in: when to read what came since, how many bytes
    // of it are in, and the length of the last answer to each command.
    std::optional<Clock::time_point> gather_at_;
    bool trickling_ = false;
    std::size_t answer_bytes_ = 0;
    std::map<std::string, std::size_t> answer_length_;
    // An answer's carriage return is in and held back from the client
    // until the line has been quiet for the window; one line feed may
    // follow it.
    bool awaiting_quiet_ = false;
    bool lf_taken_ = false;

    uint64_t round_no_ = 0;
    std::string last_command_;  // as sent
    std::string answer_so_far_;
    std::string last_answer_;  // the last answer completed by a carriage return
    std::string answer_kept_;
    Answers round_answers_;
    // When bytes last came in, and the bytes read outside a round's answers
    // (after a round ended, or before "RT\r"), dropped and logged with the
    // next "RT\r".
    Clock::time_point last_rx_;
    uint64_t late_bytes_ = 0;
    std::string late_quote_;
    // The command out between rounds: its answer so far (64 bytes at most),
    // whether its carriage return came, and bytes after that; a round due
    // meanwhile waits for its slot to end. `idle_published_`: the port is
    // idle after a round that published its record.
    boost::asio::steady_timer command_timer_;
    uint64_t command_no_ = 0;
    Clock::time_point command_end_{};
    std::string command_answer_;
    bool command_cr_ = false;
    bool command_lf_ = false;
    bool command_over_ = false;
    bool round_deferred_ = false;
    bool idle_published_ = false;
    // A warning of a round that may come back every round: logged once,
    // then counted and summarised.
    std::unique_ptr<jx3common::RepeatLog> repeats_;
};

}  // namespace jx3engine
