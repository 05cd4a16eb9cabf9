// Value queries: the driver answers every one with std::out_of_range, and
// the message tells apart no data, stale data and fresh data.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "driver/jx3_50m.h"
#include "testhost/recording_host.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::second_clock;
using boost::posix_time::seconds;

const char kNotReady[] = "数据未就绪";
const char kTimedOut[] = "数据已超时";
const char kUnsupported[] = "不支持变量";

// Runs one query through the host's view of the device and returns the
// message of the std::out_of_range it throws; anything else is a failure.
std::string QueryMessage(const VDeviceInterface& dev, unsigned int index = 0,
                         const std::string& name = std::string()) {
    try {
        dev.Get_Value(index, name);
    } catch (const std::out_of_range& e) {
        return e.what();
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not std::out_of_range: " << e.what();
        return "<other exception>";
    } catch (...) {
        ADD_FAILURE() << "a non-standard exception";
        return "<other exception>";
    }
    ADD_FAILURE() << "Get_Value returned a value";
    return "<returned>";
}

class ValueQuery : public ::testing::Test {
  protected:
    // Sets last_update_ `age` seconds before now, as a host would, and
    // queries. Retried when the clock's second turns during the query, so
    // the age the driver sees is exactly `age`.
    std::string MessageAtAge(long age, unsigned int index = 0,
                             const std::string& name = std::string()) {
        for (;;) {
            const ptime before = second_clock::local_time();
            dev_.last_update_ = before - seconds(age);
            const std::string message = QueryMessage(dev_, index, name);
            if (second_clock::local_time() == before) return message;
        }
    }

    testhost::RecordingHost host_;
    testhost::ScopedDefaultSink scope_{&host_};
    JX3_50M dev_;
};

struct AgeCase {
    const char* what;
    long age_seconds;
    const char* message;
};

class ValueQueryAge : public ValueQuery, public ::testing::WithParamInterface<AgeCase> {};

TEST_P(ValueQueryAge, MessageFollowsAgeOfLastRoundEnd) {
    dev_.data_ready_ = true;
    EXPECT_EQ(MessageAtAge(GetParam().age_seconds), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Ages, ValueQueryAge,
    ::testing::Values(AgeCase{"Now", 0, kUnsupported}, AgeCase{"OneMinute", 60, kUnsupported},
                      AgeCase{"JustOverAMinute", 61, kTimedOut},
                      AgeCase{"ClockSetBackASecond", -1, kUnsupported},
                      AgeCase{"ClockSetBackADay", -86400, kUnsupported},
                      AgeCase{"ClockJumpedAYear", 366L * 86400, kTimedOut},
                      AgeCase{"ClockJumpedFortyYears", 40L * 366 * 86400, kTimedOut}),
    [](const ::testing::TestParamInfo<AgeCase>& info) { return std::string(info.param.what); });

TEST_F(ValueQuery, NoDataYetWhateverTheTime) {
    EXPECT_EQ(QueryMessage(dev_), kNotReady);
    // A time point alone, old or in the future, does not make data.
    EXPECT_EQ(MessageAtAge(3600), kNotReady);
    EXPECT_EQ(MessageAtAge(-3600), kNotReady);
    EXPECT_EQ(MessageAtAge(30), kNotReady);
}

TEST_F(ValueQuery, RefusedCacheRestoreBringsNoData) {
    const std::vector<unsigned char> short_copy(sizeof(JX3_50M_Data_t) - 1, 0x11);
    ASSERT_EQ(dev_.LoadFromCache(short_copy.data(), static_cast<int>(short_copy.size())), 0);
    EXPECT_EQ(QueryMessage(dev_), kNotReady);
}

TEST_F(ValueQuery, FreshRightAfterCacheRestore) {
    const std::vector<unsigned char> copy(sizeof(JX3_50M_Data_t), 0x11);
    // An old time point from before the restore must not count.
    dev_.last_update_ = second_clock::local_time() - seconds(3600);
    ASSERT_EQ(dev_.LoadFromCache(copy.data(), static_cast<int>(copy.size())), 1);
    EXPECT_EQ(QueryMessage(dev_), kUnsupported);
}

TEST_F(ValueQuery, StaleAfterClockJumpUntilNextRoundEnds) {
    dev_.data_ready_ = true;
    EXPECT_EQ(MessageAtAge(7200), kTimedOut);
    EXPECT_EQ(QueryMessage(dev_), kTimedOut);  // still stale: nothing ended a round
    dev_.RoundDone();
    EXPECT_EQ(QueryMessage(dev_), kUnsupported);
}

// Puts the process in another time zone while it lives.
class ScopedTimeZone {
  public:
    explicit ScopedTimeZone(const char* tz) {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

  private:
    bool had_ = false;
    std::string old_;
};

TEST_F(ValueQuery, AgeIsCountedOnTheLocalClock) {
    // Five hours behind UTC: a query that read the UTC clock would find a
    // round that just ended five hours old.
    ScopedTimeZone west("UTC+5");
    dev_.RoundDone();
    EXPECT_EQ(QueryMessage(dev_), kUnsupported);
    EXPECT_EQ(MessageAtAge(60), kUnsupported);
    EXPECT_EQ(MessageAtAge(61), kTimedOut);
}

TEST_F(ValueQuery, ArgumentsNeverChangeTheOutcome) {
    const std::string long_text(100000, 'x');
    const struct {
        unsigned int index;
        std::string name;
    } args[] = {
        {0u, ""},           {UINT_MAX, long_text},        {1u, "rt_field5_x100"},
        {5035u, "data_id"}, {7u, std::string("a\0b", 3)}, {UINT_MAX - 1, "数据"},
    };
    for (const auto& a : args) {
        SCOPED_TRACE(testing::Message()
                     << "index " << a.index << ", name of " << a.name.size() << " bytes");
        dev_.data_ready_ = false;
        EXPECT_EQ(MessageAtAge(0, a.index, a.name), kNotReady);
        dev_.data_ready_ = true;
        EXPECT_EQ(MessageAtAge(0, a.index, a.name), kUnsupported);
        EXPECT_EQ(MessageAtAge(60, a.index, a.name), kUnsupported);
        EXPECT_EQ(MessageAtAge(61, a.index, a.name), kTimedOut);
        EXPECT_EQ(MessageAtAge(-60, a.index, a.name), kUnsupported);
    }
}

}  // namespace
