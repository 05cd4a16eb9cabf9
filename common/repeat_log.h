// Warnings that come back every round (a UPS answering NAK, a line gone
// quiet) would fill the journal with one line per round: the first one is
// logged, the repeats are counted and summarised every few minutes and once
// the problem stops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace jx3common {

class RepeatLog {
  public:
    using Clock = std::chrono::steady_clock;
    // Lines go to `log` (a warning each), summaries starting with `who`;
    // `every` is the time between summaries while the warning repeats.
    RepeatLog(std::string who, std::function<void(const std::string&)> log,
              Clock::duration every = std::chrono::minutes(10));

    // A warning `text` of the problem `kind`, which names it without what
    // changes from round to round ("the answer \"NAK\" to \"Q1\\r\" was
    // refused"). A new kind ends the one before.
    void Warn(const std::string& kind, const std::string& text,
              Clock::time_point now = Clock::now());
    // The problem is gone (a round went well): its summary, if it repeated.
    void Stopped(Clock::time_point now = Clock::now());

  private:
    void Summary(const char* how, Clock::time_point now);

    std::string who_;
    std::function<void(const std::string&)> log_;
    Clock::duration every_;
    std::string kind_;      // empty: no warning pending
    uint64_t repeats_ = 0;  // since the last line about it
    uint64_t total_ = 0;    // since it began
    Clock::time_point since_{};
    Clock::time_point last_line_{};
};

}  // namespace jx3common
