// The commands an administrator sends a UPS (a battery test, the beeper, a
// shutdown): checked when asked for, queued per UPS with a bound, sent by
// the port's rounds between two rounds one at a time, their answers read,
// and the effect looked for in the status bits of the next rounds. What the
// asker and the exports hear of each goes out through the queue's Emit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/jx3_50m_commands.h"
#include "engine/api.h"

namespace jx3engine {

// The Q1 status bits of a record, first character first.
using StatusBits = std::array<bool, 8>;

// The bits of an annex's status field, when it has all of them.
std::optional<StatusBits> StatusBitsOf(const jx3model::Annex& annex);

// The bytes of `row` with the client's `value` and the UPS's delays; ""
// and *why when the value does not fit.
std::string CommandBytes(const jx3driver::UpsCommandRow& row, const std::string& value,
                         const CommandDelays& delays, std::string* why);

// The delay variable `var` set from the client's text; None, or why not.
CommandError ParseDelay(const std::string& var, const std::string& value, CommandDelays* delays,
                        std::string* why);

// What a UPS's answer to a command says: nothing (older firmware) and
// "(ACK" take it, "(NAK" refuses it, anything else is no answer it gives
// and is taken as a refusal.
enum class CommandReply : uint8_t { Taken, Refused, Unknown };
CommandReply ReadReply(const std::string& answer, bool whole);

class CommandQueue {
  public:
    // Commands waiting per UPS at most: an admin's few, never a flood.
    static constexpr std::size_t kDepth = 8;
    // Records after a command was taken in which its status bit must show
    // the effect.
    static constexpr int kConfirmRounds = 3;

    // Hands an outcome to the asker, the log and the exports.
    using Emit = std::function<void(const CommandEvent&, const CommandDone&)>;

    // What the host knows of the UPS when a command is asked for.
    struct Context {
        bool allowed = false;              // commands enabled in the configuration
        bool fresh = false;                // the UPS's data are fresh
        const StatusBits* bits = nullptr;  // of its latest record; nullptr unknown
    };

    explicit CommandQueue(Emit emit, std::size_t depth = kDepth)
        : emit_(std::move(emit)), depth_(depth) {}

    // Checks and queues a command; a refusal leaves the queue as it was.
    CommandSubmitted Submit(uint64_t id, const CommandRequest& request, CommandDone done,
                            const Context& context);

    bool HasNext() const { return !queue_.empty(); }
    // The next command's bytes, taken off the queue and now on its way;
    // "" when none is left to send (one whose bit shows its effect already
    // is confirmed without being sent). `bits`: of the latest record.
    std::string TakeNext(const StatusBits* bits);
    // The answer to the command on its way ("" none in its slot); `whole`:
    // it ended with a carriage return and a quiet line.
    void Answered(const std::string& answer, bool whole, std::time_t now);
    // A new record's status bits: the effect of the commands taken.
    void Observe(const StatusBits* bits, std::time_t now);
    // The port failed or the host stops: what is queued or on its way is
    // dropped, never sent later to a UPS whose state is unknown by then.
    void DropAll(const std::string& why, std::time_t now);

    const CommandDelays& delays() const { return delays_; }
    CommandDelays& delays() { return delays_; }
    std::size_t queued() const { return queue_.size(); }
    bool busy() const { return sending_.has_value(); }
    // A shutdown is queued, on its way, being watched, or showing in `bits`.
    bool ShutdownPending(const StatusBits* bits) const;
    // A battery test's start is queued, on its way or waiting for its bit.
    bool TestPending() const;

  private:
    struct Entry {
        CommandEvent event;
        const jx3driver::UpsCommandRow* row = nullptr;
        CommandDone done;
        bool want = false;    // the bit's value that confirms it
        int rounds_left = 0;  // records to wait for it
    };
    void Finish(Entry& e, CommandOutcome outcome, std::string detail, std::time_t now);

    Emit emit_;
    std::size_t depth_;
    CommandDelays delays_{jx3driver::kDefaultShutdownDelay, jx3driver::kDefaultStartDelay};
    std::deque<Entry> queue_;
    std::optional<Entry> sending_;
    std::vector<Entry> watching_;
};

}  // namespace jx3engine
