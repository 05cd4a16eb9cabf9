// A record's moment from its stamp: the local calendar time it says, the
// repeated hour of a change to standard time read as the moment nearer to
// the clock, and a stamp of no time that exists refused.
#include "engine/record_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace {

struct Zone {
    explicit Zone(const char* tz) {
        const char* was = std::getenv("TZ");
        if (was != nullptr) old = was;
        had = was != nullptr;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~Zone() {
        if (had) {
            setenv("TZ", old.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    std::string old;
    bool had = false;
};

std::optional<std::time_t> Of(int year, int mon, int day, int h, int m, int s, std::time_t now) {
    const unsigned char stamp[7] = {static_cast<unsigned char>(year & 0xFF),
                                    static_cast<unsigned char>(year >> 8),
                                    static_cast<unsigned char>(mon),
                                    static_cast<unsigned char>(day),
                                    static_cast<unsigned char>(h),
                                    static_cast<unsigned char>(m),
                                    static_cast<unsigned char>(s)};
    return jx3engine::StampSeconds(stamp, now);
}

TEST(RecordTime, AStampIsTheMomentItsZoneSays) {
    Zone berlin("Europe/Berlin");
    // 2026-10-25 00:30 UTC is 02:30 CEST, the first 02:30 of the night the
    // clocks go back; 01:30 UTC is 02:30 CET, the second.
    constexpr std::time_t kFirst = 1792888200;
    constexpr std::time_t kSecond = kFirst + 3600;
    struct Case {
        const char* name;
        int y, mo, d, h, mi, s;
        std::time_t now;
        std::optional<std::time_t> want;
    };
    const Case cases[] = {
        {"summer time", 2026, 7, 1, 12, 0, 0, 1782900000, 1782900000},
        {"winter time", 2026, 12, 19, 9, 0, 5, 1797667205, 1797667205},
        {"repeated hour, the first", 2026, 10, 25, 2, 30, 0, kFirst + 1, kFirst},
        {"repeated hour, the second", 2026, 10, 25, 2, 30, 0, kSecond + 1, kSecond},
        {"the skipped hour", 2026, 3, 29, 2, 30, 0, 1774747800, std::nullopt},
        {"no such month", 2026, 13, 1, 0, 0, 0, 1782900000, std::nullopt},
        {"no such day", 2026, 2, 30, 0, 0, 0, 1782900000, std::nullopt},
        {"a stamp never set", 0, 0, 0, 0, 0, 0, 1782900000, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Of(c.y, c.mo, c.d, c.h, c.mi, c.s, c.now), c.want);
    }
}

}  // namespace
