#include "engine/commands.h"

#include <cstdio>
#include <ctime>
#include <tuple>

#include "engine/serial_line.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3engine {

namespace {

static_assert(static_cast<int>(jx3driver::Q1Bit::SelfTest) ==
                      static_cast<int>(jx3model::StatusBit::SelfTest) &&
                  static_cast<int>(jx3driver::Q1Bit::ShutdownActive) ==
                      static_cast<int>(jx3model::StatusBit::ShutdownActive) &&
                  static_cast<int>(jx3driver::Q1Bit::BeeperOn) ==
                      static_cast<int>(jx3model::StatusBit::BeeperOn) &&
                  jx3model::kQ1StatusBits == std::tuple_size<StatusBits>::value,
              "the command table and the decoding read the same status bits");

bool Bit(const StatusBits& bits, jx3driver::Q1Bit b) {
    return bits[static_cast<std::size_t>(b)];
}

// A whole decimal number of at most 9 digits, nothing else.
std::optional<int> WholeNumber(const std::string& text) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return n;
}

// n as the unit reads it: ".2" to ".9" tenths of a minute, "01" to "10".
std::string ShutdownDelayText(int seconds) {
    char buf[16];
    if (seconds < 60) {
        std::snprintf(buf, sizeof buf, ".%d", seconds / 6);
    } else {
        std::snprintf(buf, sizeof buf, "%02d", seconds / 60);
    }
    return buf;
}

}  // namespace

std::optional<StatusBits> StatusBitsOf(const jx3model::Annex& annex) {
    if (annex.q1_status.size() < jx3model::kQ1StatusBits) return std::nullopt;
    StatusBits bits{};
    for (std::size_t i = 0; i < bits.size(); ++i) {
        const char c = annex.q1_status[i];
        if (c != '0' && c != '1') return std::nullopt;
        bits[i] = c == '1';
    }
    return bits;
}

std::string CommandBytes(const jx3driver::UpsCommandRow& row, const std::string& value,
                         const CommandDelays& delays, std::string* why) {
    if (row.arg != jx3driver::CommandArg::TestMinutes && !value.empty()) {
        *why = "\"" + std::string(row.name) + "\" takes no value";
        return {};
    }
    switch (row.arg) {
        case jx3driver::CommandArg::None:
            return std::string(row.bytes);
        case jx3driver::CommandArg::TestMinutes: {
            const std::optional<int> n = WholeNumber(value);
            if (!n || *n < row.low || *n > row.high) {
                *why = "\"" + std::string(row.name) + "\" takes minutes from " +
                       std::to_string(row.low) + " to " + std::to_string(row.high) + ", not \"" +
                       Printable(value) + "\"";
                return {};
            }
            char buf[16];
            std::snprintf(buf, sizeof buf, "%02d", *n);
            return std::string(row.bytes) + buf + "\r";
        }
        case jx3driver::CommandArg::Delay:
        case jx3driver::CommandArg::DelayReturn: {
            // The delays were checked when set; a table's default too.
            std::string bytes = std::string(row.bytes) + ShutdownDelayText(delays.shutdown);
            if (row.arg == jx3driver::CommandArg::DelayReturn) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "R%04d", delays.start / 60);
                bytes += buf;
            }
            return bytes + "\r";
        }
    }
    *why = "no such argument";
    return {};
}

CommandError ParseDelay(const std::string& var, const std::string& value, CommandDelays* delays,
                        std::string* why) {
    const std::optional<int> n = WholeNumber(value);
    if (var == "ups.delay.shutdown") {
        if (!n || !jx3driver::ShutdownDelayFits(*n)) {
            *why =
                "ups.delay.shutdown takes seconds 12 to 54 in steps of 6, or 60 to 600 in "
                "steps of 60, not \"" +
                Printable(value) + "\"";
            return CommandError::InvalidValue;
        }
        delays->shutdown = *n;
        return CommandError::None;
    }
    if (var == "ups.delay.start") {
        if (!n || !jx3driver::StartDelayFits(*n)) {
            *why = "ups.delay.start takes seconds 60 to 599940 in steps of 60, not \"" +
                   Printable(value) + "\"";
            return CommandError::InvalidValue;
        }
        delays->start = *n;
        return CommandError::None;
    }
    *why = "no writable variable \"" + Printable(var) + "\"";
    return CommandError::NotSupported;
}

CommandReply ReadReply(const std::string& answer, bool whole) {
    if (answer.empty() && !whole) return CommandReply::Taken;
    if (whole && answer == "(ACK") return CommandReply::Taken;
    if (whole && answer == "(NAK") return CommandReply::Refused;
    return CommandReply::Unknown;
}

bool CommandQueue::ShutdownPending(const StatusBits* bits) const {
    auto is_shutdown = [](const Entry& e) { return e.row->shutdown; };
    if (bits != nullptr && Bit(*bits, jx3driver::Q1Bit::ShutdownActive)) return true;
    if (sending_ && is_shutdown(*sending_)) return true;
    for (const Entry& e : queue_)
        if (is_shutdown(e)) return true;
    for (const Entry& e : watching_)
        if (is_shutdown(e)) return true;
    return false;
}

bool CommandQueue::TestPending() const {
    auto is_start = [](const Entry& e) {
        return e.row->bit == jx3driver::Q1Bit::SelfTest &&
               e.row->confirm == jx3driver::Confirm::Set;
    };
    if (sending_ && is_start(*sending_)) return true;
    for (const Entry& e : queue_)
        if (is_start(e)) return true;
    for (const Entry& e : watching_)
        if (is_start(e)) return true;
    return false;
}

CommandSubmitted CommandQueue::Submit(uint64_t id, const CommandRequest& request, CommandDone done,
                                      const Context& context) {
    CommandSubmitted r;
    auto refuse = [&](CommandError e, std::string why) {
        r.error = e;
        r.why = std::move(why);
        return r;
    };
    const jx3driver::UpsCommandRow* row = jx3driver::UpsCommandNamed(request.command);
    if (row == nullptr) return refuse(CommandError::NotSupported, "no such command");
    std::string why;
    if (CommandBytes(*row, request.value, delays_, &why).empty())
        return refuse(CommandError::InvalidValue, why);
    if (!context.allowed)
        return refuse(CommandError::Disabled, "commands are not enabled (allow-commands)");
    if (row->only_if_needed && context.bits == nullptr)
        return refuse(CommandError::NotSupported,
                      "the UPS does not show the state \"" + request.command + "\" sets");
    if (row->shutdown && !request.may_shutdown)
        return refuse(CommandError::AccessDenied, "the user may not shut the UPS down");
    if (!context.fresh) return refuse(CommandError::Stale, "the UPS's data are stale");
    if (row->shutdown && ShutdownPending(context.bits))
        return refuse(CommandError::ShutdownPending, "a shutdown is pending already");
    if (queue_.size() >= depth_)
        return refuse(CommandError::QueueFull,
                      "the UPS's queue holds " + std::to_string(depth_) + " commands already");
    Entry e;
    e.event.id = id;
    e.event.request = request;
    e.row = row;
    e.done = std::move(done);
    queue_.push_back(std::move(e));
    r.id = id;
    return r;
}

std::string CommandQueue::TakeNext(const StatusBits* bits) {
    while (!queue_.empty() && !sending_) {
        Entry e = std::move(queue_.front());
        queue_.pop_front();
        const bool now = bits != nullptr && Bit(*bits, e.row->bit);
        switch (e.row->confirm) {
            case jx3driver::Confirm::Set:
                e.want = true;
                break;
            case jx3driver::Confirm::Clear:
                e.want = false;
                break;
            case jx3driver::Confirm::Flip:
                if (bits == nullptr) {
                    // Without the bit there is nothing to confirm it by.
                    e.want = true;
                    break;
                }
                e.want = !now;
                break;
        }
        if (e.row->only_if_needed && bits != nullptr && now == e.want) {
            Finish(e, CommandOutcome::Confirmed, "already so; nothing sent", std::time(nullptr));
            continue;
        }
        if (e.row->only_if_needed && bits == nullptr) {
            Finish(e, CommandOutcome::RefusedByUps, "the beeper's state is unknown; nothing sent",
                   std::time(nullptr));
            continue;
        }
        e.event.bytes = CommandBytes(*e.row, e.event.request.value, delays_, &e.event.detail);
        e.event.detail.clear();
        std::string bytes = e.event.bytes;
        sending_ = std::move(e);
        return bytes;
    }
    return {};
}

void CommandQueue::Answered(const std::string& answer, bool whole, std::time_t now) {
    if (!sending_) return;
    Entry e = std::move(*sending_);
    sending_.reset();
    const std::string quoted = "\"" + answer + "\"";
    switch (ReadReply(answer, whole)) {
        case CommandReply::Taken: {
            e.event.outcome = CommandOutcome::Taken;
            e.event.detail = answer.empty() ? "no answer" : quoted;
            e.event.at = now;
            e.event.final = false;
            emit_(e.event, e.done);
            e.rounds_left = kConfirmRounds;
            watching_.push_back(std::move(e));
            return;
        }
        case CommandReply::Refused:
            Finish(e, CommandOutcome::RefusedByUps, quoted, now);
            return;
        case CommandReply::Unknown:
            Finish(e, CommandOutcome::RefusedByUps,
                   "an answer it does not give: " + quoted + (whole ? "" : " without its end"),
                   now);
            return;
    }
}

void CommandQueue::Observe(const StatusBits* bits, std::time_t now) {
    for (std::size_t k = 0; k < watching_.size();) {
        Entry& e = watching_[k];
        if (bits != nullptr && Bit(*bits, e.row->bit) == e.want) {
            Finish(e, CommandOutcome::Confirmed, "by the status bit", now);
        } else if (--e.rounds_left <= 0) {
            Finish(e, CommandOutcome::NotConfirmed,
                   "the status bit did not show it within " + std::to_string(kConfirmRounds) +
                       " records",
                   now);
        } else {
            ++k;
            continue;
        }
        watching_.erase(watching_.begin() + static_cast<std::ptrdiff_t>(k));
    }
}

void CommandQueue::DropAll(const std::string& why, std::time_t now) {
    if (sending_) {
        Entry e = std::move(*sending_);
        sending_.reset();
        Finish(e, CommandOutcome::Dropped, "sent, no answer read: " + why, now);
    }
    std::deque<Entry> queued;
    queued.swap(queue_);
    for (Entry& e : queued) Finish(e, CommandOutcome::Dropped, "not sent: " + why, now);
    std::vector<Entry> watched;
    watched.swap(watching_);
    for (Entry& e : watched) Finish(e, CommandOutcome::NotConfirmed, why, now);
}

void CommandQueue::Finish(Entry& e, CommandOutcome outcome, std::string detail, std::time_t now) {
    e.event.outcome = outcome;
    e.event.detail = std::move(detail);
    e.event.at = now;
    e.event.final = true;
    emit_(e.event, e.done);
}

}  // namespace jx3engine
