// What the web page's JSON API says, apart from sockets and threads: the
// overview of the UPSes, a UPS's history thinned to columns, and its events.
// Every reading is decoded through the shared readings table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "model/alarm.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3web {

// One UPS as the export last heard of it.
struct UpsState {
    jx3engine::UpsInfo info;
    std::vector<unsigned char> record;     // empty: none yet
    std::optional<jx3model::Annex> annex;  // what the host saw of its answers, if known
    std::time_t record_time = 0;           // wall-clock time of the record
    bool restored = false;                 // from the cache at start, not read since
    bool port_open = false;
    // The host's one state of the UPS: whether its record may be shown as
    // current, and its ups.status words (ALARM and FSD included).
    bool fresh = false;
    std::string status;
};

// A time text of the store ("YYYY-MM-DD HH:MM:SS", local time) and back.
std::string LocalText(std::time_t t);
std::optional<std::time_t> LocalSeconds(const std::string& text);

// Seconds of the store's time texts read in order, one mktime per hour of
// them (mktime looks at the time zone file on every call).
class TimeTexts {
  public:
    // -1 for a text that is not a time.
    std::time_t Seconds(const std::string& text);

  private:
    std::string hour_text_;
    std::time_t hour_start_ = 0;
};

// The query of a request as name/value pairs, %XX and '+' decoded; nullopt
// for a broken escape or a name given twice.
std::optional<std::map<std::string, std::string>> ParseQuery(const std::string& query);
// A path segment decoded (%XX); nullopt for a broken escape.
std::optional<std::string> DecodeSegment(const std::string& segment);

// The words of the host's state: "on line", "on battery", "low battery",
// "alarm" (on line with an alarm raised), "stale" (the host does not take
// the record as current: none yet, an old one, or the port lost).
std::string StatusWords(const UpsState& ups, bool alarms_raised);

// GET /api/ups: every UPS with its readings (null: not given), status, the
// record's age and raised alarms.
std::string OverviewJson(const std::vector<UpsState>& upses,
                         const std::vector<jx3model::AlarmRow>& raised, std::time_t now,
                         double interval, const jx3model::LowLevels& low);

// One column of thinned history: the rows whose time falls in
// [start, start + step).
struct Column {
    std::time_t start = 0;
    std::size_t rows = 0;
    std::vector<double> min;  // per reading asked for
    std::vector<double> max;
};

struct Thinned {
    std::vector<std::size_t> readings;  // kReadings indices, in the order asked
    std::vector<Column> columns;        // only columns with rows, in time order
    // [from, to] of the periods on battery and at low battery, seconds.
    std::vector<std::pair<std::time_t, std::time_t>> on_battery;
    std::vector<std::pair<std::time_t, std::time_t>> low_battery;
};

// Folds rows (oldest first) into columns of `step` seconds from `since`.
class Thinner {
  public:
    Thinner(std::time_t since, std::time_t step, std::vector<std::size_t> readings,
            const jx3model::LowLevels& low);
    // A row that is no record, or lies outside the range, is skipped.
    void Add(const std::string& saved_at, const std::vector<unsigned char>& record);
    Thinned Take();

  private:
    TimeTexts times_;
    std::time_t since_;
    std::time_t step_;
    jx3model::LowLevels levels_;
    Thinned out_;
    std::time_t last_ = 0;
    bool on_battery_ = false;
    bool low_ = false;
};

std::string HistoryJson(const std::string& ups, std::time_t since, std::time_t until,
                        std::time_t step, const Thinned& t);

// A happening on a UPS, for the events table and the marks on the plots.
struct Event {
    std::time_t at = 0;
    std::string ups;
    std::string kind;    // "on battery", "back on line", "low battery", "alarm raised",
                         // "alarm cleared", "port lost", "port back", "forced shutdown set",
                         // "forced shutdown cleared", "communication lost", "communication back",
                         // "command queued", "command refused", "command taken", ...
    std::string detail;  // e.g. the alarm's signal and value
};

// GET /api/events: oldest first, the last `limit` of them.
std::string EventsJson(std::vector<Event> events, std::size_t limit);

}  // namespace jx3web
