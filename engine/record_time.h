// The moment a record stands for, read from its stamp: the plug-in's
// reading of the clock, in local calendar time.
#pragma once

#include <ctime>
#include <optional>

namespace jx3engine {

// The moment of the 7-byte stamp `s` (year low, year high, month, day,
// hour, minute, second). In the hour a change to standard time repeats,
// the one of the two moments nearer to `now` is meant. None when the stamp
// is no local time that exists.
std::optional<std::time_t> StampSeconds(const unsigned char* s, std::time_t now);

}  // namespace jx3engine
