#include "sim/ups_sim.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "model/jx3_50m_readings.h"

namespace jx3sim {

namespace {

using jx3driver::Answer;
using jx3driver::Conv;
using Clock = std::chrono::steady_clock;

constexpr const char* kNak = "(NAK\r";
// Long enough that the driver's 4096-byte receive buffer overflows before the
// carriage return arrives.
constexpr std::size_t kOverflowBody = 4200;
// What a line picks up when a cable is plugged or a port opened: a break
// (0x00), an idle line read as 0xFF, and a stray character.
constexpr char kNoise[] = {'\x00', '\xFF', '~'};
// What a wrong byte in a number is replaced by: printable, and none of them
// a digit, sign, point, space or bracket, so the field no longer reads as a
// number and the answer keeps its frame and field count.
constexpr char kBadBytes[] = "#*?:;=@O";
// A command is a few bytes; a longer run without a carriage return is junk.
constexpr std::size_t kMaxCommand = 64;
// How long Serve waits in one poll() or sleep before it looks at `stop`.
constexpr int kWaitMs = 20;

// A built-in field: either fixed text or a reading with its drift.
struct BuiltIn {
    const char* text;  // non-null: a text field sent as it is
    double nominal;
    double low;
    double high;
    double step;  // largest change per round; 0: a rating that never moves
    int width;    // zero-padded width of the number on the wire (0: as short as it goes)
};

// Ratings and identification: manufacturer, model, firmware, phases in/out,
// rated kVA, rated power factor, rated phase voltage, rated frequency,
// battery blocks, rated phase current.
const BuiltIn kBuiltInRT[] = {
    {"JXPWR", 0, 0, 0, 0, 0},       {"JX350", 0, 0, 0, 0, 0},
    {"V2.1", 0, 0, 0, 0, 0},        {"3/3", 0, 0, 0, 0, 0},
    {nullptr, 50, 50, 50, 0, 0},    {nullptr, 0.90, 0.90, 0.90, 0, 4},
    {nullptr, 220, 220, 220, 0, 0}, {nullptr, 50.0, 50.0, 50.0, 0, 4},
    {nullptr, 32, 32, 32, 0, 0},    {nullptr, 76, 76, 76, 0, 0},
};

// Status line: input voltage, input fault voltage, output voltage, load %,
// output frequency, battery voltage per cell, temperature, status bits
// (utility fail, battery low, bypass, UPS fault, standby type, test,
// shutdown, beeper).
const BuiltIn kBuiltInQ1[] = {
    {nullptr, 221.3, 214.0, 229.0, 0.3, 5}, {nullptr, 221.3, 214.0, 229.0, 0.3, 5},
    {nullptr, 220.0, 218.0, 222.0, 0.2, 5}, {nullptr, 23, 15, 40, 1, 3},
    {nullptr, 50.0, 49.8, 50.2, 0.1, 4},    {nullptr, 2.27, 2.25, 2.29, 0.01, 4},
    {nullptr, 28.5, 25.0, 35.0, 0.2, 4},    {"00000001", 0, 0, 0, 0, 0},
};

// Three-phase status: input voltages R S T, input frequency, output voltages
// R S T, output frequency, load % R S T, positive and negative battery
// string voltage, temperature, battery runtime left in seconds, battery
// capacity %,
// mode and fault code (L: on line, 0: no fault), then three fields of
// status bits the record does not use.
const BuiltIn kBuiltInQ6[] = {
    {nullptr, 221.3, 214.0, 229.0, 0.3, 5},
    {nullptr, 222.0, 214.0, 229.0, 0.3, 5},
    {nullptr, 220.6, 214.0, 229.0, 0.3, 5},
    {nullptr, 50.0, 49.8, 50.2, 0.1, 4},
    {nullptr, 220.0, 218.0, 222.0, 0.2, 5},
    {nullptr, 220.1, 218.0, 222.0, 0.2, 5},
    {nullptr, 219.9, 218.0, 222.0, 0.2, 5},
    {nullptr, 50.0, 49.9, 50.1, 0.1, 4},
    {nullptr, 23, 10, 45, 1, 3},
    {nullptr, 25, 10, 45, 1, 3},
    {nullptr, 21, 10, 45, 1, 3},
    {nullptr, 217.9, 216.0, 219.5, 0.2, 5},
    {nullptr, 217.6, 216.0, 219.5, 0.2, 5},
    {nullptr, 31.5, 28.0, 38.0, 0.2, 4},
    {nullptr, 2293, 2100, 2500, 10, 5},
    {nullptr, 100, 98, 100, 1, 3},
    {"L0", 0, 0, 0, 0, 0},
    // Further status bits, as every capture of a real unit carries them.
    {"00000000", 0, 0, 0, 0, 0},
    {"00000000", 0, 0, 0, 0, 0},
    {"11", 0, 0, 0, 0, 0},
};

struct BuiltInTable {
    const BuiltIn* rows;
    std::size_t count;
};
const BuiltInTable kBuiltIn[] = {
    {kBuiltInRT, sizeof(kBuiltInRT) / sizeof(kBuiltInRT[0])},
    {kBuiltInQ1, sizeof(kBuiltInQ1) / sizeof(kBuiltInQ1[0])},
    {kBuiltInQ6, sizeof(kBuiltInQ6) / sizeof(kBuiltInQ6[0])},
};
static_assert(sizeof(kBuiltIn) / sizeof(kBuiltIn[0]) == jx3driver::kPollCommandCount,
              "built-in fields for every poll command's answer");

// The name of the poll command asking for answer a ("RT").
std::string NameOf(std::size_t a) {
    return std::string(jx3driver::kCommands[a].name);
}

// The first row of the field table that reads field `index` of `answer`.
const jx3driver::FieldRow* RowFor(Answer answer, std::size_t index) {
    for (const jx3driver::FieldRow& field_row : jx3driver::kFields) {
        if (field_row.answer == answer && field_row.index == index) return &field_row;
    }
    return nullptr;
}

int64_t Pow10(int n) {
    int64_t p = 1;
    while (n-- > 0) p *= 10;
    return p;
}

std::string Format(int64_t count, int decimals, int width) {
    const int64_t scale = Pow10(decimals);
    char buf[32];
    if (decimals == 0) {
        std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(count));
    } else {
        std::snprintf(buf, sizeof buf, "%0*lld.%0*lld", width > decimals ? width - decimals - 1 : 1,
                      static_cast<long long>(count / scale), decimals,
                      static_cast<long long>(count % scale));
    }
    return buf;
}

// Whether the driver, reading `text` by `field_row`, stores exactly `count`: a
// reading such as 2.30 reaches an x100 field as 229 (the double product lies
// just below 230), so the simulator keeps to readings the wire carries exactly.
bool CarriedExactly(const jx3driver::FieldRow& field_row, const std::string& text, int64_t count) {
    unsigned char record[sizeof(JX3_50M_Data_t)] = {};
    jx3driver::StoreField(field_row, text.c_str(), text.size(), record);
    const unsigned stored = record[field_row.offset] | (record[field_row.offset + 1] << 8);
    const int64_t expected = field_row.conv == Conv::IntX10 ? count * 10 : count;
    return static_cast<int64_t>(stored) == (expected & 0xFFFF);
}

std::string Join(const std::vector<SimField>& fields, bool close_paren) {
    std::string wire = "(";
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) wire += ' ';
        wire += fields[i].text;
    }
    if (close_paren) wire += ')';
    wire += '\r';
    return wire;
}

bool Every(uint64_t n, int k) {
    return k > 0 && n % static_cast<uint64_t>(k) == 0;
}

// A repeatable choice for command n, apart from the drift's sequence, so
// that faults move where they strike from command to command but never
// change the readings a seed gives.
uint64_t Pick(uint64_t n, uint64_t salt) {
    uint64_t z = n * 0x9E3779B97F4A7C15ull + salt;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The position the `strike`-th strike (from 1) of a fault takes strictly
// between the first and the last byte of `bytes` (at least 3 long): after an
// answer's "(" and before its carriage return, or inside what is sent. The
// strikes sweep from the end back to the start, so the edge that cuts least
// (just before the last byte) comes first and every place is struck in turn.
std::size_t Inside(const std::string& bytes, uint64_t strike) {
    const std::size_t places = bytes.size() - 2;
    return places - static_cast<std::size_t>((strike - 1) % places);
}

// Replaces one digit of a field the record stores as a number with a
// printable non-digit; false if the answer has no such digit.
bool BreakDigit(std::string& wire, Answer answer, uint64_t pick) {
    std::vector<std::size_t> digits;
    std::size_t index = 0;
    bool numeric = false;
    auto start_field = [&] {
        const jx3driver::FieldRow* field_row = RowFor(answer, index);
        numeric = field_row != nullptr && jx3driver::IsNumber(field_row->conv);
    };
    start_field();
    for (std::size_t i = 1; i + 2 < wire.size(); ++i) {
        if (wire[i] == ' ') {
            ++index;
            start_field();
        } else if (numeric && wire[i] >= '0' && wire[i] <= '9') {
            digits.push_back(i);
        }
    }
    if (digits.empty()) return false;
    wire[digits[pick % digits.size()]] = kBadBytes[(pick >> 32) % (sizeof kBadBytes - 1)];
    return true;
}

// Line junk for a burst: printable bytes, spaces and brackets among them,
// and never a carriage return.
std::string Burst() {
    std::string out(kBurstBytes, ' ');
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(0x20 + i % 95);
    return out;
}

[[noreturn]] void Refuse(const std::string& why) {
    throw std::invalid_argument("bad scenario: " + why);
}

// Sleeps for `ms`, in slices short enough to notice `stop`; false if stopped.
bool Pause(int ms, const std::atomic<bool>& stop) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop) {
        const auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - now, std::chrono::milliseconds(kWaitMs)));
    }
    return false;
}

bool IsPtyMaster(int fd) {
    char name[128];
    return ptsname_r(fd, name, sizeof name) == 0;
}

enum class Sent { Done, Stopped, HungUp, Failed };

class FlagsRestorer {
  public:
    explicit FlagsRestorer(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
        if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
    }
    ~FlagsRestorer() {
        if (flags_ >= 0) fcntl(fd_, F_SETFL, flags_);
    }
    FlagsRestorer(const FlagsRestorer&) = delete;
    FlagsRestorer& operator=(const FlagsRestorer&) = delete;

  private:
    int fd_;
    int flags_;
};

// Writes all `len` bytes to the non-blocking fd, waiting for room in poll().
Sent WriteAll(int fd, const char* data, std::size_t len, bool pty_master,
              const std::atomic<bool>& stop) {
    while (len > 0) {
        if (stop) return Sent::Stopped;
        const ssize_t n = write(fd, data, len);
        if (n > 0) {
            data += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kWaitMs);
            continue;
        }
        if (n < 0 && errno == EIO && pty_master) return Sent::HungUp;
        return Sent::Failed;
    }
    return Sent::Done;
}

}  // namespace

double SimField::Reading() const {
    return static_cast<double>(count) / static_cast<double>(Pow10(decimals));
}

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)), drift_(options_.drift), rng_(options_.seed) {
    const SimOptions& o = options_;
    bool negative = false;
    for (const FaultRow& f : kFaultRows) negative = negative || o.*f.every < 0;
    if (o.baud <= 0 || o.chunk < 0 || o.chunk_pause_ms < 0 || negative) {
        throw std::invalid_argument("bad options: baud must be positive, counts not negative");
    }
    if (!o.faults_on.empty() && jx3driver::PollCommandNamed(o.faults_on) == nullptr) {
        throw std::invalid_argument("bad options: faults go on RT, Q1 or Q6");
    }

    const Json::Value& sc = o.scenario;
    if (!sc.isNull() && !sc.isObject()) Refuse("not a JSON object");
    if (sc.isObject()) {
        for (const std::string& key : sc.getMemberNames()) {
            if (key != "drift" && jx3driver::PollCommandNamed(key) == nullptr &&
                jx3model::NumericFieldByName(key) == nullptr) {
                Refuse("unknown key \"" + key + "\"");
            }
        }
        if (sc.isMember("drift")) {
            if (!sc["drift"].isBool()) Refuse("\"drift\" is not true or false");
            drift_ = drift_ && sc["drift"].asBool();
        }
    }

    for (std::size_t a = 0; a < jx3driver::kPollCommandCount; ++a) {
        const Answer answer = jx3driver::kCommands[a].answer;
        const std::size_t taken = jx3driver::RowsOf(answer).fields_taken;
        std::vector<SimField>& fields = answers_[a];
        const std::string name = NameOf(a);
        if (sc.isObject() && sc.isMember(name)) {
            const Json::Value& list = sc[name];
            if (!list.isArray()) Refuse("\"" + name + "\" is not an array");
            if (list.size() < taken) {
                Refuse("\"" + name + "\" has " + std::to_string(list.size()) +
                       " fields, the driver takes " + std::to_string(taken));
            }
            for (const Json::Value& v : list) {
                if (!v.isString()) {
                    Refuse("\"" + name + "\" holds a field that is not a string");
                }
                SimField f;
                f.text = v.asString();
                if (f.text.find('\r') != std::string::npos) {
                    Refuse("\"" + name + "\" holds a carriage return");
                }
                fields.push_back(std::move(f));
            }
            continue;
        }
        const BuiltInTable& table = kBuiltIn[a];
        for (std::size_t i = 0; i < table.count; ++i) {
            const BuiltIn& b = table.rows[i];
            SimField f;
            const jx3driver::FieldRow* field_row = RowFor(answer, i);
            if (b.text != nullptr || field_row == nullptr) {
                f.text = b.text != nullptr ? b.text : "0";
                fields.push_back(std::move(f));
                continue;
            }
            f.numeric = true;
            f.decimals = jx3driver::DecimalsOf(field_row->conv);
            const double scale = static_cast<double>(Pow10(f.decimals));
            f.count = std::llround(b.nominal * scale);
            f.low = std::llround(b.low * scale);
            f.high = std::llround(b.high * scale);
            f.step = std::llround(b.step * scale);
            f.text = Format(f.count, f.decimals, b.width);
            if (!CarriedExactly(*field_row, f.text, f.count)) {
                throw std::logic_error("built-in reading not carried exactly: " + f.text);
            }
            fields.push_back(std::move(f));
        }
    }
    if (sc.isObject()) SetNamedReadings(sc);
}

// Readings given by name ("input.voltage": 230.1) or by record member
// ("q1_field4_x10": 50.1) replace their field in whichever answer carries
// it, and never drift.
void Simulator::SetNamedReadings(const Json::Value& sc) {
    for (const std::string& key : sc.getMemberNames()) {
        const jx3driver::FieldRow* row = jx3model::NumericFieldByName(key);
        if (row == nullptr) continue;
        const Json::Value& v = sc[key];
        if (!v.isNumeric() || !std::isfinite(v.asDouble()) || v.asDouble() < 0)
            Refuse("\"" + key + "\" is not a number of at least 0");
        std::vector<SimField>& list = answers_[static_cast<int>(row->answer)];
        if (!options_.close_paren && row->index + 1u == list.size())
            Refuse("\"" + key + "\" is the answer's last field, whose last byte the driver drops");
        SimField& f = list[row->index];
        const int decimals = jx3driver::DecimalsOf(row->conv);
        const double scaled = v.asDouble() * static_cast<double>(Pow10(decimals));
        const int64_t count = std::llround(scaled);
        if (std::fabs(scaled - static_cast<double>(count)) > 1e-6)
            Refuse("\"" + key + "\" has more than " + std::to_string(decimals) +
                   " decimals, all its field carries");
        const int64_t stored = row->conv == Conv::IntX10 ? count * 10 : count;
        if (stored > 0xFFFF) Refuse("\"" + key + "\" is beyond what its field stores");
        const std::string text = Format(count, decimals, static_cast<int>(f.text.size()));
        if (!CarriedExactly(*row, text, count))
            Refuse("\"" + key + "\": the driver would not store " + text + " exactly");
        f.text = text;
        f.numeric = true;
        f.decimals = decimals;
        f.count = f.low = f.high = count;
        f.step = 0;
    }
}

const std::vector<SimField>& Simulator::Fields(Answer answer) const {
    return answers_[static_cast<int>(answer)];
}

std::string Simulator::Wire(Answer answer) const {
    return Join(Fields(answer), options_.close_paren);
}

// splitmix64: tiny, and the same sequence from a seed on every platform,
// which the standard distributions do not promise.
uint64_t Simulator::Next() {
    uint64_t z = (rng_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void Simulator::Drift() {
    if (!drift_) return;
    for (std::size_t a = 0; a < jx3driver::kPollCommandCount; ++a) {
        const Answer answer = jx3driver::kCommands[a].answer;
        for (std::size_t i = 0; i < answers_[a].size(); ++i) {
            SimField& f = answers_[a][i];
            if (!f.numeric || f.step <= 0) continue;
            const auto span = static_cast<uint64_t>(2 * f.step + 1);
            const int64_t delta = static_cast<int64_t>(Next() % span) - f.step;
            int64_t next = std::min(std::max(f.count + delta, f.low), f.high);
            const jx3driver::FieldRow& field_row = *RowFor(answer, i);
            const int width = static_cast<int>(f.text.size());
            // Back toward the last reading, which the wire carried exactly,
            // until the new one is carried too.
            while (next != f.count &&
                   !CarriedExactly(field_row, Format(next, f.decimals, width), next)) {
                next += next < f.count ? 1 : -1;
            }
            f.count = next;
            f.text = Format(next, f.decimals, width);
        }
    }
}

std::string Reply::Sent() const {
    std::string out;
    for (const Part& p : parts) out += p.bytes;
    return out;
}

Reply Simulator::ReplyTo(const std::string& command) {
    const uint64_t n = ++commands_;
    std::string name = command;
    if (!name.empty() && name.back() == '\r') name.pop_back();

    const jx3driver::CommandRow* row = jx3driver::PollCommandNamed(name);
    const int which = row != nullptr ? static_cast<int>(row->answer) : -1;
    Reply taken;
    if (which < 0 && TakeCommand(name, taken)) return taken;

    // 0: a command the faults leave alone.
    uint64_t counted = 0;
    if (options_.faults_on.empty() || name == options_.faults_on) counted = ++counted_;

    Reply reply;
    reply.meant = which < 0
                      ? std::string(kNak)
                      : Join(Effective(static_cast<std::size_t>(which)), options_.close_paren);
    Disturb(n, counted, which, reply);
    // The readings move once a round's last answer is out.
    if (which == static_cast<int>(jx3driver::kPollCommandCount) - 1) Drift();
    return reply;
}

// Builds what goes out for command n, the `counted`-th the options count (0:
// none), from the meant answer. Silence wins, then NAK, then overflow; the
// other faults apply in the order below, each to what the ones before it made.
void Simulator::Disturb(uint64_t n, uint64_t counted, int which, Reply& reply) {
    const SimOptions& o = options_;
    std::vector<std::string> faults;
    auto strikes = [&](int every) { return counted > 0 && Every(counted, every); };
    auto hits = [&](int every, const char* fault) {
        if (!strikes(every)) return false;
        faults.push_back(fault);
        return true;
    };

    std::string out;
    bool real = false;  // the answer proper, not a NAK or an overflow
    if (hits(o.silent_every, "silent")) {
    } else if (which < 0 || hits(o.nak_every, "nak")) {
        out = kNak;
    } else if (hits(o.overflow_every, "overflow")) {
        out = "(" + std::string(kOverflowBody, '9') + (options_.close_paren ? ")\r" : "\r");
    } else {
        out = reply.meant;
        real = true;
    }

    // A unit that answers all of a round's commands at the first, in one burst.
    if (real && which == 0 && hits(o.ahead_every, "ahead")) {
        for (std::size_t a = 1; a < jx3driver::kPollCommandCount; ++a)
            out += Join(Effective(a), options_.close_paren);
    }

    std::string rest;  // what follows a stray carriage return, after the pause
    std::string late;  // what goes out after the next command
    if (!out.empty()) {
        if (real && strikes(o.bad_digit_every) &&
            BreakDigit(out, static_cast<Answer>(which), Pick(n, 1))) {
            faults.push_back("bad-digit");
        }
        if (real && hits(o.flip_every, "flip")) {
            // A line without parity turns any bit of any byte, the
            // carriage return's included.
            const uint64_t draw = Pick(n, 4);
            const std::size_t at = o.flip_byte >= 0 ? static_cast<std::size_t>(o.flip_byte)
                                                    : static_cast<std::size_t>(draw % out.size());
            const int bit = o.flip_bit >= 0 ? o.flip_bit : static_cast<int>((draw / 7919u) % 8u);
            if (at < out.size()) out[at] = static_cast<char>(out[at] ^ (1 << bit));
        }
        if (real && hits(o.noise_inside_every, "noise-inside")) {
            out.insert(Inside(out, counted / o.noise_inside_every), kNoise, sizeof kNoise);
        }
        if (hits(o.echo_every, "echo")) out += out;
        if (hits(o.burst_every, "burst")) out.insert(0, Burst());
        if (hits(o.noise_every, "noise")) out.insert(0, kNoise, sizeof kNoise);
        if (hits(o.stray_cr_every, "stray-cr")) {
            const std::size_t at = Inside(out, counted / o.stray_cr_every);
            rest = out.substr(at);
            out.erase(at);
            out += '\r';
        } else if (hits(o.stray_cr_now_every, "stray-cr-now")) {
            out.insert(Inside(out, counted / o.stray_cr_now_every), 1, '\r');
        }
        if (hits(o.late_tail_every, "late-tail")) {
            std::string& last = rest.empty() ? out : rest;
            const std::size_t tail = std::max<std::size_t>(1, last.size() / 3);
            late = last.substr(last.size() - tail);
            last.erase(last.size() - tail);
        }
        if (hits(o.crlf_every, "crlf")) (!late.empty() ? late : !rest.empty() ? rest : out) += '\n';
    }

    std::string first = std::move(held_);
    first += out;
    held_ = std::move(late);
    if (!first.empty()) reply.parts.push_back(Reply::Part{0, std::move(first)});
    if (!rest.empty()) reply.parts.push_back(Reply::Part{kStrayCrPauseMs, std::move(rest)});
    if (hits(o.adapter_every, "adapter")) {
        // Each part again as the pieces an adapter hands on, the gaps
        // drawn apart from the drift so the readings stay the seed's.
        std::vector<Reply::Part> pieces;
        uint64_t draw = Pick(n, 2);
        for (Reply::Part& part : reply.parts) {
            int pause = part.pause_ms;
            for (std::size_t at = 0; at < part.bytes.size();) {
                const std::size_t len =
                    std::min<std::size_t>(1 + draw % kAdapterPieceBytes, part.bytes.size() - at);
                pieces.push_back(Reply::Part{pause, part.bytes.substr(at, len)});
                at += len;
                draw = Pick(draw, 3);
                pause = static_cast<int>(draw % (kAdapterGapMs + 1));
            }
        }
        reply.parts = std::move(pieces);
    }
    for (std::size_t i = 0; i < faults.size(); ++i) {
        if (i > 0) reply.fault += '+';
        reply.fault += faults[i];
    }
}

void Simulator::Serve(int fd, const std::atomic<bool>& stop) {
    FlagsRestorer nonblocking(fd);
    const bool pty_master = IsPtyMaster(fd);
    const auto byte_time = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(10.0 / options_.baud));

    // Writes one part of a reply in its chunks, each paced at the line rate if asked.
    auto send_part = [&](const std::string& bytes) {
        const std::size_t chunk =
            options_.chunk > 0 ? static_cast<std::size_t>(options_.chunk) : bytes.size();
        for (std::size_t off = 0; off < bytes.size(); off += chunk) {
            if (off > 0 && options_.chunk_pause_ms > 0 && !Pause(options_.chunk_pause_ms, stop)) {
                return Sent::Stopped;
            }
            const std::size_t len = std::min(chunk, bytes.size() - off);
            if (!options_.line_rate) {
                const Sent s = WriteAll(fd, bytes.data() + off, len, pty_master, stop);
                if (s != Sent::Done) return s;
                continue;
            }
            auto due = Clock::now();
            for (std::size_t i = 0; i < len; ++i) {
                const Sent s = WriteAll(fd, bytes.data() + off + i, 1, pty_master, stop);
                if (s != Sent::Done) return s;
                // The next byte may start once this one's ten bit times are over.
                due += byte_time;
                std::this_thread::sleep_until(due);
            }
        }
        return Sent::Done;
    };
    auto send = [&](const Reply& reply) {
        for (const Reply::Part& part : reply.parts) {
            if (part.pause_ms > 0 && !Pause(part.pause_ms, stop)) return Sent::Stopped;
            const Sent s = send_part(part.bytes);
            if (s != Sent::Done) return s;
        }
        return Sent::Done;
    };

    std::string pending;
    char buf[256];
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, kWaitMs);
        if (r < 0 && errno != EINTR) return;
        if (r <= 0) continue;
        if (p.revents & POLLNVAL) return;
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (n <= 0) {
            // No slave side open: the port is closed, not gone. Wait for the
            // next opener without spinning on the hangup poll() reports.
            if (pty_master && (n == 0 || errno == EIO)) {
                pending.clear();
                held_.clear();
                if (!Pause(kWaitMs, stop)) return;
                continue;
            }
            return;
        }
        pending.append(buf, static_cast<std::size_t>(n));

        std::size_t cr;
        while ((cr = pending.find('\r')) != std::string::npos) {
            const std::string command = pending.substr(0, cr);
            pending.erase(0, cr + 1);
            const Reply reply = ReplyTo(command + '\r');
            if (on_answer) on_answer(command, reply);
            switch (send(reply)) {
                case Sent::Done:
                    break;
                case Sent::Stopped:
                    return;
                case Sent::HungUp:
                    pending.clear();
                    held_.clear();
                    break;
                case Sent::Failed:
                    return;
            }
        }
        if (pending.size() > kMaxCommand) pending.clear();
    }
}

int OpenPty(std::string* slave_path) {
    const int fd = posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    auto fail = [fd](const char* what) {
        const int e = errno;
        close(fd);
        throw std::system_error(e, std::generic_category(), what);
    };
    if (grantpt(fd) != 0) fail("grantpt");
    if (unlockpt(fd) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(fd, name, sizeof name) != 0) fail("ptsname_r");
    // The pair shares one set of line settings: raw, so the slave's opener
    // sees the answers byte for byte and nothing is echoed back.
    termios t{};
    if (tcgetattr(fd, &t) != 0) fail("tcgetattr");
    cfmakeraw(&t);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    cfsetispeed(&t, B2400);
    cfsetospeed(&t, B2400);
    if (tcsetattr(fd, TCSANOW, &t) != 0) fail("tcsetattr");
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) fail("fcntl");
    if (slave_path != nullptr) *slave_path = name;
    return fd;
}

std::string LogLine(const std::string& command, const Reply& reply) {
    auto quote = [](const std::string& s) {
        std::string out = "\"";
        for (const char ch : s) {
            const auto c = static_cast<unsigned char>(ch);
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                default:
                    if (c < 0x20 || c >= 0x7F) {
                        char esc[8];
                        std::snprintf(esc, sizeof esc, "\\u%04x", c);
                        out += esc;
                    } else {
                        out += ch;
                    }
            }
        }
        return out + "\"";
    };
    return "{\"command\":" + quote(command) + ",\"answer\":" + quote(reply.Sent()) +
           ",\"meant\":" + quote(reply.meant) + ",\"fault\":" + quote(reply.fault) + "}";
}

}  // namespace jx3sim

namespace jx3sim {

namespace {

// The quick test's length, in the unit's minutes.
constexpr double kQuickTestMinutes = 10.0 / 60.0;
// A deep test takes this much charge a minute, until the charge is at
// kDeepTestLow.
constexpr double kDeepTestDropPerMinute = 20.0;
constexpr double kDeepTestLow = 25.0;
// The battery's voltage while a test draws on it.
constexpr double kTestSag = 0.92;
// A worn battery's under the test's load.
constexpr double kWeakSag = 0.75;

double SteadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A field's text times `factor`, in the same width and decimals; a text
// that is no number stays.
std::string ScaledText(const std::string& text, double factor) {
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size()) return text;
    const std::size_t dot = text.find('.');
    const int decimals = dot == std::string::npos ? 0 : static_cast<int>(text.size() - dot - 1);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%0*.*f", static_cast<int>(text.size()), decimals, v * factor);
    return buf;
}

void Scale(SimField& f, double factor) {
    f.text = ScaledText(f.text, factor);
}

bool Digits(const std::string& s, std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// n of "Sn" in minutes: ".2" to ".9", "01" to "10"; negative when no fit.
double ShutdownMinutes(const std::string& n) {
    if (n.size() != 2) return -1.0;
    if (n[0] == '.' && n[1] >= '2' && n[1] <= '9') return (n[1] - '0') / 10.0;
    if (!Digits(n, 0, 2)) return -1.0;
    const int m = (n[0] - '0') * 10 + (n[1] - '0');
    return m >= 1 && m <= 10 ? m : -1.0;
}

}  // namespace

void Simulator::Settle() {
    const double now = clock ? clock() : SteadySeconds();
    SimEffects& e = effects_;
    const double minute = options_.minute_seconds;
    if (e.test_until >= 0.0 && e.deep_test) {
        // The charge falls from the test's start; the test ends once it is low.
        const double started = e.test_until;
        const double charge = Fields(Answer::Q6).size() > 15
                                  ? std::strtod(Fields(Answer::Q6)[15].text.c_str(), nullptr)
                                  : 100.0;
        e.charge_drop = std::max(0.0, (now - started) / minute * kDeepTestDropPerMinute);
        if (charge - e.charge_drop <= kDeepTestLow) {
            e.charge_drop = std::max(0.0, charge - kDeepTestLow);
            e.test_until = -1.0;
            e.deep_test = false;
        }
    } else if (e.test_until >= 0.0 && now >= e.test_until) {
        e.test_until = -1.0;
    }
    if (e.off_at >= 0.0 && now >= e.off_at) {
        e.output_off = true;
        e.off_at = -1.0;
    }
    if (e.output_off && e.on_at >= 0.0 && now >= e.on_at) {
        e.output_off = false;
        e.on_at = -1.0;
    }
}

bool Simulator::TakeCommand(const std::string& name, Reply& reply) {
    const double now = clock ? clock() : SteadySeconds();
    const double minute = options_.minute_seconds;
    Settle();
    // What the command does, once the unit takes it; none for a command it
    // cannot take.
    std::function<void()> effect;
    SimEffects& e = effects_;
    if (name == "T") {
        effect = [&] {
            e.deep_test = false;
            e.test_until = now + kQuickTestMinutes * minute;
        };
    } else if (name == "TL") {
        effect = [&] {
            e.deep_test = true;
            e.test_until = now;  // its start: it ends by the charge
        };
    } else if (name.size() == 3 && name[0] == 'T' && Digits(name, 1, 2)) {
        const int m = (name[1] - '0') * 10 + (name[2] - '0');
        if (m >= 1)
            effect = [&, m] {
                e.deep_test = false;
                e.test_until = now + m * minute;
            };
    } else if (name == "CT") {
        effect = [&] {
            e.test_until = -1.0;
            e.deep_test = false;
        };
    } else if (name == "Q") {
        effect = [&] { e.beeper = !e.beeper; };
    } else if (name == "C") {
        effect = [&] {
            e.off_at = -1.0;
            e.on_at = -1.0;
            e.output_off = false;
        };
    } else if (name.size() >= 3 && name[0] == 'S') {
        const double off = ShutdownMinutes(name.substr(1, 2));
        if (off > 0.0 && name.size() == 3) {
            effect = [&, off] {
                e.off_at = now + off * minute;
                e.on_at = -1.0;
            };
        } else if (off > 0.0 && name.size() == 8 && name[3] == 'R' && Digits(name, 4, 4)) {
            const int back = std::stoi(name.substr(4, 4));
            if (back >= 1)
                effect = [&, off, back] {
                    e.off_at = now + off * minute;
                    e.on_at = now + off * minute + back * minute;
                };
        }
    } else {
        return false;
    }
    const int mode = options_.command_mode;
    const bool takes = effect && (mode == kCommandsAck || mode == kCommandsSilent);
    if (takes) {
        if (!commanded_) {
            // The beeper starts as the answers showed it.
            const std::string& bits = answers_[1].size() >= 8 ? answers_[1][7].text : "";
            e.beeper = bits.size() >= 8 && bits[7] == '1';
        }
        commanded_ = true;
        effect();
    }
    std::string out;
    if (mode == kCommandsAck) out = takes ? "(ACK\r" : kNak;
    if (mode == kCommandsNak) out = kNak;
    if (mode == kCommandsSilent && !effect) out = kNak;
    reply.meant = out;
    if (!out.empty()) reply.parts.push_back(Reply::Part{0, out});
    return true;
}

// The fields of answer `which` as the commands' effects show them.
std::vector<SimField> Simulator::Effective(std::size_t which) {
    std::vector<SimField> fields = answers_[which];
    // Until a command is taken the answers are the scenario's, bits and all.
    if (!commanded_) return fields;
    Settle();
    const SimEffects& e = effects_;
    const bool testing = e.test_until >= 0.0;
    const double sag = options_.test_outcome == kTestWeak ? kWeakSag : kTestSag;
    const Answer answer = jx3driver::kCommands[which].answer;
    if (answer == Answer::Q1 && fields.size() >= 8) {
        std::string& bits = fields[7].text;
        if (bits.size() >= 8 && bits.find_first_not_of("01") == std::string::npos) {
            bits[5] = testing ? '1' : '0';
            bits[6] = (e.off_at >= 0.0 || e.output_off) ? '1' : '0';
            bits[7] = e.beeper ? '1' : '0';
            if (testing && options_.test_outcome == kTestBatteryLow) bits[1] = '1';
            if (testing && options_.test_outcome == kTestUpsFailed) bits[3] = '1';
        }
        if (testing) Scale(fields[5], sag);
        if (e.output_off) {
            Scale(fields[2], 0.0);
            Scale(fields[3], 0.0);
        }
    }
    if (answer == Answer::Q6 && fields.size() >= 17) {
        if (testing) {
            Scale(fields[11], sag);
            Scale(fields[12], sag);
        }
        if (e.charge_drop > 0.0) {
            const double charge = std::strtod(fields[15].text.c_str(), nullptr);
            if (charge > 0.0) Scale(fields[15], (charge - e.charge_drop) / charge);
        }
        if (e.output_off)
            for (std::size_t i : {4, 5, 6, 8, 9, 10}) Scale(fields[i], 0.0);
    }
    return fields;
}

}  // namespace jx3sim
