// A simulated JX3-50M three-phase UPS: answers "RT\r", "Q1\r" and "Q6\r" the
// way the real unit does, from built-in drifting readings or a scenario, and
// misbehaves on request so hosts can be tested against a bad line.
//
// The answers' fields come from the driver's field table (ups/jx3_50m_fields.h),
// so what the simulator sends and what the record holds share one description.
#pragma once

#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ups/jx3_50m_fields.h"

namespace jx3sim {

struct SimOptions {
    Json::Value scenario;  // null: the built-in plausible three-phase UPS
    uint32_t seed = 1;     // drift is pseudo-random but repeatable from the seed
    bool drift =
        true;  // readings drift a little from round to round (a scenario may set "drift": false)
    bool line_rate = false;  // pace written bytes at `baud` (10 bit times per byte)
    int baud = 2400;
    int chunk = 0;           // >0: write each answer in chunks of this many bytes ...
    int chunk_pause_ms = 0;  //     ... with this pause between chunks
    int silent_every = 0;    // >0: no answer at all to every k-th command
    int nak_every = 0;       // >0: "(NAK\r" instead of every k-th answer
    int noise_every = 0;     // >0: a few noise bytes (no CR) written before every k-th answer
    int overflow_every =
        0;  // >0: every k-th answer is longer than 4096 bytes (no CR until the end)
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
    // The bytes to send for one received command (e.g. "RT\r"); empty when silent.
    // Unknown commands get "(NAK\r". Advances the command counter (for the *_every options)
    // and, after each Q6, the drift.
    std::string Respond(const std::string& command);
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
    // carriage return removed) and the answer about to be written ("" when
    // silent), before the first byte is written.
    std::function<void(const std::string& command, const std::string& answer)> on_answer;

    // The fields the next undisturbed answer to `answer` carries.
    const std::vector<SimField>& Fields(jx3::Answer answer) const;
    // That answer as it goes on the wire: "(" + fields joined by spaces + ")\r".
    std::string Wire(jx3::Answer answer) const;
    // Commands received so far.
    uint64_t commands() const { return commands_; }
    // Whether the readings move from round to round at all.
    bool drifting() const { return drift_; }
    const SimOptions& options() const { return options_; }

  private:
    SimOptions options_;
    bool drift_ = true;
    uint64_t commands_ = 0;
    uint64_t rng_;
    std::vector<SimField> answers_[3];

    void Drift();
    uint64_t Next();
    void SetNamedReadings(const Json::Value& scenario);
};

// Opens a pseudo-terminal pair in raw mode; returns the master fd (O_NONBLOCK not set)
// and stores the slave's path; throws std::system_error on failure.
int OpenPty(std::string* slave_path);

// One line of the answer log, without its newline:
// {"command":"RT","answer":"(...)\r"}. Bytes below 0x20 or from 0x7F up are
// written as \u00XX (one code point per byte), so the line stays ASCII and
// every byte sent can be recovered.
std::string LogLine(const std::string& command, const std::string& answer);

}  // namespace jx3sim
