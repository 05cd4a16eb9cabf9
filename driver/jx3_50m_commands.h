// The commands the plug-in sends the UPS, as bytes on the line, and the form
// of the answer each one asks for.
//
// One table serves the driver (what it sends, in which order, and what it
// takes back), the host's rounds (which answer a command sent asks for),
// the simulator (which command it answers) and the fuzz targets. Rows are
// looked up by name or by the bytes sent; nothing else spells a command out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jx3driver {

// The answers a poll round reads, each to its own command; also the index
// of that command's row in kCommands.
enum class Answer : uint8_t { RT = 0, Q1 = 1, Q6 = 2 };

// The form of an answer, which tells the poll answers apart: a late answer
// to another command is refused rather than stored as this one's fields.
// Firmware may append fields to each answer, which are then not used, but
// only so far that the answers stay apart: Q1 keeps below Q6's 17 fields,
// and RT, whose first fields are identity text, is told from a Q1 or Q6
// answer (all numbers there, placeholders included) by those. Which fields
// are text and which numbers is the field table's (jx3_50m_fields.h).
struct AnswerShape {
    uint8_t fields;    // fields it has at least
    uint8_t most;      // fields it has at most; 0: no bound
    uint8_t identity;  // of its first `identity` fields, at least one is no number
};

struct CommandRow {
    std::string_view name;   // as logs, options and scenarios name it: "RT"
    std::string_view bytes;  // as sent on the line: "RT\r"
    // Sent in every poll round, in table order, each after the answer to the
    // one before; its answer is stored in the record. Commands sent on
    // request come after the poll commands.
    bool poll;
    Answer answer;      // the answer it asks for (poll commands)
    AnswerShape shape;  // that answer's form
};

inline constexpr CommandRow kCommands[] = {
    {"RT", "RT\r", true, Answer::RT, {10, 0, 4}},
    {"Q1", "Q1\r", true, Answer::Q1, {8, 16, 0}},
    {"Q6", "Q6\r", true, Answer::Q6, {17, 0, 0}},
};

inline constexpr std::size_t kCommandCount = sizeof(kCommands) / sizeof(kCommands[0]);

// The poll commands: the first rows of kCommands, row k asking for
// Answer k. A round sends kCommands[0] first and ends with the answer to
// kCommands[kPollCommandCount - 1].
constexpr std::size_t PollCommandCount() {
    std::size_t n = 0;
    while (n < kCommandCount && kCommands[n].poll) ++n;
    return n;
}
inline constexpr std::size_t kPollCommandCount = PollCommandCount();

constexpr bool PollRowsInOrder() {
    for (std::size_t k = 0; k < kCommandCount; ++k) {
        if (kCommands[k].poll != (k < kPollCommandCount)) return false;
        if (k < kPollCommandCount && static_cast<std::size_t>(kCommands[k].answer) != k)
            return false;
    }
    return true;
}
static_assert(kPollCommandCount == 3 && PollRowsInOrder(),
              "RT, Q1 and Q6 lead the table, each row at its answer's index");

// The poll command that asks for `a`.
constexpr const CommandRow& CommandFor(Answer a) {
    return kCommands[static_cast<std::size_t>(a)];
}

// The poll command after the one asking for `a`, or nullptr after the last.
constexpr const CommandRow* NextPollCommand(Answer a) {
    const std::size_t k = static_cast<std::size_t>(a) + 1;
    return k < kPollCommandCount ? &kCommands[k] : nullptr;
}

// The poll command sent as `bytes` ("RT\r"), or nullptr.
constexpr const CommandRow* PollCommandSent(std::string_view bytes) {
    for (std::size_t k = 0; k < kPollCommandCount; ++k)
        if (kCommands[k].bytes == bytes) return &kCommands[k];
    return nullptr;
}

// The poll command named `name` ("RT"), or nullptr.
constexpr const CommandRow* PollCommandNamed(std::string_view name) {
    for (std::size_t k = 0; k < kPollCommandCount; ++k)
        if (kCommands[k].name == name) return &kCommands[k];
    return nullptr;
}

constexpr const AnswerShape& ShapeOf(Answer a) {
    return CommandFor(a).shape;
}

constexpr bool FieldCountFits(Answer a, std::size_t fields) {
    const AnswerShape& shape = ShapeOf(a);
    return fields >= shape.fields && (shape.most == 0 || fields <= shape.most);
}

static_assert(ShapeOf(Answer::RT).identity <= ShapeOf(Answer::RT).fields &&
                  ShapeOf(Answer::Q1).most < ShapeOf(Answer::Q6).fields,
              "a Q6 answer never has a Q1 answer's field count");

// --- the commands an administrator asks for ------------------------------
//
// Sent by the host between two rounds, one at a time, never by the plug-in.
// Units that answer "Q1\r" take them; older firmware answers nothing, newer
// "(ACK" or "(NAK".

// A Q1 status bit, by its place in the status field (first character 0).
enum class Q1Bit : uint8_t {
    UtilityFail = 0,
    BatteryLow = 1,
    BypassActive = 2,
    UpsFailed = 3,
    StandbyType = 4,
    SelfTest = 5,
    ShutdownActive = 6,
    BeeperOn = 7,
};

// What a command's argument is and how it is spelled in the bytes.
enum class CommandArg : uint8_t {
    None,
    TestMinutes,  // the client's value, minutes 1 to 99: "T05"
    // The delays ups.delay.shutdown (n) and ups.delay.start (mmmm), from
    // the host's settings of the UPS, not from the client.
    Delay,
    DelayReturn,
};

// What the status bit shows once the command took effect.
enum class Confirm : uint8_t { Set, Clear, Flip };

struct UpsCommandRow {
    std::string_view name;  // the clients' name: "test.battery.start.quick"
    std::string_view desc;  // the clients' description of it
    // The bytes sent; with an argument, what comes before it ("T", "S").
    std::string_view bytes;
    CommandArg arg;
    int low;  // the value's range (CommandArg::TestMinutes)
    int high;
    bool shutdown;  // turns the output off: needs the shutdown permission
    Q1Bit bit;      // the status bit that confirms it
    Confirm confirm;
    // Sent only when the bit does not show the wanted state already
    // (beeper.enable/disable, both sent as "Q\r").
    bool only_if_needed;
};

inline constexpr UpsCommandRow kUpsCommands[] = {
    {"test.battery.start.quick", "Start a quick battery test", "T\r", CommandArg::None, 0, 0, false,
     Q1Bit::SelfTest, Confirm::Set, false},
    {"test.battery.start.deep", "Start a deep battery test", "TL\r", CommandArg::None, 0, 0, false,
     Q1Bit::SelfTest, Confirm::Set, false},
    {"test.battery.start", "Start a battery test of the given minutes", "T",
     CommandArg::TestMinutes, 1, 99, false, Q1Bit::SelfTest, Confirm::Set, false},
    {"test.battery.stop", "Stop a battery test", "CT\r", CommandArg::None, 0, 0, false,
     Q1Bit::SelfTest, Confirm::Clear, false},
    {"beeper.toggle", "Toggle the UPS beeper", "Q\r", CommandArg::None, 0, 0, false,
     Q1Bit::BeeperOn, Confirm::Flip, false},
    {"beeper.enable", "Enable the UPS beeper", "Q\r", CommandArg::None, 0, 0, false,
     Q1Bit::BeeperOn, Confirm::Set, true},
    {"beeper.disable", "Disable the UPS beeper", "Q\r", CommandArg::None, 0, 0, false,
     Q1Bit::BeeperOn, Confirm::Clear, true},
    {"shutdown.stayoff", "Turn off the load after ups.delay.shutdown and stay off", "S",
     CommandArg::Delay, 0, 0, true, Q1Bit::ShutdownActive, Confirm::Set, false},
    {"shutdown.return",
     "Turn off the load after ups.delay.shutdown and return after ups.delay.start", "S",
     CommandArg::DelayReturn, 0, 0, true, Q1Bit::ShutdownActive, Confirm::Set, false},
    // Cancelling is the safe direction: no shutdown permission.
    {"shutdown.stop", "Stop a shutdown in progress", "C\r", CommandArg::None, 0, 0, false,
     Q1Bit::ShutdownActive, Confirm::Clear, false},
};

inline constexpr std::size_t kUpsCommandCount = sizeof(kUpsCommands) / sizeof(kUpsCommands[0]);

// The command the clients name `name`, or nullptr.
constexpr const UpsCommandRow* UpsCommandNamed(std::string_view name) {
    for (const UpsCommandRow& row : kUpsCommands)
        if (row.name == name) return &row;
    return nullptr;
}

// The delays of the shutdown commands, in seconds as the clients give them.
// The unit counts n in tenths of a minute below one (".2" to ".9") and in
// minutes from one to ten ("01" to "10"), mmmm in minutes (0001 to 9999).
inline constexpr int kShutdownDelayLow = 12;
inline constexpr int kShutdownDelayHigh = 600;
inline constexpr int kStartDelayLow = 60;
inline constexpr int kStartDelayHigh = 9999 * 60;
inline constexpr int kDefaultShutdownDelay = 30;
inline constexpr int kDefaultStartDelay = 180;

constexpr bool ShutdownDelayFits(int s) {
    return (s >= kShutdownDelayLow && s < 60 && s % 6 == 0) ||
           (s >= 60 && s <= kShutdownDelayHigh && s % 60 == 0);
}
constexpr bool StartDelayFits(int s) {
    return s >= kStartDelayLow && s <= kStartDelayHigh && s % 60 == 0;
}

static_assert(UpsCommandNamed("beeper.toggle") != nullptr &&
                  UpsCommandNamed("shutdown.return")->shutdown &&
                  !UpsCommandNamed("shutdown.stop")->shutdown,
              "the shutdowns, and only they, need the shutdown permission");
static_assert(ShutdownDelayFits(kDefaultShutdownDelay) && StartDelayFits(kDefaultStartDelay),
              "the default delays are ones the unit takes");

}  // namespace jx3driver
