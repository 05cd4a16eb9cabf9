// Pieces of the host: time bounds and ages, log lines with their level
// and zone, the summary of a raised alarm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/repeat_log.h"
#include "common/time_text.h"
#include "model/record_json.h"

namespace {

// Sets TZ for the test's lifetime (each test is a process of its own).
class InZone {
  public:
    explicit InZone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~InZone() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

TEST(TimeBound, LocalTextOrSecondsSinceTheEpoch) {
    InZone utc("UTC0");
    const struct {
        const char* arg;
        const char* bound;  // nullptr: refused
    } cases[] = {
        {"2026-12-18 10:59:36", "2026-12-18 10:59:36"},
        {"2024-02-29 00:00:00", "2024-02-29 00:00:00"},  // a leap day
        {"2000-02-29 23:59:59", "2000-02-29 23:59:59"},
        {"0", "1970-01-01 00:00:00"},
        {"1766055576", "2025-12-18 10:59:36"},
        {"2023-02-29 00:00:00", nullptr},  // no leap year
        {"1900-02-29 00:00:00", nullptr},
        {"2026-04-31 00:00:00", nullptr},
        {"2026-13-01 00:00:00", nullptr},
        {"2026-00-10 00:00:00", nullptr},
        {"2026-12-18 24:00:00", nullptr},
        {"2026-12-18 10:60:00", nullptr},
        {"2026-12-18 9:59:36", nullptr},  // not fixed width: would not compare as text
        // ISO 8601 with a T; an offset or Z names the zone of the text.
        {"2026-12-18T10:59:36", "2026-12-18 10:59:36"},
        {"2026-12-18T10:59:36Z", "2026-12-18 10:59:36"},
        {"2026-12-18T10:59:36+01:00", "2026-12-18 09:59:36"},
        {"2026-12-18T10:59:36-0530", "2026-12-18 16:29:36"},
        {"2026-12-18T00:30:00+02", "2026-12-17 22:30:00"},
        {"2026-12-18 10:59:36+00:00", "2026-12-18 10:59:36"},
        {"2026-12-18T10:59:36+1", nullptr},
        {"2026-12-18T10:59:36+24:00", nullptr},
        {"2026-12-18T10:59:36+01:60", nullptr},
        {"2026-12-18T10:59:36 +01:00", nullptr},
        {"2026-12-18T10:59:36z", nullptr},
        {"2026-12-18X10:59:36", nullptr},
        {"2026-12-18", nullptr},
        {"2026-12-18 10:59:36 ", nullptr},
        {"", nullptr},
        {"-5", nullptr},
        {"12.5", nullptr},
        {"1e9", nullptr},
        {"123456789012", nullptr},  // beyond any stored time
        {"yesterday", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("\"") + c.arg + "\"");
        const auto got = jx3common::TimeBound(c.arg);
        if (c.bound == nullptr) {
            EXPECT_FALSE(got.has_value()) << *got;
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, c.bound);
        }
    }
}

TEST(TimeBound, LocalTextReadsBackInTheLocalZone) {
    InZone zone("XYZ-5:30");  // five and a half hours east of UTC
    const auto t = jx3common::LocalSecondsOf("2026-01-01 05:30:00");
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(*t, 1767225600);  // 2026-01-01 00:00:00 UTC
    EXPECT_EQ(jx3common::LocalTimeTextOf(*t), "2026-01-01 05:30:00");
    EXPECT_EQ(jx3common::TimeBound("1767225600"), "2026-01-01 05:30:00");
}

TEST(Rfc3339, LocalTimesCarryTheOffsetInForceThen) {
    InZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    EXPECT_EQ(jx3common::Rfc3339OfLocalText("2026-12-18 10:59:36"), "2026-12-18T10:59:36+01:00");
    EXPECT_EQ(jx3common::Rfc3339OfLocalText("2026-07-01 12:00:00"), "2026-07-01T12:00:00+02:00");
    InZone west("XYZ+5:30");
    EXPECT_EQ(jx3common::Rfc3339OfLocalText("2026-01-01 00:00:00"), "2026-01-01T00:00:00-05:30");
    // What is no time is left as it is.
    EXPECT_EQ(jx3common::Rfc3339OfLocalText("0000-00-00 00:00:00"), "0000-00-00 00:00:00");
    // A record's stamp the same way.
    const unsigned char stamp[7] = {0xEA, 0x07, 12, 18, 10, 59, 36};
    EXPECT_EQ(jx3model::StampTime(stamp), "2026-12-18T10:59:36-05:30");
}

// A warning every round: its first line, then a summary every ten minutes
// while it lasts, and one when it stops or another problem takes its place.
TEST(RepeatLog, FirstLineThenSummariesThenTheEnd) {
    using namespace std::chrono;
    std::vector<std::string> lines;
    jx3common::RepeatLog log("ups-1", [&](const std::string& l) { lines.push_back(l); });
    const jx3common::RepeatLog::Clock::time_point t0{};
    const std::string nak = "the answer \"NAK\" to \"Q1\\r\" was refused";
    // Every 5 s for 15 minutes: 181 warnings.
    for (int k = 0; k <= 180; ++k)
        log.Warn(nak, "round " + std::to_string(k) + ": " + nak, t0 + seconds(5 * k));
    log.Stopped(t0 + seconds(905));
    log.Stopped(t0 + seconds(910));  // nothing left to end
    const std::vector<std::string> want = {
        "round 0: " + nak,
        "ups-1: " + nak + ": again 120 times in the last 10 min (121 since it began)",
        "ups-1: " + nak + ": stopped after 181 times in 15 min",
    };
    EXPECT_EQ(lines, want);

    // Once only: the one line says it all. A new kind ends the old.
    lines.clear();
    log.Warn("a", "a once", t0);
    log.Stopped(t0 + seconds(5));
    log.Warn("b", "b first", t0 + seconds(10));
    log.Warn("b", "b again", t0 + seconds(15));
    log.Warn("c", "c first", t0 + seconds(20));
    EXPECT_EQ(lines,
              (std::vector<std::string>{"a once", "b first",
                                        "ups-1: b: stopped after 2 times in 10 s", "c first"}));
}

TEST(AgeText, ReadableAtEveryScale) {
    const struct {
        int64_t s;
        const char* text;
    } cases[] = {
        {0, "0 s"},          {59, "59 s"},
        {60, "1 min 0 s"},   {3599, "59 min 59 s"},
        {3600, "1 h 0 min"}, {86399, "23 h 59 min"},
        {86400, "1 d 0 h"},  {189216000, "2190 d 0 h"},
        {-5, "-5 s"},        {INT64_MIN, "-106751991167300 d 15 h"},
    };
    for (const auto& c : cases) EXPECT_EQ(jx3common::AgeText(c.s), c.text) << c.s;
}

TEST(LogLine, CarriesLevelAndZoneOffset) {
    const struct {
        const char* tz;
        const char* offset;
    } zones[] = {{"UTC0", "+0000"}, {"XYZ-5:30", "+0530"}, {"ABC3:30", "-0330"}};
    for (const auto& z : zones) {
        InZone zone(z.tz);
        SCOPED_TRACE(z.tz);
        // 2026-01-01 00:00:00 UTC and 7 ms.
        const std::string line = jx3common::FormatLogLine(jx3common::LogLevel::Warning,
                                                          "data id 1: alarm", 1767225600, 7);
        EXPECT_EQ(line.substr(24), std::string(z.offset) + " jx3-host: warning: data id 1: alarm");
        const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.007 )");
        EXPECT_TRUE(std::regex_match(line.substr(0, 24), stamp)) << line;
    }
    InZone utc("UTC0");
    EXPECT_EQ(jx3common::FormatLogLine(jx3common::LogLevel::Info, "x", 0, 0),
              "1970-01-01 00:00:00.000 +0000 jx3-host: info: x");
    EXPECT_EQ(jx3common::FormatLogLine(jx3common::LogLevel::Error, "x", 0, 999),
              "1970-01-01 00:00:00.999 +0000 jx3-host: error: x");
    EXPECT_EQ(jx3common::SyslogPriority(jx3common::LogLevel::Error), 3);
    EXPECT_EQ(jx3common::SyslogPriority(jx3common::LogLevel::Warning), 4);
    EXPECT_EQ(jx3common::SyslogPriority(jx3common::LogLevel::Info), 6);
    // What clients cause is logged below the alarms' warning.
    EXPECT_EQ(jx3common::SyslogPriority(jx3common::LogLevel::Notice), 5);
    EXPECT_EQ(jx3common::FormatLogLine(jx3common::LogLevel::Notice, "x", 0, 0),
              "1970-01-01 00:00:00.000 +0000 jx3-host: notice: x");
}

// The alarm as the tile, ups.alarm and the log say it: the reading's name
// (never the record member's) and its unit on both numbers.
TEST(AlarmText, InTheReadingsNameAndUnit) {
    struct Case {
        const char* signal;
        const char* field;
        std::optional<double> value;
        bool below;
        double threshold;
        const char* want;
    };
    const Case cases[] = {
        {"battery_capacity", "q6_field15", 12, true, 50,
         "battery_capacity: battery.charge 12 % below 50 %"},
        {"ups_temperature_high", "ups.temperature", 47, false, 45,
         "ups_temperature_high: ups.temperature 47 \u00b0C above 45 \u00b0C"},
        {"vin_high", "q1_field0_x10", 250.5, false, 250,
         "vin_high: input.voltage 250.5 V above 250 V"},
        {"vin_high", "input.voltage", std::nullopt, false, 250,
         "vin_high: input.voltage above 250 V"},
        // A member without a reading of its own keeps its name, and no unit.
        {"odd", "q1_field4_x10", 49.5, true, 49.8, "odd: q1_field4_x10 49.5 below 49.8"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(jx3model::AlarmText(c.signal, c.field, c.value, c.below, c.threshold), c.want);
}

TEST(AlarmSummary, NamesTheReadingWhereItHasOne) {
    jx3model::AlarmRow a;
    a.signal = "vin_high";
    a.field = "q1_field0_x10";
    a.raised = true;
    a.value = 231.3;
    a.threshold = 230;
    a.direction = "above";
    a.level = 2;
    a.at = "2026-12-18 10:59:36";
    EXPECT_EQ(jx3model::AlarmSummary(a),
              "vin_high (input.voltage) 231.3 above 230, level 2, since 2026-12-18 10:59:36");
    a.field = "q1_field4_x10";  // no name of its own
    a.direction = "below";
    a.value = 49.5;
    a.threshold = 49.8;
    EXPECT_EQ(jx3model::AlarmSummary(a),
              "vin_high (q1_field4_x10) 49.5 below 49.8, level 2, since 2026-12-18 10:59:36");
}

}  // namespace
