#include "engine/rounds.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "common/log.h"
#include "common/seconds.h"
#include "driver/jx3_50m_commands.h"

namespace jx3engine {

namespace {
// A port that failed is tried again after this, doubling up to the cap.
constexpr double kFirstReopenDelay = 0.5;
constexpr double kMaxReopenDelay = 10.0;
// What the log keeps of an answer it quotes.
constexpr std::size_t kAnswerQuote = 64;
// What is kept of each answer of a round for its annex: as much as the
// plug-in holds of one.
constexpr std::size_t kAnswerKeep = 4096;
// An answer that trickles in at the line rate (see PlanNextRead): a read of
// at most kTrickleBytes without a carriage return is taken as its head, and
// the rest is read once the previous answer to the same command would be
// in (with kGatherMargin byte times to spare), or kGatherBytes byte times
// later when there is none to go by; never more than kMaxGatherBytes later.
constexpr std::size_t kTrickleBytes = 2;
constexpr double kGatherMargin = 2.0;
constexpr double kGatherBytes = 16.0;
constexpr double kMaxGatherBytes = 128.0;
// "RT\r" goes out once the line has been quiet this many byte times: a UPS
// sends an answer's bytes back to back, so a late answer of a round given up
// is either over by then or still coming, and is not read as this round's.
constexpr double kQuietBytes = 3.0;
// An answer is over once the line has been quiet this many byte times after
// its carriage return: a unit sends an answer as one burst, and a USB
// adapter holds bytes back for at most 16 ms (4 byte times at 2400 baud),
// so a stray carriage return inside an answer is followed by more of it
// well within the window.
constexpr double kAnswerQuietBytes = 10.0;
// Rounds of PollSoon between two ticks at most: enough to learn a UPS's
// answers and take a second look, never a busy line.
constexpr int kMostSoonRounds = 6;
// An answer's length to go by before any has come: Q6 with room to spare.
constexpr double kGuessAnswerBytes = 128.0;

std::string SecondsText(double s) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g s", s);
    return buf;
}

// Which of the round's answers a command asks for (its poll command's
// index); jx3driver::kPollCommandCount for another command.
std::size_t CommandIndex(const std::string& command) {
    const jx3driver::CommandRow* row = jx3driver::PollCommandSent(command);
    return row != nullptr ? static_cast<std::size_t>(row->answer) : jx3driver::kPollCommandCount;
}

// The round's first command as the log quotes it ("RT\r").
const std::string& FirstCommand() {
    static const std::string text = Printable(std::string(jx3driver::kCommands[0].bytes));
    return text;
}

// n byte times at `baud` (8N1: ten bits a byte); none at an unknown rate.
Clock::duration ByteTimes(double n, int baud) {
    return baud > 0 ? jx3common::Seconds(n * 10.0 / baud) : Clock::duration::zero();
}
}  // namespace

double ShortestRound(int baud, std::optional<double> answer_quiet, bool paced) {
    if (baud <= 0) return 0.0;
    const double byte = 10.0 / baud;
    double bytes = 0.0;
    for (std::size_t k = 0; k < jx3driver::kPollCommandCount; ++k) {
        const jx3driver::CommandRow& c = jx3driver::kCommands[k];
        // "(", the fields with a space between each, the carriage return.
        bytes += static_cast<double>(c.bytes.size()) + 2.0 * c.shape.fields + 1.0;
    }
    const double quiet = answer_quiet ? *answer_quiet : kAnswerQuietBytes * byte;
    return (paced ? bytes * byte : 0.0) + static_cast<double>(jx3driver::kPollCommandCount) * quiet;
}

PortRounds::PortRounds(boost::asio::io_context& io, std::unique_ptr<SerialLine> line,
                       RoundClient& client)
    : line_(std::move(line)),
      client_(client),
      tick_(io),
      round_timer_(io),
      quiet_timer_(io),
      answer_timer_(io),
      gather_timer_(io),
      reopen_timer_(io),
      soon_timer_(io),
      reopen_delay_(kFirstReopenDelay),
      command_timer_(io) {}

std::size_t PortRounds::answer_index() const {
    return CommandIndex(last_command_);
}

void PortRounds::SetPort(const std::string& path, const std::string& name) {
    path_ = path;
    name_ = name;
}

bool PortRounds::Stale(uint64_t gen) const {
    return client_.Stopping() || gen != gen_;
}

bool PortRounds::Stale(uint64_t gen, uint64_t round) const {
    return Stale(gen) || round_no_ != round;
}

std::string PortRounds::RoundText() const {
    return name_ + ": round " + std::to_string(round_no_);
}

// --- the port -----------------------------------------------------------------

void PortRounds::Open(bool at_start) {
    if (client_.Stopping()) return;
    const int baud = client_.Baud();
    bool taken = false;
    const std::string error = line_->Open(path_, baud, &taken);
    if (!error.empty()) {
        // A port another program holds is refused at start, where the admin
        // who just started the host sees it; later it is one more failure
        // to try again.
        if (taken && at_start) {
            JX3_LOG_ERROR(name_ << ": " << error);
            client_.PortTakenAtStart();
            return;
        }
        ScheduleReopen("cannot open the port: " + error);
        return;
    }
    JX3_LOG(name_ << ": port open, " << baud << " baud 8N1");
    // Said once: every round would be abandoned by the next one's start,
    // and nothing published, without another word.
    const bool pseudo = path_.rfind("/dev/pts/", 0) == 0;
    const double shortest = ShortestRound(baud, client_.Timing().answer_quiet, !pseudo);
    if (!interval_warned_ && client_.Timing().interval < shortest) {
        interval_warned_ = true;
        char text[64];
        std::snprintf(text, sizeof text, "%.2f", std::ceil(shortest * 100.0) / 100.0);
        JX3_LOG_WARN(name_ << ": an interval of " << SecondsText(client_.Timing().interval)
                           << " is shorter than a round can take at " << baud
                           << " baud (three answers and their quiet windows): no record "
                              "would be published; the shortest interval that works is "
                           << text << " s");
    }
    state_ = State::Idle;
    client_.PortChanged(true);
    last_open_error_.clear();
    answer_so_far_.clear();
    // What a line carries just after it is opened is unknown: the first round
    // waits for it to be quiet too.
    last_rx_ = Clock::now();
    ForgetLate();
    StartRead();
    StartRound();
    next_tick_ = Clock::now() + jx3common::Seconds(client_.Timing().interval);
    ScheduleTick();
}

void PortRounds::Close() {
    line_->Close();
}

void PortRounds::ScheduleReopen(const std::string& why) {
    // Every attempt is logged until the delay reaches its cap; after that
    // only a change of the reason, so a port unplugged for hours does not
    // fill the log.
    if (why != last_open_error_ || reopen_delay_ < kMaxReopenDelay)
        JX3_LOG_WARN(name_ << ": " << why << "; trying again in " << SecondsText(reopen_delay_));
    last_open_error_ = why;
    reopen_timer_.expires_after(jx3common::Seconds(reopen_delay_));
    reopen_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (ec || client_.Stopping()) return;
        Open(false);
    });
    reopen_delay_ = std::min(reopen_delay_ * 2.0, kMaxReopenDelay);
}

void PortRounds::PortFailed(const std::string& why) {
    if (state_ == State::Closed) return;
    const bool in_round = RoundOpen();
    const bool in_command = state_ == State::Command;
    ++gen_;
    state_ = State::Closed;
    tick_.cancel();
    round_timer_.cancel();
    quiet_timer_.cancel();
    answer_timer_.cancel();
    command_timer_.cancel();
    awaiting_quiet_ = false;
    round_deferred_ = false;
    idle_published_ = false;
    // The client's step goes with the round: nothing it gets later is an
    // answer to a command of this one.
    if (in_round) client_.Reset();
    line_->Close();
    writing_ = false;
    out_pending_.clear();
    answer_so_far_.clear();
    StopGathering();
    gather_timer_.cancel();
    client_.PortChanged(false);
    if (in_round) client_.RoundEnded(RoundEnd::Abandoned);
    client_.CommandsLost(in_command ? "the port failed before the answer" : "the port failed");
    ScheduleReopen(
        "port failed (" + why + "), closed" +
        (in_round ? "; round " + std::to_string(round_no_) + " abandoned" : std::string()));
}

// --- reading ------------------------------------------------------------------

void PortRounds::StartRead() {
    const uint64_t gen = gen_;
    line_->Read([this, gen](const boost::system::error_code& ec, unsigned char* data,
                            std::size_t n) { OnRead(gen, ec, data, n); });
}

void PortRounds::OnRead(uint64_t gen, const boost::system::error_code& ec, unsigned char* data,
                        std::size_t n) {
    if (Stale(gen)) return;
    if (ec) {
        PortFailed(ec.message());
        return;
    }
    PlanNextRead(data, n);
    OnBytes(data, n);
    if (Stale(gen)) return;
    if (gather_at_) {
        ReadLater();
    } else {
        StartRead();
    }
}

// The rest of a trickling answer waits in the port until it should be in,
// the port off the loop's wait set meanwhile (SerialLine::Park).
void PortRounds::ReadLater() {
    if (writing_) {
        // Parking the port would abort the write; read on as it comes.
        gather_at_.reset();
        StartRead();
        return;
    }
    line_->Park();
    const uint64_t gen = gen_;
    gather_timer_.expires_at(*gather_at_);
    gather_timer_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || Stale(gen)) return;
        Unpark(true);
    });
}

// Puts a parked port back on the loop and reads it (the round ended, a new
// one started, or the rest of an answer is due). `due`: the rest should be
// in, so what the port holds is taken at once rather than after another
// wait for it.
void PortRounds::Unpark(bool due) {
    gather_timer_.cancel();
    if (!line_->parked()) return;
    gather_at_.reset();
    std::string error;
    if (!line_->Unpark(&error)) {
        PortFailed(error);
        return;
    }
    if (due) {
        unsigned char* data = nullptr;
        boost::system::error_code ec;
        const long n = line_->ReadNow(&data, &ec);
        if (n != 0) {
            OnRead(gen_, ec, data, n > 0 ? static_cast<std::size_t>(n) : 0);
            return;
        }
    }
    StartRead();
}

void PortRounds::StopGathering() {
    gather_at_.reset();
    trickling_ = false;
    answer_bytes_ = 0;
}

void PortRounds::PlanNextRead(const unsigned char* data, std::size_t n) {
    if (state_ != State::InRound || awaiting_quiet_) {
        // Bytes outside a round's answers are dropped as they come.
        StopGathering();
        return;
    }
    const auto* cr = static_cast<const unsigned char*>(std::memchr(data, '\r', n));
    if (cr != nullptr) {
        const auto head = static_cast<std::size_t>(cr - data);
        answer_length_[last_command_] = answer_bytes_ + head + 1;
        StopGathering();
        return;
    }
    answer_bytes_ += n;
    // An answer that came in a block is read on at once.
    const int baud = client_.Baud();
    if ((!trickling_ && n > kTrickleBytes) || baud <= 0) return;
    double wait = kGatherBytes;
    const auto last = answer_length_.find(last_command_);
    if (last != answer_length_.end()) {
        const double left =
            last->second > answer_bytes_ ? static_cast<double>(last->second - answer_bytes_) : 0.0;
        wait = std::min(left + kGatherMargin, kMaxGatherBytes);
    }
    trickling_ = true;
    gather_at_ = Clock::now() + ByteTimes(wait, baud);
}

// Hands the client each answer's bytes as they come, but its carriage
// return only once the line has stayed quiet for the window after it
// (AnswerQuiet): a carriage return followed by anything but one line feed
// was not the answer's end, and the round is given up. Once the round has
// ended, the rest of the read is dropped.
void PortRounds::OnBytes(unsigned char* data, std::size_t n) {
    last_rx_ = Clock::now();
    if (state_ == State::Command) {
        OnCommandBytes(data, n);
        return;
    }
    std::size_t pos = 0;
    if (awaiting_quiet_ && state_ == State::InRound) pos = InQuietWindow(data, 0, n);
    while (pos < n && !client_.Stopping() && state_ == State::InRound && !awaiting_quiet_) {
        const auto* cr = static_cast<const unsigned char*>(std::memchr(data + pos, '\r', n - pos));
        const std::size_t end = cr != nullptr ? static_cast<std::size_t>(cr - data) : n;
        if (end > pos) OnAnswerBytes(data + pos, end - pos);
        pos = end;
        if (cr == nullptr || client_.Stopping() || state_ != State::InRound) break;
        longest_answer_ = std::max(longest_answer_, Clock::now() - sent_at_);
        awaiting_quiet_ = true;
        lf_taken_ = false;
        pos = InQuietWindow(data, pos + 1, n);
    }
    if (pos < n) DropLate(data + pos, n - pos);
}

// Bytes that came after a held carriage return: one line feed belongs to
// it, anything else gives the round up. Returns how far the bytes were used.
std::size_t PortRounds::InQuietWindow(const unsigned char* data, std::size_t pos, std::size_t n) {
    if (pos < n && data[pos] == '\n' && !lf_taken_) {
        lf_taken_ = true;
        ++pos;
    }
    if (pos < n) {
        std::string after(reinterpret_cast<const char*>(data + pos),
                          std::min(n - pos, kAnswerQuote));
        Warn("answers to \"" + Printable(last_command_) + "\" went on after their carriage return",
             RoundText() + ": the answer \"" + Printable(answer_so_far_) + "\" to \"" +
                 Printable(last_command_) + "\" went on after its carriage return (\"" +
                 Printable(after) + (n - pos > after.size() ? "..." : "") +
                 "\"): it was not the end; no record this round");
        EndRound(RoundEnd::Refused);
        return pos;
    }
    AwaitQuiet(QuietWindow());
    return n;
}

void PortRounds::AwaitQuiet(Clock::duration after) {
    const uint64_t gen = gen_;
    const uint64_t round = round_no_;
    answer_timer_.expires_after(after);
    answer_timer_.async_wait([this, gen, round](const boost::system::error_code& ec) {
        if (ec || Stale(gen, round) || !awaiting_quiet_) return;
        AnswerQuiet();
    });
}

Clock::duration PortRounds::QuietWindow() const {
    const std::optional<double> quiet = client_.Timing().answer_quiet;
    if (quiet) return jx3common::Seconds(*quiet);
    return ByteTimes(kAnswerQuietBytes, client_.Baud());
}

// The window after a carriage return has passed. Bytes the port holds but
// the loop has not read yet came within it as far as anyone can tell: they
// are read first, and decide.
void PortRounds::AnswerQuiet() {
    if (line_->Waiting() > 0) {
        AwaitQuiet(std::chrono::milliseconds(1));
        return;
    }
    awaiting_quiet_ = false;
    unsigned char cr[1] = {'\r'};
    OnAnswerBytes(cr, 1);
}

void PortRounds::DropLate(const unsigned char* data, std::size_t n) {
    late_bytes_ += n;
    for (std::size_t i = 0; i < n && late_quote_.size() < kAnswerQuote; ++i)
        late_quote_ += static_cast<char>(data[i]);
}

void PortRounds::ForgetLate() {
    late_bytes_ = 0;
    late_quote_.clear();
}

void PortRounds::OnAnswerBytes(unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(bytes[i]);
        if (c == '\r') {
            last_answer_.swap(answer_so_far_);
            answer_so_far_.clear();
            const std::size_t k = CommandIndex(last_command_);
            if (k < round_answers_.size()) round_answers_[k].swap(answer_kept_);
            answer_kept_.clear();
            continue;
        }
        if (answer_so_far_.size() < kAnswerQuote) answer_so_far_ += c;
        if (answer_kept_.size() < kAnswerKeep) answer_kept_ += c;
    }
    const FeedResult fed = client_.Feed(bytes, n);
    if (!fed.ok || client_.Stopping() || fed.more) return;
    if (fed.published) {
        reopen_delay_ = kFirstReopenDelay;
        EndRound(RoundEnd::Published);
        return;
    }
    const std::string to = "to \"" + Printable(last_command_) + "\"";
    if (!fed.refused_text.empty()) {
        Warn(fed.refused_kind, fed.refused_text);
        EndRound(RoundEnd::Refused);
        if (fed.again) PollSoon();
        return;
    }
    if (fed.overflow) {
        std::ostringstream text;
        text << RoundText() << ": an answer " << to
             << " longer than 4096 bytes was dropped; no record this round";
        Warn("an answer " + to + " longer than 4096 bytes was dropped", text.str());
    } else {
        const std::string kind =
            "the answer \"" + Printable(last_answer_) + "\" " + to + " was refused";
        Warn(kind, RoundText() + ": " + kind + "; no record this round");
    }
    EndRound(RoundEnd::Refused);
}

// --- writing ------------------------------------------------------------------

bool PortRounds::Send(const unsigned char* data, std::size_t len) {
    if (state_ == State::Closed) return false;
    last_command_.assign(reinterpret_cast<const char*>(data), len);
    sent_at_ = Clock::now();
    out_pending_.append(reinterpret_cast<const char*>(data), len);
    if (!writing_) StartWrite();
    return true;
}

void PortRounds::StartWrite() {
    std::string bytes;
    bytes.swap(out_pending_);
    writing_ = true;
    const uint64_t gen = gen_;
    line_->Write(bytes, [this, gen](const boost::system::error_code& ec) {
        if (Stale(gen)) return;
        writing_ = false;
        if (ec) {
            PortFailed("write: " + ec.message());
            return;
        }
        if (!out_pending_.empty()) StartWrite();
    });
}

// --- the rounds ---------------------------------------------------------------

void PortRounds::ScheduleTick() {
    const uint64_t gen = gen_;
    tick_.expires_at(next_tick_);
    tick_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || Stale(gen)) return;
        // Rounds keep their rhythm; ticks missed (a stalled machine) are
        // skipped rather than run back to back.
        const auto now = Clock::now();
        const double interval = client_.Timing().interval;
        next_tick_ += jx3common::Seconds(interval);
        if (next_tick_ <= now) next_tick_ = now + jx3common::Seconds(interval);
        soon_rounds_ = 0;
        soon_timer_.cancel();
        StartRound();
        if (!Stale(gen)) ScheduleTick();
    });
}

void PortRounds::StartRound() {
    if (state_ == State::Command) {
        // The command's slot is short and bounded: the round follows it.
        round_deferred_ = true;
        return;
    }
    idle_published_ = false;
    if (state_ == State::InRound) {
        Warn("rounds still open at the next start",
             RoundText() + " still open at the next start; abandoned");
        EndRound(RoundEnd::Abandoned);
    } else if (state_ == State::Settling) {
        Warn("rounds abandoned: the line was not quiet for \"" + FirstCommand() + "\"",
             RoundText() + " abandoned at the next start: the line was not quiet for \"" +
                 FirstCommand() + "\" (" + std::to_string(late_bytes_) + " bytes dropped)");
        ForgetLate();  // each count is logged once
        EndRound(RoundEnd::Abandoned);
    }
    state_ = State::Settling;
    client_.RoundStarted();
    const uint64_t round = ++round_no_;
    const uint64_t gen = gen_;
    round_timer_.expires_after(jx3common::Seconds(client_.Timing().round_timeout));
    round_timer_.async_wait([this, gen, round](const boost::system::error_code& ec) {
        if (ec || Stale(gen, round) || !RoundOpen()) return;
        RoundTimedOut();
    });
    StopGathering();
    Unpark();
    if (state_ == State::Closed) return;
    SendWhenQuiet();
}

// Every poll command's answer with its quiet window, and the quiet line
// before the first command.
Clock::duration PortRounds::RoundLength() const {
    const int baud = client_.Baud();
    const Clock::duration answer = longest_answer_ > Clock::duration::zero()
                                       ? longest_answer_
                                       : ByteTimes(kGuessAnswerBytes, baud);
    return static_cast<int>(jx3driver::kPollCommandCount) * (answer + QuietWindow()) +
           ByteTimes(kQuietBytes, baud);
}

void PortRounds::PollSoon() {
    if (state_ != State::Idle || client_.Stopping() || soon_rounds_ >= kMostSoonRounds) return;
    // A round of its own would still be going at the tick, which would
    // give it up: the tick's round is as soon.
    if (next_tick_ - Clock::now() < 2 * RoundLength()) return;
    ++soon_rounds_;
    const uint64_t gen = gen_;
    soon_timer_.expires_after(Clock::duration::zero());
    soon_timer_.async_wait([this, gen](const boost::system::error_code& ec) {
        if (ec || Stale(gen) || state_ != State::Idle) return;
        StartRound();
    });
}

void PortRounds::RoundTimedOut() {
    const double timeout = client_.Timing().round_timeout;
    if (state_ == State::Settling) {
        Warn("rounds timed out waiting for a quiet line to send \"" + FirstCommand() + "\"",
             RoundText() + " timed out after " + SecondsText(timeout) +
                 " waiting for a quiet line to send \"" + FirstCommand() + "\" (" +
                 std::to_string(late_bytes_) + " bytes dropped)");
        ForgetLate();
    } else {
        const std::string kind =
            "rounds timed out waiting for the answer to \"" + Printable(last_command_) + "\"";
        Warn(kind, RoundText() + " timed out after " + SecondsText(timeout) +
                       " waiting for the answer to \"" + Printable(last_command_) + "\"");
    }
    EndRound(RoundEnd::TimedOut);
}

void PortRounds::SendWhenQuiet() {
    const auto quiet_at = last_rx_ + ByteTimes(kQuietBytes, client_.Baud());
    if (Clock::now() < quiet_at) {
        // Bytes read meanwhile are dropped (OnBytes) and move the time on.
        const uint64_t gen = gen_;
        const uint64_t round = round_no_;
        quiet_timer_.expires_at(quiet_at);
        quiet_timer_.async_wait([this, gen, round](const boost::system::error_code& ec) {
            if (ec || Stale(gen, round) || state_ != State::Settling) return;
            SendWhenQuiet();
        });
        return;
    }
    // Bytes the port still holds are as late as those read before; the
    // count goes in the log with them.
    const std::size_t waiting = line_->Waiting();
    late_bytes_ += waiting;
    if (waiting > 0) line_->FlushInput();
    if (late_bytes_ > 0) {
        JX3_LOG(RoundText() << ": dropped " << late_bytes_ << " late bytes before \""
                            << FirstCommand() << "\" (\"" << Printable(late_quote_)
                            << (late_bytes_ > late_quote_.size() ? "..." : "") << "\")");
    }
    ForgetLate();
    answer_so_far_.clear();
    answer_kept_.clear();
    for (std::string& a : round_answers_) a.clear();
    state_ = State::InRound;
    client_.BeginRound();
}

// A round ends once. One given up leaves the client in no step (Reset), so
// its late answers are taken by nothing until the next "RT\r".
void PortRounds::EndRound(RoundEnd how) {
    state_ = State::Idle;
    round_timer_.cancel();
    quiet_timer_.cancel();
    answer_timer_.cancel();
    awaiting_quiet_ = false;
    StopGathering();
    if (how != RoundEnd::Published) client_.Reset();
    if (how == RoundEnd::Published && repeats_) repeats_->Stopped();
    client_.RoundEnded(how);
    Unpark();  // late bytes are read (and dropped) as they come again
    idle_published_ = how == RoundEnd::Published && state_ == State::Idle;
    if (idle_published_ && !client_.Stopping()) SendCommand();
}

// --- commands between rounds --------------------------------------------------

// The longest answer seen from a command to its carriage return (a guess
// before any) and the quiet window after it: a unit that answers commands
// has answered by then, one that does not never will.
Clock::duration PortRounds::CommandSlot() const {
    const Clock::duration answer = longest_answer_ > Clock::duration::zero()
                                       ? longest_answer_
                                       : ByteTimes(kGuessAnswerBytes, client_.Baud());
    return answer + QuietWindow() + ByteTimes(kQuietBytes, client_.Baud());
}

void PortRounds::CommandQueued() {
    if (state_ != State::Idle || !idle_published_ || client_.Stopping()) return;
    if (next_tick_ - Clock::now() < CommandSlot()) return;
    SendCommand();
}

void PortRounds::SendCommand() {
    const std::string bytes = client_.NextCommand();
    if (bytes.empty() || state_ != State::Idle) return;
    state_ = State::Command;
    idle_published_ = false;
    command_answer_.clear();
    command_cr_ = false;
    command_lf_ = false;
    command_over_ = false;
    StopGathering();
    ++command_no_;
    JX3_LOG(name_ << ": sending \"" << Printable(bytes) << "\" between rounds");
    Send(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // The slot is all the command gets, however its answer drags on: the
    // rounds' schedule moves by no more.
    command_end_ = Clock::now() + CommandSlot();
    WaitCommand(command_end_);
}

void PortRounds::WaitCommand(Clock::time_point at) {
    const uint64_t gen = gen_;
    const uint64_t no = command_no_;
    command_timer_.expires_at(std::min(at, command_end_));
    command_timer_.async_wait([this, gen, no](const boost::system::error_code& ec) {
        if (ec || Stale(gen) || no != command_no_ || state_ != State::Command) return;
        // Bytes the port holds came within the window: read them first.
        if (line_->Waiting() > 0 && Clock::now() < command_end_) {
            WaitCommand(Clock::now() + std::chrono::milliseconds(1));
            return;
        }
        EndCommand();
    });
}

// An answer to a command is one burst ended by a carriage return (and one
// line feed); the quiet window after it ends the slot early. What comes
// after that is no answer the unit gives.
void PortRounds::OnCommandBytes(const unsigned char* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        const char c = static_cast<char>(data[i]);
        if (command_cr_) {
            if (c == '\n' && !command_lf_ && !command_over_) {
                command_lf_ = true;
                continue;
            }
            command_over_ = true;
        } else if (c == '\r') {
            command_cr_ = true;
            continue;
        }
        if (command_answer_.size() < kAnswerQuote) command_answer_ += c;
    }
    if (command_cr_) WaitCommand(Clock::now() + QuietWindow());
}

void PortRounds::EndCommand() {
    command_timer_.cancel();
    state_ = State::Idle;
    const bool whole = command_cr_ && !command_over_;
    client_.CommandAnswered(Printable(command_answer_), whole);
    if (client_.Stopping() || state_ != State::Idle) return;
    if (round_deferred_) {
        round_deferred_ = false;
        StartRound();
        return;
    }
    // A round soon shows the command's effect in the status bits.
    PollSoon();
}

void PortRounds::Warn(const std::string& kind, const std::string& text) {
    if (!repeats_)
        repeats_ = std::make_unique<jx3common::RepeatLog>(
            name_, [](const std::string& line) { JX3_LOG_WARN(line); });
    repeats_->Warn(kind, text);
}

}  // namespace jx3engine
