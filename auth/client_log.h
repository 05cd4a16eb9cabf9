// Log lines about what clients did (the client limit reached, a failed
// login). A stranger decides how often those happen, so each kind of line
// is written at once, then for a period only counted, and the count written
// as one line when the period is over. They go out at notice level, below
// the alarms.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace jx3auth {

class ClientLog {
  public:
    using Clock = std::chrono::steady_clock;
    using Sink = std::function<void(const std::string& line)>;

    // `sink` writes a line (default: the host's log at notice level).
    explicit ClientLog(Clock::duration period, Sink sink = {});

    // An event of the kind `key`. `line` is written when none of that kind
    // came in the last period; otherwise the event is counted and, when the
    // period ends, "<summary>: N more in the last S s" is written.
    void Note(const std::string& key, const std::string& line, const std::string& summary,
              Clock::time_point now);
    // Writes the counts of the periods ended by `now`; kinds without events
    // in their period are forgotten. The earliest time it has more to do,
    // nullopt when nothing is held.
    std::optional<Clock::time_point> Flush(Clock::time_point now);
    // Writes every count held (when the server stops).
    void FlushAll(Clock::time_point now);
    std::size_t kinds() const { return kinds_.size(); }

  private:
    struct Kind {
        Clock::time_point since;
        uint64_t held = 0;
        std::string summary;
    };
    void Summarise(Kind& k, Clock::time_point now);

    Clock::duration period_;
    Sink sink_;
    std::map<std::string, Kind> kinds_;
};

// Text a client sent, fit for a log line: printable ASCII kept, other bytes
// as \xNN, at most `max` bytes of it (then "...").
std::string Printable(std::string_view text, std::size_t max = 64);

}  // namespace jx3auth
