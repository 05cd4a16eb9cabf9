// The local zone read once and again at a reload: a zone file replaced
// under the host is seen after RereadLocalZone, and conversions between
// the two keep the zone that was read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/time_text.h"

namespace jx3host {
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
    RereadLocalZone();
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

}  // namespace
}  // namespace jx3host
