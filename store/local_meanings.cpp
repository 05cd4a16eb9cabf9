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

}  // namespace jx3store
