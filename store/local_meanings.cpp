#include "store/local_meanings.h"

#include <ctime>

#include "common/time_text.h"

namespace jx3store {

std::vector<int64_t> LocalMeanings(const std::string& text, int64_t near) {
    std::vector<int64_t> out;
    // A change of the offset moves local time by an hour here.
    for (const int64_t t : {near - 3600, near, near + 3600})
        if (jx3common::LocalTimeTextOf(static_cast<std::time_t>(t)) == text) out.push_back(t);
    return out;
}

std::optional<int64_t> LocalSecondsAfter(const std::string& text, std::optional<int64_t> after) {
    const std::optional<std::time_t> t = jx3common::LocalSecondsOf(text);
    if (!t) return std::nullopt;
    const std::vector<int64_t> meanings = LocalMeanings(text, *t);
    if (meanings.empty()) return *t;  // a time that never was: as mktime has it
    for (const int64_t meaning : meanings)
        if (!after || meaning >= *after) return meaning;
    return meanings.front();
}

}  // namespace jx3store
