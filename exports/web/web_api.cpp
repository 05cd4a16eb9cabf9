#include "exports/web/web_api.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/json_text.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"
#include "model/record_json.h"

namespace jx3web {

namespace {

// A JSON number of `decimals` places; null where JSON has no number.
void Number(std::string& out, double v, int decimals) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    jx3model::AppendFixedText(out, v, decimals);
}

void Whole(std::string& out, int64_t v) {
    out += std::to_string(v);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in one pass, so a decoded character is not decoded again: %2541 gives %41, not A.
std::optional<std::string> Decode(const std::string& s, bool plus_is_space) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            // Both digits must lie inside the text: for "%4", i + 2 equals the size of 2 and the
            // text is refused.
            if (i + 2 >= s.size()) return std::nullopt;
            const int hi = HexDigit(s[i + 1]);
            const int lo = HexDigit(s[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // %3A gives 3 * 16 + 10 = 58, the colon. The two digits are skipped below, and the
            // loop's own step passes the percent sign.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (s[i] == '+' && plus_is_space) {
            out += ' ';
        } else {
            out += s[i];
        }
    }
    return out;
}

}  // namespace

std::string LocalText(std::time_t t) {
    std::tm tm{};
    // localtime_r fills the caller's tm instead of a buffer shared by the whole process, so
    // threads can format times at once.
    if (localtime_r(&t, &tm) == nullptr) return "";
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::optional<std::time_t> LocalSeconds(const std::string& text) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char tail = 0;
    // The tail shows trailing text: sscanf returns 6 for a full time and 7 when a character
    // follows. The size test alone would accept "2024-1-2 3:4:5" padded to 19 characters.
    if (text.size() != 19 || std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h,
                                         &mi, &s, &tail) != 6)
        return std::nullopt;
    std::tm tm{};
    // struct tm counts years from 1900 and months from 0, so March 2024 is 124 and 2.
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // -1 leaves it to mktime to find out whether daylight saving time holds at that moment.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// An empty query gives an empty map, and empty pairs, as in "a=1&&b=2", are passed over. A name
// without '=' gets an empty value.
std::optional<std::map<std::string, std::string>> ParseQuery(const std::string& query) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        std::size_t amp = query.find('&', at);
        // At the last pair amp becomes the size, so the step past it ends the loop: "a=1" has size
        // 3 and leaves at = 4.
        if (amp == std::string::npos) amp = query.size();
        const std::string pair = query.substr(at, amp - at);
        if (!pair.empty()) {
            // Splits at the first '=' and before decoding, so "a%3Db=c=d" is the name "a=b" with
            // the value "c=d".
            const std::size_t eq = pair.find('=');
            const auto name = Decode(pair.substr(0, eq), true);
            const auto value =
                Decode(eq == std::string::npos ? std::string() : pair.substr(eq + 1), true);
            // Names are compared after decoding, so "a=1&%61=2" counts as the same name twice and
            // is refused.
            if (!name || !value || !out.emplace(*name, *value).second) return std::nullopt;
        }
        at = amp + 1;
    }
    return out;
}

// A '+' stays a plus here, as it stands for a space in queries only.
std::optional<std::string> DecodeSegment(const std::string& segment) {
    return Decode(segment, false);
}

namespace {

// The spaces put around both texts make the first and last words match too, and keep a word from
// matching inside a longer one: "OL" is not found in "OLX".
bool HasWord(const std::string& words, const char* word) {
    return (" " + words + " ").find(" " + std::string(word) + " ") != std::string::npos;
}

}  // namespace

std::string StatusWords(const UpsState& ups, bool alarms_raised) {
    if (!ups.fresh || !jx3model::IsWholeRecord(ups.record)) return "stale";
    const bool on_battery = HasWord(ups.status, "OB");
    if (on_battery && HasWord(ups.status, "LB")) return "low battery";
    if (on_battery) return "on battery";
    if (alarms_raised || HasWord(ups.status, "ALARM")) return "alarm";
    if (HasWord(ups.status, "OL")) return "on line";
    return "stale";
}

namespace {

// The maps of every reading the page needs to show the readings: its unit
// and its decimals.
struct ReadingMap {
    const char* key;
    void (*value)(std::string& o, const jx3model::ReadingRow& r);
};
constexpr ReadingMap kReadingMaps[] = {
    {"units",
     [](std::string& o, const jx3model::ReadingRow& r) { jx3common::AppendJsonText(o, r.unit); }},
    {"decimals",
     [](std::string& o, const jx3model::ReadingRow& r) { Whole(o, jx3model::DecimalsOf(r)); }},
};

// "now", the host's interval and levels, and the reading maps.
void AppendLegend(std::string& o, std::time_t now, double interval,
                  const jx3model::LowLevels& low) {
    o += "\"now\":";
    Whole(o, now);
    o += ",\"interval\":";
    Number(o, interval, 3);
    o += ",\"charge_low\":";
    Whole(o, low.charge);
    o += ",\"runtime_low\":";
    Whole(o, low.runtime);
    for (const ReadingMap& m : kReadingMaps) {
        o += ",\"";
        o += m.key;
        o += "\":{";
        for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
            if (k) o += ',';
            jx3common::AppendJsonText(o, jx3model::kReadings[k].name);
            o += ':';
            m.value(o, jx3model::kReadings[k]);
        }
        o += '}';
    }
}

// Every reading by name, null where there is no record or the UPS did not
// give it.
void AppendReadings(std::string& o, const jx3model::Snapshot* snap) {
    o += "\"readings\":{";
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
        const jx3model::ReadingRow& r = jx3model::kReadings[k];
        if (k) o += ',';
        jx3common::AppendJsonText(o, r.name);
        o += ':';
        const jx3model::ReadingValue* v = snap ? snap->Present(r) : nullptr;
        if (v != nullptr)
            Number(o, v->value, jx3model::DecimalsOf(r));
        else
            o += "null";
    }
    o += '}';
}

void AppendAlarm(std::string& o, const jx3model::AlarmRow& a) {
    o += "{\"signal\":";
    jx3common::AppendJsonText(o, a.signal);
    o += ",\"field\":";
    jx3common::AppendJsonText(o, a.field);
    o += ",\"value\":";
    Number(o, a.value, 2);
    o += ",\"threshold\":";
    Number(o, a.threshold, 2);
    o += ",\"direction\":";
    jx3common::AppendJsonText(o, a.direction);
    o += ",\"level\":";
    Whole(o, a.level);
    o += ",\"at\":";
    jx3common::AppendJsonText(o, a.at);
    // As ups.alarm says it, in the reading's name and unit.
    o += ",\"text\":";
    jx3common::AppendJsonText(
        o, jx3model::AlarmText(a.signal, a.field, a.value, a.direction == "below", a.threshold));
    o += '}';
}

// One UPS's object, with its raised alarms.
void AppendUps(std::string& o, const UpsState& u,
               const std::vector<const jx3model::AlarmRow*>& alarms, std::time_t now,
               const jx3model::LowLevels& low) {
    const bool has = jx3model::IsWholeRecord(u.record);
    o += "{\"name\":";
    jx3common::AppendJsonText(o, u.info.name);
    o += ",\"data_id\":";
    Whole(o, u.info.data_id);
    o += ",\"port\":";
    jx3common::AppendJsonText(o, u.info.port);
    // What the port's configuration says the UPS is: "" where it says nothing.
    o += ",\"ident\":{\"mfr\":";
    jx3common::AppendJsonText(o, u.info.ident.mfr);
    o += ",\"model\":";
    jx3common::AppendJsonText(o, u.info.ident.model);
    o += ",\"serial\":";
    jx3common::AppendJsonText(o, u.info.ident.serial);
    o += '}';
    o += ",\"state\":";
    jx3common::AppendJsonText(o, StatusWords(u, !alarms.empty()));
    o += ",\"status\":";
    jx3common::AppendJsonText(o, has ? u.status : std::string());
    o += ",\"port_open\":";
    o += u.port_open ? "true" : "false";
    o += ",\"restored\":";
    o += u.restored ? "true" : "false";
    o += ",\"saved_at\":";
    if (has) {
        jx3common::AppendJsonText(o, LocalText(u.record_time));
        o += ",\"age\":";
        Whole(o, static_cast<int64_t>(now - u.record_time));
    } else {
        o += "null,\"age\":null";
    }
    o += ',';
    const std::optional<jx3model::Snapshot> snap =
        has ? std::optional<jx3model::Snapshot>(
                  jx3model::Decode(u.record.data(), u.annex ? &*u.annex : nullptr, low))
            : std::nullopt;
    AppendReadings(o, snap ? &*snap : nullptr);
    o += ",\"alarms\":[";
    for (std::size_t i = 0; i < alarms.size(); ++i) {
        if (i) o += ',';
        AppendAlarm(o, *alarms[i]);
    }
    o += "]}";
}

}  // namespace

std::string OverviewJson(const std::vector<UpsState>& upses,
                         const std::vector<jx3model::AlarmRow>& raised, std::time_t now,
                         double interval, const jx3model::LowLevels& low) {
    std::string o;
    o.reserve(1024 + upses.size() * 1536);
    o += '{';
    AppendLegend(o, now, interval, low);
    o += ",\"upses\":[";
    for (std::size_t i = 0; i < upses.size(); ++i) {
        if (i) o += ',';
        std::vector<const jx3model::AlarmRow*> alarms;
        for (const jx3model::AlarmRow& a : raised)
            if (a.data_id == upses[i].info.data_id) alarms.push_back(&a);
        AppendUps(o, upses[i], alarms, now, low);
    }
    o += "]}";
    return o;
}

Thinner::Thinner(std::time_t since, std::time_t step, std::vector<std::size_t> readings,
                 const jx3model::LowLevels& low)
    : since_(since), step_(step < 1 ? 1 : step), levels_(low) {
    out_.readings = std::move(readings);
}

// For "2024-05-01 13:20:05" the kept start of hour 13 gets 20 * 60 + 5 = 1205 seconds added. The
// hour is worked out anew whenever the first 13 characters differ from the kept ones, and a failed
// attempt leaves the kept hour alone.
std::time_t TimeTexts::Seconds(const std::string& saved_at) {
    // The minutes and seconds add on to the hour's start.
    if (saved_at.size() != 19) return -1;
    if (saved_at.compare(0, 13, hour_text_) != 0 || hour_text_.empty()) {
        const auto t = LocalSeconds(saved_at.substr(0, 13) + ":00:00");
        if (!t) return -1;
        hour_text_ = saved_at.substr(0, 13);
        hour_start_ = *t;
    }
    const char* p = saved_at.c_str();
    auto two = [](const char* q) {
        return (q[0] >= '0' && q[0] <= '9' && q[1] >= '0' && q[1] <= '9')
                   ? (q[0] - '0') * 10 + (q[1] - '0')
                   : -1;
    };
    const int mi = two(p + 14);
    const int s = two(p + 17);
    // The hour comparison covers 13 characters only, so the colons are checked here. Second 60 is
    // let through for leap seconds.
    if (mi < 0 || mi > 59 || s < 0 || s > 60 || p[13] != ':' || p[16] != ':') return -1;
    return hour_start_ + mi * 60 + s;
}

void Thinner::Add(const std::string& saved_at, const std::vector<unsigned char>& record) {
    if (!jx3model::IsWholeRecord(record)) return;
    const std::time_t t = times_.Seconds(saved_at);
    if (t < 0 || t < since_) return;
    const unsigned char* rec = record.data();
    const bool ob = jx3model::PowerSourceOf(rec) == jx3model::PowerSource::Battery;
    const bool lb = jx3model::Decode(rec, nullptr, levels_).status == "OB LB";
    auto period = [&](bool now, bool& was, std::vector<std::pair<std::time_t, std::time_t>>& v) {
        if (now && was && !v.empty()) v.back().second = t;
        if (now && !was) v.emplace_back(t, t);
        // A period ends where the next row no longer shows it.
        if (!now && was && !v.empty()) v.back().second = t;
        was = now;
    };
    period(ob, on_battery_, out_.on_battery);
    period(lb, low_, out_.low_battery);
    last_ = t;

    const std::time_t start = since_ + (t - since_) / step_ * step_;
    if (out_.columns.empty() || out_.columns.back().start != start) {
        Column c;
        c.start = start;
        c.min.assign(out_.readings.size(), HUGE_VAL);
        c.max.assign(out_.readings.size(), -HUGE_VAL);
        out_.columns.push_back(std::move(c));
    }
    Column& c = out_.columns.back();
    ++c.rows;
    for (std::size_t i = 0; i < out_.readings.size(); ++i) {
        const double v = jx3model::ValueOf(jx3model::kReadings[out_.readings[i]], rec);
        c.min[i] = std::min(c.min[i], v);
        c.max[i] = std::max(c.max[i], v);
    }
}

// Moves the result out, so call it once, after the last Add.
Thinned Thinner::Take() {
    return std::move(out_);
}

std::string HistoryJson(const std::string& ups, std::time_t since, std::time_t until,
                        std::time_t step, const Thinned& t) {
    std::string o;
    o.reserve(256 + t.columns.size() * (12 + t.readings.size() * 16));
    o += "{\"ups\":";
    jx3common::AppendJsonText(o, ups);
    o += ",\"since\":";
    Whole(o, since);
    o += ",\"until\":";
    Whole(o, until);
    o += ",\"step\":";
    Whole(o, step);
    o += ",\"t\":[";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) o += ',';
        Whole(o, t.columns[i].start);
    }
    o += "],\"rows\":[";
    for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (i) o += ',';
        Whole(o, static_cast<int64_t>(t.columns[i].rows));
    }
    o += "],\"series\":{";
    for (std::size_t k = 0; k < t.readings.size(); ++k) {
        const jx3model::ReadingRow& r = jx3model::kReadings[t.readings[k]];
        const int dec = jx3model::DecimalsOf(r);
        if (k) o += ',';
        jx3common::AppendJsonText(o, r.name);
        o += ":{\"unit\":";
        jx3common::AppendJsonText(o, r.unit);
        for (const bool lo : {true, false}) {
            o += lo ? ",\"min\":[" : ",\"max\":[";
            for (std::size_t i = 0; i < t.columns.size(); ++i) {
                if (i) o += ',';
                const double v = lo ? t.columns[i].min[k] : t.columns[i].max[k];
                Number(o, v, dec);  // none in the column: null
            }
            o += ']';
        }
        o += '}';
    }
    o += '}';
    for (const bool lb : {false, true}) {
        o += lb ? ",\"low_battery\":[" : ",\"on_battery\":[";
        const auto& v = lb ? t.low_battery : t.on_battery;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) o += ',';
            o += '[';
            Whole(o, v[i].first);
            o += ',';
            Whole(o, v[i].second);
            o += ']';
        }
        o += ']';
    }
    o += '}';
    return o;
}

std::string EventsJson(std::vector<Event> events, std::size_t limit) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
    const std::size_t from = events.size() > limit ? events.size() - limit : 0;
    std::string o = "{\"events\":[";
    for (std::size_t i = from; i < events.size(); ++i) {
        const Event& e = events[i];
        if (i != from) o += ',';
        o += "{\"at\":";
        Whole(o, e.at);
        o += ",\"time\":";
        jx3common::AppendJsonText(o, LocalText(e.at));
        o += ",\"ups\":";
        jx3common::AppendJsonText(o, e.ups);
        o += ",\"kind\":";
        jx3common::AppendJsonText(o, e.kind);
        o += ",\"detail\":";
        jx3common::AppendJsonText(o, e.detail);
        o += '}';
    }
    o += "],\"truncated\":";
    o += from > 0 ? "true" : "false";
    o += '}';
    return o;
}

}  // namespace jx3web
