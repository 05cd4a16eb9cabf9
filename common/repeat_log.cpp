#include "common/repeat_log.h"

#include <utility>

namespace jx3common {

namespace {
std::string Minutes(RepeatLog::Clock::duration d) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    // 119 s stays "119 s"; 150 s becomes "2 min", rounded down.
    if (s < 120) return std::to_string(s) + " s";
    return std::to_string(s / 60) + " min";
}
}  // namespace

RepeatLog::RepeatLog(std::string who, std::function<void(const std::string&)> log,
                     Clock::duration every)
    : who_(std::move(who)), log_(std::move(log)), every_(every) {}

void RepeatLog::Warn(const std::string& kind, const std::string& text, Clock::time_point now) {
    if (kind != kind_) {
        // Must come before kind_ and the counters are overwritten, since Summary reads them.
        if (!kind_.empty()) Summary("stopped", now);
        kind_ = kind;
        repeats_ = 0;
        total_ = 1;
        since_ = last_line_ = now;
        log_(text);
        return;
    }
    ++repeats_;
    ++total_;
    // With one warning a minute and a 10-minute interval, minute 10 logs "again 10 times in the
    // last 10 min (11 since it began)": the first one had its own line.
    if (now - last_line_ >= every_) {
        log_(who_ + ": " + kind_ + ": again " + std::to_string(repeats_) + " times in the last " +
             Minutes(now - last_line_) + " (" + std::to_string(total_) + " since it began)");
        repeats_ = 0;
        last_line_ = now;
    }
}

void RepeatLog::Stopped(Clock::time_point now) {
    // Can be called after every good round: with nothing pending it does nothing.
    if (kind_.empty()) return;
    Summary("stopped", now);
    kind_.clear();
}

void RepeatLog::Summary(const char* how, Clock::time_point now) {
    // Logged once and never again: its one line said all.
    if (total_ > 1)
        log_(who_ + ": " + kind_ + ": " + how + " after " + std::to_string(total_) + " times in " +
             Minutes(now - since_));
    repeats_ = total_ = 0;
}

}  // namespace jx3common
