#include "common/time_text.h"

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/numbers.h"

namespace jx3common {

namespace {
struct Fields {
    int year, mon, mday, hour, min, sec;
};

// Does no bounds check: the caller must know that from + n lies within `s`.
bool Digits(const std::string& s, std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

std::optional<Fields> Parse(const std::string& t, char sep = ' ') {
    // Fixed width, so stored times compare as text in time order.
    if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != sep || t[13] != ':' ||
        t[16] != ':')
        return std::nullopt;
    if (!Digits(t, 0, 4) || !Digits(t, 5, 2) || !Digits(t, 8, 2) || !Digits(t, 11, 2) ||
        !Digits(t, 14, 2) || !Digits(t, 17, 2))
        return std::nullopt;
    auto num = [&](std::size_t at, std::size_t n) { return std::atoi(t.substr(at, n).c_str()); };
    Fields f{num(0, 4), num(5, 2), num(8, 2), num(11, 2), num(14, 2), num(17, 2)};
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (f.mon < 1 || f.mon > 12 || f.hour > 23 || f.min > 59 || f.sec > 59) return std::nullopt;
    const bool leap = (f.year % 4 == 0 && f.year % 100 != 0) || f.year % 400 == 0;
    const int days = kDays[f.mon - 1] + (f.mon == 2 && leap ? 1 : 0);
    if (f.mday < 1 || f.mday > days) return std::nullopt;
    return f;
}
// The pinned zone's file under two names: glibc reads the zone again only
// when TZ changes, so a reread switches to the other name.
std::string g_zone_names[2];
int g_zone_name = -1;

// Counts the zone's reads, for what is kept of an offset.
std::atomic<unsigned> g_zone_reads{0};

void SetZone(int which) {
    g_zone_name = which;
    ::setenv("TZ", g_zone_names[which].c_str(), 1);
    ::tzset();
    ++g_zone_reads;
}
}  // namespace

void PinLocalZone(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    if ((std::getenv("TZ") == nullptr || g_zone_name >= 0) && slash != std::string::npos &&
        ::access(file.c_str(), R_OK) == 0) {
        g_zone_names[0] = ":" + file;
        g_zone_names[1] = ":" + file.substr(0, slash) + "/." + file.substr(slash);
        SetZone(0);
        return;
    }
    ::tzset();
}

void RereadLocalZone() {
    if (g_zone_name >= 0) SetZone(1 - g_zone_name);
}

bool IsLocalTimeText(const std::string& text) {
    return Parse(text).has_value();
}

std::optional<std::time_t> LocalSecondsOf(const std::string& text) {
    const std::optional<Fields> f = Parse(text);
    if (!f) return std::nullopt;
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11.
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
    // Keeps the fixed width and sorts before every real date, yet IsLocalTimeText refuses it, as
    // there is no month 00.
    if (localtime_r(&secs, &tm) == nullptr) return "0000-00-00 00:00:00";
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

namespace {
// "+01:00" of a UTC offset in seconds.
std::string OffsetText(long off) {
    const long abs_min = (off < 0 ? -off : off) / 60;
    char zone[48];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', abs_min / 60,
                  abs_min % 60);
    return zone;
}

// The offset of the last local hour seen, for the rows of a history that
// follow it: kept only for an hour with no change of offset within two
// hours of it (where mktime has one answer for every time in it), and
// only while the zone (TZ and its rereads) is the same.
struct HourOffset {
    std::string hour;  // "YYYY-MM-DD HH"
    std::string tz;
    bool tz_set = false;
    unsigned zone_reads = 0;
    std::string zone;
};
thread_local HourOffset t_hour;

bool SameZone(const HourOffset& h) {
    const char* tz = std::getenv("TZ");
    return h.zone_reads == g_zone_reads && h.tz_set == (tz != nullptr) &&
           (tz == nullptr || h.tz == tz);
}
}  // namespace

std::string Rfc3339OfLocalText(const std::string& local) {
    std::string out;
    AppendRfc3339OfLocalText(out, local);
    return out;
}

void AppendRfc3339OfLocalText(std::string& out, std::string_view local) {
    // In the kept hour only the minutes and seconds are left to check: the
    // rest matched a text that parsed.
    auto two = [&local](std::size_t at, char top) {
        return local[at] >= '0' && local[at] <= top && local[at + 1] >= '0' && local[at + 1] <= '9';
    };
    if (local.size() == 19 && !t_hour.hour.empty() && local.compare(0, 13, t_hour.hour) == 0 &&
        local[13] == ':' && local[16] == ':' && two(14, '5') && two(17, '5') && SameZone(t_hour)) {
        out.append(local.data(), 10);
        out += 'T';
        out.append(local.data() + 11, 8);
        out += t_hour.zone;
        return;
    }
    const std::string text(local);
    const std::optional<std::time_t> secs = LocalSecondsOf(text);
    std::tm tm{};
    if (!secs || localtime_r(&*secs, &tm) == nullptr) {
        out += local;
        return;
    }
    const long off = tm.tm_gmtoff;
    const std::string zone = OffsetText(off);
    bool steady = true;
    for (const std::time_t step : {-7200, -3600, 3600, 7200}) {
        const std::time_t t = *secs + step;
        std::tm near{};
        steady = steady && localtime_r(&t, &near) != nullptr && near.tm_gmtoff == off;
    }
    if (steady) {
        const char* tz = std::getenv("TZ");
        t_hour.hour = text.substr(0, 13);
        t_hour.tz_set = tz != nullptr;
        t_hour.tz = tz != nullptr ? tz : "";
        t_hour.zone_reads = g_zone_reads;
        t_hour.zone = zone;
    }
    // The wall clock as stored: in the hour a clock set back repeats, the
    // offset is the one mktime chose.
    out.append(local.data(), 10);
    out += 'T';
    out.append(local.data() + 11, 8);
    out += zone;
}

std::optional<std::time_t> TimeArgSeconds(const std::string& arg) {
    // Whole seconds since the epoch, in the options' number grammar; at
    // most 11 digits keeps it far inside time_t.
    if (!arg.empty() && arg.size() <= 11 && Digits(arg, 0, arg.size())) {
        const std::optional<uint64_t> secs = PlainWhole(arg);
        if (!secs) return std::nullopt;
        return static_cast<std::time_t>(*secs);
    }
    if (arg.size() < 19) return std::nullopt;
    const std::string head = arg.substr(0, 19);
    // Any other character at this place is left for Parse to refuse.
    const char sep = head[10] == 'T' ? 'T' : ' ';
    const std::optional<Fields> f = Parse(head, sep);
    if (!f) return std::nullopt;
    const std::string zone = arg.substr(19);
    if (zone.empty()) {
        std::string local = head;
        // LocalSecondsOf accepts the stored form alone, with a space and no "T".
        local[10] = ' ';
        return LocalSecondsOf(local);
    }
    long offset = 0;  // seconds east of UTC
    if (zone != "Z") {
        // +HH, +HHMM, +HH:MM
        const bool colon = zone.size() == 6 && zone[3] == ':';
        // `zone` is not empty here, and its length is settled before Digits reads into it.
        if ((zone[0] != '+' && zone[0] != '-') ||
            !(zone.size() == 3 || zone.size() == 5 || colon) || !Digits(zone, 1, 2) ||
            (zone.size() == 5 && !Digits(zone, 3, 2)) || (colon && !Digits(zone, 4, 2)))
            return std::nullopt;
        const long hours = std::atol(zone.substr(1, 2).c_str());
        const long minutes =
            zone.size() == 3 ? 0 : std::atol(zone.substr(colon ? 4 : 3, 2).c_str());
        if (hours > 23 || minutes > 59) return std::nullopt;
        // "+05:30" gives 330 minutes, so 19800; "-0330" gives -12600.
        offset = (hours * 60 + minutes) * 60 * (zone[0] == '-' ? -1 : 1);
    }
    std::tm tm{};
    tm.tm_year = f->year - 1900;
    tm.tm_mon = f->mon - 1;
    tm.tm_mday = f->mday;
    tm.tm_hour = f->hour;
    tm.tm_min = f->min;
    tm.tm_sec = f->sec;
    const std::time_t utc = timegm(&tm);
    if (utc == static_cast<std::time_t>(-1)) return std::nullopt;
    // An offset east of UTC is ahead of it, so it is taken off: 10:59:36+01:00 is 09:59:36 UTC.
    return utc - offset;
}

std::optional<std::string> TimeBound(const std::string& arg) {
    // Returned untouched, since a trip through seconds would shift a time that falls in the hour a
    // clock change skips.
    if (IsLocalTimeText(arg)) return arg;
    const std::optional<std::time_t> secs = TimeArgSeconds(arg);
    if (!secs) return std::nullopt;
    return LocalTimeTextOf(*secs);
}

std::string AgeText(int64_t s) {
    // INT64_MIN has no positive counterpart, and negating it would overflow, so the largest value
    // stands in.
    if (s < 0) return "-" + AgeText(s == INT64_MIN ? INT64_MAX : -s);
    char buf[64];
    // Shows at most two units and cuts off the rest without rounding: 7559 s is "2 h 5 min".
    if (s < 60) {
        std::snprintf(buf, sizeof buf, "%lld s", static_cast<long long>(s));
    } else if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%lld min %lld s", static_cast<long long>(s / 60),
                      static_cast<long long>(s % 60));
    } else if (s < 86400) {
        std::snprintf(buf, sizeof buf, "%lld h %lld min", static_cast<long long>(s / 3600),
                      static_cast<long long>(s % 3600 / 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lld d %lld h", static_cast<long long>(s / 86400),
                      static_cast<long long>(s % 86400 / 3600));
    }
    return buf;
}

}  // namespace jx3common
