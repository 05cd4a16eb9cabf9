/*
 * Converts between fixed-width local time text and seconds since the epoch, checks time bounds,
 * and words a duration for people. Text goes through Parse before it is accepted as a time, so the
 * checks on layout and calendar live in one place. The conversions follow the time zone of the
 * process, so the same text can mean another moment elsewhere.
 */
#include "hostapp/time_text.h"

#include <cstdio>
#include <cstdlib>

namespace jx3host {

namespace {
struct Fields {
    int year, mon, mday, hour, min, sec;
};

// Indexes without a length check: the caller must know that from + n lies within the text.
bool Digits(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::optional<Fields> Parse(const std::string& t) {
    // Fixed width, so stored times compare as text in time order.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    if (!Digits(t, 0, 4) || !Digits(t, 5, 2) || !Digits(t, 8, 2) || !Digits(t, 11, 2) ||
        !Digits(t, 14, 2) || !Digits(t, 17, 2))
        return std::nullopt;
    // The copy ends atoi at the field's edge, and the digit checks above have already ruled out
    // signs and blanks.
    auto num = [&](std::size_t at, std::size_t n) { return std::atoi(t.substr(at, n).c_str()); };
    Fields f{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The month must be checked before it indexes kDays below. A leap second, :60, is refused.
    if (f.mon < 1 || f.mon > 12 || f.hour > 23 || f.min > 59 || f.sec > 59) return std::nullopt;
    // 2000 is a leap year and 1900 is not, so "1900-02-29" meets a limit of 28 days and is
    // refused.
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    const int days = kDays[f.mon - 1] + (f.mon == 2 && leap ? 1 : 0);
    if (f.mday < 1 || f.mday > days) return std::nullopt;
    return f;
}
}  // namespace

bool IsLocalTimeText(const std::string& text) {
    return Parse(text).has_value();
}

std::optional<std::time_t> LocalSecondsOf(const std::string& text) {
    const std::optional<Fields> f = Parse(text);
    if (!f) return std::nullopt;
    std::tm tm{};
    tm.tm_year = f->year - 1900;
    tm.tm_mon = f->mon - 1;
    tm.tm_mday = f->mday;
    tm.tm_hour = f->hour;
    tm.tm_min = f->min;
    tm.tm_sec = f->sec;
    tm.tm_isdst = -1;  // whichever is in force on that day
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

std::string LocalTimeTextOf(std::time_t secs) {
    std::tm tm{};
    if (localtime_r(&secs, &tm) == nullptr) return "0000-00-00 00:00:00";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::optional<std::string> TimeBound(const std::string& arg) {
    if (IsLocalTimeText(arg)) return arg;
    // Whole seconds since the epoch; at most 11 digits keeps it far inside time_t.
    if (arg.empty() || arg.size() > 11 || !Digits(arg, 0, arg.size())) return std::nullopt;
    // Eleven digits reach no further than the year 5138, so the result keeps a four-digit year and
    // still compares as text with stored times.
    return LocalTimeTextOf(static_cast<std::time_t>(std::strtoll(arg.c_str(), nullptr, 10)));
}

std::string AgeText(int64_t s) {
    // INT64_MIN has no positive counterpart, so negating it would overflow; the nearest value
    // stands in.
    if (s < 0) return "-" + AgeText(s == INT64_MIN ? INT64_MAX : -s);
    char buf[64];
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld min %lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else if (s < 86400) {
        std::snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    } else {
        // Two units at most, the rest cut off and not rounded: 93784 s is 1 day with 7384 s over,
        // giving "1 d 2 h" and dropping 3 min 4 s.
        std::snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    }
    return buf;
}

}  // namespace jx3host
