// Local times as the host stores them, "YYYY-MM-DD HH:MM:SS", read back and
// taken from the command line.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace jx3host {

// Whether `text` is exactly "YYYY-MM-DD HH:MM:SS" of a date that exists.
bool IsLocalTimeText(const std::string& text);
// Seconds since the epoch of such a local time; nullopt when it is not one.
std::optional<std::time_t> LocalSecondsOf(const std::string& text);
// The local time text of a moment.
std::string LocalTimeTextOf(std::time_t secs);
// A bound given on the command line, a local time text or whole seconds
// since the epoch, as the local time text stored times compare with;
// nullopt when it is neither.
std::optional<std::string> TimeBound(const std::string& arg);
// "12 s", "5 min 3 s", "2 h 5 min", "6 d 3 h"; "-5 s" for a time ahead.
std::string AgeText(int64_t seconds);

}  // namespace jx3host
