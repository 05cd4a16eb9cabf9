// The local zone read once and again at a reload: a zone file replaced
// under the host is seen after RereadLocalZone, and conversions between
// the two keep the zone that was read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>

#include "common/time_text.h"

namespace jx3common {
namespace {

bool CopyFile(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    return in.good() && out.good();
}

// A zone the user set is the user's: pinning leaves it alone. (First in
// the file: the test below pins a file of its own.)
TEST(LocalZone, TzOfTheUserIsKept) {
    ::setenv("TZ", "UTC0", 1);
    PinLocalZone("/etc/localtime");
    ASSERT_NE(std::getenv("TZ"), nullptr);
    EXPECT_STREQ(std::getenv("TZ"), "UTC0");
    EXPECT_EQ(LocalTimeTextOf(1782900000), "2026-07-01 10:00:00");
}

TEST(LocalZone, PinnedZoneIsKeptUntilAReread) {
    const std::string berlin = "/usr/share/zoneinfo/Europe/Berlin";
    const std::string utc = "/usr/share/zoneinfo/Etc/UTC";
    if (::access(berlin.c_str(), R_OK) != 0 || ::access(utc.c_str(), R_OK) != 0)
        GTEST_SKIP() << "no zone files (tzdata)";
    char dir[] = "/tmp/jx3-zone-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/localtime";
    ASSERT_TRUE(CopyFile(berlin, file));
    ::unsetenv("TZ");
    PinLocalZone(file);
    ASSERT_NE(std::getenv("TZ"), nullptr);
    const std::time_t summer = 1782900000;  // 2026-07-01 10:00:00 UTC
    EXPECT_EQ(LocalTimeTextOf(summer), "2026-07-01 12:00:00");
    EXPECT_EQ(LocalSecondsOf("2026-07-01 12:00:00"), summer);
    EXPECT_EQ(Rfc3339OfLocalText("2026-07-01 12:00:00"), "2026-07-01T12:00:00+02:00");

    // The administrator changes the zone: the file is replaced.
    const std::string next = file + ".new";
    ASSERT_TRUE(CopyFile(utc, next));
    ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
    EXPECT_EQ(LocalTimeTextOf(summer), "2026-07-01 12:00:00") << "read once, not per call";
    EXPECT_EQ(Rfc3339OfLocalText("2026-07-01 12:30:00"), "2026-07-01T12:30:00+02:00");
    RereadLocalZone();
    EXPECT_EQ(Rfc3339OfLocalText("2026-07-01 12:30:00"), "2026-07-01T12:30:00+00:00")
        << "an hour's offset kept from before the reread";
    EXPECT_EQ(LocalTimeTextOf(summer), "2026-07-01 10:00:00");
    EXPECT_EQ(LocalSecondsOf("2026-07-01 10:00:00"), summer);
    EXPECT_EQ(Rfc3339OfLocalText("2026-07-01 10:00:00"), "2026-07-01T10:00:00+00:00");
    // And back, on the next reload.
    ASSERT_TRUE(CopyFile(berlin, next));
    ASSERT_EQ(std::rename(next.c_str(), file.c_str()), 0);
    RereadLocalZone();
    EXPECT_EQ(LocalTimeTextOf(summer), "2026-07-01 12:00:00");

    std::remove(file.c_str());
    ::rmdir(dir);
}

// The offsets of a history's rows in order, every 10 minutes across both
// changes of a year and a stretch without any: the same as each time's own
// conversion, the hours that repeat or do not exist included.
TEST(LocalZone, OffsetsOfTimesInOrderAsEachAlone) {
    const bool zones = ::access("/usr/share/zoneinfo/Europe/Berlin", R_OK) == 0;
    ::setenv("TZ", zones ? "Europe/Berlin" : "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    const auto alone = [](const std::string& local) {
        const std::optional<std::time_t> secs = LocalSecondsOf(local);
        std::tm tm{};
        if (!secs || localtime_r(&*secs, &tm) == nullptr) return local;
        const long off = tm.tm_gmtoff;
        char zone[48];
        std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+',
                      (off < 0 ? -off : off) / 3600, (off < 0 ? -off : off) / 60 % 60);
        return local.substr(0, 10) + "T" + local.substr(11) + zone;
    };
    int compared = 0;
    for (const char* day : {"2026-03-29", "2026-07-01", "2026-10-25"}) {
        for (int hour = 0; hour < 6; ++hour)
            for (int minute = 0; minute < 60; minute += 10) {
                char local[32];
                std::snprintf(local, sizeof local, "%s %02d:%02d:00", day, hour, minute);
                SCOPED_TRACE(local);
                EXPECT_EQ(Rfc3339OfLocalText(local), alone(local));
                ++compared;
            }
    }
    EXPECT_EQ(compared, 3 * 6 * 6);
    EXPECT_EQ(Rfc3339OfLocalText("2026-07-01 03:10:00"), "2026-07-01T03:10:00+02:00");
    EXPECT_EQ(Rfc3339OfLocalText("2026-03-29 01:10:00"), "2026-03-29T01:10:00+01:00");
    EXPECT_EQ(Rfc3339OfLocalText("2026-13-01 01:10:00"), "2026-13-01 01:10:00") << "no time";
}

}  // namespace
}  // namespace jx3common
