#include "engine/record_time.h"

#include <cmath>

namespace jx3engine {

std::optional<std::time_t> StampSeconds(const unsigned char* s, std::time_t now) {
    std::tm fields{};
    // Low byte first: 0xE8, 0x07 give 2024, held as 124.
    fields.tm_year = (s[0] | (s[1] << 8)) - 1900;
    fields.tm_mon = s[2] - 1;
    fields.tm_mday = s[3];
    fields.tm_hour = s[4];
    fields.tm_min = s[5];
    fields.tm_sec = s[6];
    std::optional<std::time_t> best;
    for (const int dst : {0, 1}) {
        // mktime rewrites its argument, so each try needs a fresh copy.
        std::tm tm = fields;
        tm.tm_isdst = dst;
        const std::time_t t = std::mktime(&tm);
        std::tm back{};
        if (t == static_cast<std::time_t>(-1) || localtime_r(&t, &back) == nullptr) continue;
        // mktime moves a time that does not exist (or not with this offset).
        if (back.tm_year != fields.tm_year || back.tm_mon != fields.tm_mon ||
            back.tm_mday != fields.tm_mday || back.tm_hour != fields.tm_hour ||
            back.tm_min != fields.tm_min || back.tm_sec != fields.tm_sec)
            continue;
        // Strictly nearer: on a tie the standard-time reading, tried first, stays.
        if (!best || std::fabs(std::difftime(t, now)) < std::fabs(std::difftime(*best, now)))
            best = t;
    }
    return best;
}

}  // namespace jx3engine
