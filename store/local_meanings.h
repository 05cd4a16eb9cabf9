// Local time text as the host stores it ("YYYY-MM-DD HH:MM:SS") back to
// seconds since the epoch, for rows stored before they had their seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jx3store {

// The moments whose local time text is `text`, earliest first, given a
// moment within an hour of them (such as mktime's reading of the text):
// one, or two in the hour a fall-back repeats; none for a time that never
// was or a text that is no time.
std::vector<int64_t> LocalMeanings(const std::string& text, int64_t near);

// A local time text in seconds since the epoch. In the hour a fall-back
// repeats, a text has two meanings: the first not before `after` is taken
// (the earlier when both are), since rows come in the order they were
// written. None for a text that is no time.
std::optional<int64_t> LocalSecondsAfter(const std::string& text, std::optional<int64_t> after);

}  // namespace jx3store
