// A simulated JX3-50M three-phase UPS: answers the driver's poll commands
// ("RT\r", "Q1\r" and "Q6\r", driver/jx3_50m_commands.h) the way the real
// unit does, from built-in drifting readings or a scenario, and misbehaves
// on request so hosts can be tested against a bad line.
//
// The answers' fields come from the driver's field table (driver/jx3_50m_fields.h),
// so what the simulator sends and what the record holds share one description.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/jx3_50m_fields.h"

namespace jx3sim {

struct SimOptions {
    Json::Value scenario;  // null: the built-in plausible three-phase UPS
    uint32_t seed = 1;     // drift is pseudo-random but repeatable from the seed
    bool drift =
        true;  // readings drift a little from round to round (a scenario may set "drift": false)
    bool line_rate = false;  // pace written bytes at `baud` (10 bit times per byte)
    int baud = 2400;
    // End every answer with ")" before its carriage return, as some firmware
    // does; real units of this family end with the last field's characters.
    bool close_paren = false;
    int chunk = 0;           // >0: write each answer in chunks of this many bytes ...
    int chunk_pause_ms = 0;  //     ... with this pause between chunks
    int silent_every = 0;    // >0: no answer at all to every k-th command
    int nak_every = 0;       // >0: "(NAK\r" instead of every k-th answer
    int noise_every = 0;     // >0: a few noise bytes (no CR) written before every k-th answer
    int overflow_every =
        0;  // >0: every k-th answer is longer than 4096 bytes (no CR until the end)
    // Line faults that leave the answer's bytes but break its framing or its text:
    int stray_cr_every = 0;  // >0: a CR inside every k-th answer, the rest kStrayCrPauseMs later
    int stray_cr_now_every = 0;  // >0: a CR inside every k-th answer, the rest right after it
    int echo_every = 0;          // >0: every k-th answer sent twice
    int crlf_every = 0;          // >0: every k-th answer ends CR LF
    int bad_digit_every = 0;     // >0: one digit of a number in every k-th answer replaced
    int late_tail_every = 0;     // >0: the tail of every k-th answer held until the next command
    int burst_every = 0;         // >0: kBurstBytes without a CR before every k-th answer
    int noise_inside_every = 0;  // >0: noise bytes inside every k-th answer, after its "("
    int adapter_every = 0;       // >0: every k-th answer in pieces with gaps of up to kAdapterGapMs
    int ahead_every = 0;  // >0: every k-th RT answer followed at once by the Q1 and Q6 answers
    int flip_every = 0;   // >0: one bit of one byte of every k-th answer flipped ...
    // ... byte flip_byte (from the answer's "(", counted from 0) and bit
    // flip_bit (0 the lowest); -1: drawn from the seed, each answer anew.
    int flip_byte = -1;
    int flip_bit = -1;
    // "RT", "Q1" or "Q6": the *_every options count only this command, so
    // they strike only its answers; empty: every command counts.
    std::string faults_on;
    // How the unit takes the commands of kUpsCommands ("T\r", "Q\r",
    // "S.5R0003\r", ...): CommandMode names.
    int command_mode = 0;
    // Seconds a minute of the commands lasts (a test's Tnn, a shutdown's
    // delays) and, scaled the same, the quick test's 10 s: tests shorten it.
    double minute_seconds = 60.0;
    // What a battery test shows while it runs: TestOutcome names.
    int test_outcome = 0;
};

// What the simulated unit's battery test shows while it runs.
enum TestOutcome : int {
    kTestPasses = 0,      // the voltage sags a little, nothing else
    kTestBatteryLow = 1,  // the battery low bit comes up
    kTestUpsFailed = 2,   // the UPS failed bit comes up
    kTestWeak = 3,        // the battery voltage sags by a quarter
};
inline const char* const kTestOutcomeNames[] = {"pass", "battery-low", "ups-failed", "weak"};

// How the simulated unit takes a command of kUpsCommands.
enum CommandMode : int {
    kCommandsAck = 0,     // "(ACK" and the effect; "(NAK" for one it cannot take
    kCommandsSilent = 1,  // the effect, no answer (older firmware)
    kCommandsNak = 2,     // "(NAK", no effect
    kCommandsIgnore = 3,  // no answer and no effect
};
inline const char* const kCommandModeNames[] = {"ack", "silent", "nak", "ignore"};

// What the commands did to the simulated unit, as its next answers show it.
struct SimEffects {
    bool beeper = true;        // the Q1 beeper bit
    double test_until = -1.0;  // a battery test runs until then (clock seconds)
    bool deep_test = false;    // TL: the test runs until the charge is low
    double charge_drop = 0.0;  // what a deep test has taken off the charge, percent
    double off_at = -1.0;      // a shutdown turns the output off then
    double on_at = -1.0;       // and back on then (-1: stays off)
    bool output_off = false;
};

// The line faults, each struck on every k-th answer: the option
// "--NAME-every" sets the member, NAME is how a reply names the fault.
struct FaultRow {
    const char* name;
    int SimOptions::*every;
    const char* help;
};
inline const FaultRow kFaultRows[] = {
    {"silent", &SimOptions::silent_every, "No answer to every K-th command"},
    {"nak", &SimOptions::nak_every, "\"(NAK\" instead of every K-th answer"},
    {"noise", &SimOptions::noise_every, "Noise bytes before every K-th answer"},
    {"overflow", &SimOptions::overflow_every, "Every K-th answer longer than 4096 bytes"},
    {"stray-cr", &SimOptions::stray_cr_every,
     "A carriage return inside every K-th answer, the rest 16 ms later"},
    {"stray-cr-now", &SimOptions::stray_cr_now_every,
     "A carriage return inside every K-th answer, the rest right after it"},
    {"echo", &SimOptions::echo_every, "Every K-th answer sent twice"},
    {"crlf", &SimOptions::crlf_every, "Every K-th answer ends CR LF"},
    {"bad-digit", &SimOptions::bad_digit_every,
     "One digit of a number in every K-th answer replaced by a printable byte"},
    {"late-tail", &SimOptions::late_tail_every,
     "The last third of every K-th answer held back until the next command"},
    {"burst", &SimOptions::burst_every,
     "5000 bytes without a carriage return before every K-th answer"},
    {"noise-inside", &SimOptions::noise_inside_every,
     "Noise bytes inside every K-th answer, after its \"(\""},
    {"ahead", &SimOptions::ahead_every,
     "The Q1 and Q6 answers right behind every K-th RT answer, before their commands"},
    {"adapter", &SimOptions::adapter_every,
     "Every K-th answer in pieces with gaps of up to 16 ms, as a USB adapter hands it on"},
    {"flip", &SimOptions::flip_every,
     "One bit of one byte of every K-th answer flipped (which: --flip-at, else drawn)"},
};

// How long the rest of an answer waits behind a stray carriage return: a
// USB adapter's next packet.
inline constexpr int kStrayCrPauseMs = 16;
// The longest gap between the pieces of an answer a USB adapter delivers
// (its latency timer), and the largest piece the simulator makes.
inline constexpr int kAdapterGapMs = 16;
inline constexpr std::size_t kAdapterPieceBytes = 32;
// A burst of line junk: longer than the driver's 4096-byte buffer.
inline constexpr std::size_t kBurstBytes = 5000;

// What the simulator puts on the line for one command.
struct Reply {
    // The answer the UPS means to give, undisturbed: what a record should
    // hold. Given also when the answer is not sent (silence, NAK, overflow);
    // "(NAK\r" for an unknown command.
    std::string meant;
    // The faults that hit this answer, by option name without "-every"
    // ("noise", "stray-cr", ...), joined by '+'; empty when none.
    std::string fault;
    // The bytes, in the order they go out, each part after its pause: the
    // bytes an earlier answer held back (a late tail, a late LF) first.
    struct Part {
        int pause_ms = 0;
        std::string bytes;
    };
    std::vector<Part> parts;

    // Every byte of the parts, joined.
    std::string Sent() const;
};

// One field of an answer as the simulator holds it.
struct SimField {
    std::string text;      // exactly as sent
    bool numeric = false;  // a built-in reading (text is formatted from `count`)
    int decimals = 0;      // digits after the point the field's conversion keeps
    int64_t count = 0;     // the reading in units of its last decimal (221.3 V -> 2213)
    int64_t low = 0;       // bounds and largest step of the drift, in the same units;
    int64_t high = 0;      // step 0: the reading never moves
    int64_t step = 0;

    // The reading as a number (count / 10^decimals).
    double Reading() const;
};

// One simulated UPS. Not thread-safe: Respond and Serve run on one thread
// at a time (Serve calls Respond itself).
class Simulator {
  public:
    explicit Simulator(SimOptions options);  // throws std::invalid_argument on a bad scenario
    // What to send for one received command (e.g. "RT\r"). Unknown commands
    // get "(NAK\r". Advances the command counters (for the *_every options)
    // and, after each Q6, the drift. Bytes an answer holds back (a late tail,
    // the LF of a CR LF) come first in the next reply.
    Reply ReplyTo(const std::string& command);
    // ReplyTo's bytes joined, pauses left out; empty when silent.
    std::string Respond(const std::string& command) { return ReplyTo(command).Sent(); }
    // Reads commands from fd up to each '\r' and writes the answers (honouring
    // chunk/pause/line_rate), until `stop` becomes true or fd hits EOF/error. Waits in poll() with
    // a short timeout so that `stop` is noticed; never busy-loops. Returns normally.
    //
    // A pseudo-terminal master whose slave side nobody holds open (EIO, a
    // hangup) is not an error: the port is only closed, so Serve drops what
    // it had half read and waits for the next opener. The fd is switched to
    // non-blocking while serving and its flags restored on return.
    void Serve(int fd, const std::atomic<bool>& stop);

    // Called by Serve for every command, with the command as received (its
    // carriage return removed) and the reply about to be written, before its
    // first byte is written.
    std::function<void(const std::string& command, const Reply& reply)> on_answer;

    // The fields the next undisturbed answer to `answer` carries.
    const std::vector<SimField>& Fields(jx3driver::Answer answer) const;
    // That answer as it goes on the wire: "(" + fields joined by spaces +
    // "\r" (")\r" with close_paren).
    std::string Wire(jx3driver::Answer answer) const;
    // Commands received so far.
    uint64_t commands() const { return commands_; }
    // The effects of the commands of kUpsCommands taken so far, as of the
    // clock's now.
    const SimEffects& effects() {
        Settle();
        return effects_;
    }
    // Seconds for the commands' effects; the default is a steady clock.
    std::function<double()> clock;
    // Whether the readings move from round to round at all.
    bool drifting() const { return drift_; }
    const SimOptions& options() const { return options_; }

  private:
    SimOptions options_;
    bool drift_ = true;
    uint64_t commands_ = 0;
    uint64_t counted_ = 0;  // commands the *_every options count (SimOptions::faults_on)
    uint64_t rng_;
    std::vector<SimField> answers_[jx3driver::kPollCommandCount];
    std::string held_;  // bytes of the last answer that go out after the next command

    void Drift();
    // The reply to a command of kUpsCommands, or false for none of them.
    bool TakeCommand(const std::string& name, Reply& reply);
    void Settle();
    std::vector<SimField> Effective(std::size_t which);
    SimEffects effects_;
    bool commanded_ = false;  // a command of kUpsCommands was taken
    uint64_t Next();
    void SetNamedReadings(const Json::Value& scenario);
    void Disturb(uint64_t n, uint64_t counted, int which, Reply& reply);
};

// Opens a pseudo-terminal pair in raw mode; returns the master fd (O_NONBLOCK not set)
// and stores the slave's path; throws std::system_error on failure.
int OpenPty(std::string* slave_path);

// One line of the answer log, without its newline:
// {"command":"RT","answer":"(...)\r","meant":"(...)\r","fault":""}, where
// "answer" is every byte sent for the command (Reply::Sent). Bytes below 0x20
// or from 0x7F up are written as \u00XX (one code point per byte), so the
// line stays ASCII and every byte sent can be recovered.
std::string LogLine(const std::string& command, const Reply& reply);

}  // namespace jx3sim
