// What happened on each UPS, as rows of the events table: its power and
// status changes, its alarms, its port and the commands sent to it. The
// host writes a row as each happens (through StoreWriter, with the records
// of the same pass); the web page's events list reads them back by UPS and
// time. The texts are the ones the list shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/sqlite_db.h"
#include "model/alarm.h"
#include "model/jx3_50m_readings.h"

namespace jx3store {

struct EventRow {
    int64_t seq = 0;      // once written
    int64_t data_id = 0;  // as stored: a row another program wrote may hold any integer
    std::string ups;      // the UPS's name when it happened; "" when not known
    int64_t at_unix = 0;  // seconds since the epoch
    std::string at;       // the same moment as local time text
    std::string kind;     // "on battery", "alarm raised", "port lost", "command taken", ...
    std::string detail;   // "" or what the list says beside the kind
};

// The kinds and details of an alarm row: "alarm raised", and its signal,
// reading, value, direction and threshold ("hot (ups.temperature): 41.00
// above 40.00").
std::string AlarmEventKind(const jx3model::AlarmRow& alarm);
std::string AlarmEventDetail(const jx3model::AlarmRow& alarm);

// The power events a UPS's history rows show, oldest first: changes of
// power source and entering low battery (decoded with `low`). The first
// row only sets the state. Used to fill the table from records stored
// before it was kept.
class RecordEvents {
  public:
    explicit RecordEvents(const jx3model::LowLevels& low) : low_(low) {}
    // The kinds this record starts, in order ("on battery", "back on
    // line", "low battery"); none for a row that is no whole record.
    void Add(const std::vector<unsigned char>& record, std::vector<const char*>* kinds);

  private:
    jx3model::LowLevels low_;
    bool known_ = false;
    bool on_battery_ = false;
    bool low_battery_ = false;
};

// The step of the schema that adds the events table, filled from the
// history and alarm rows already there (in the step's transaction).
void AddEventsTable(jx3common::Database& db, const jx3model::LowLevels& low);

// Deletes at most `limit` events from before `before` (epoch seconds),
// oldest first; returns how many. In the caller's transaction, if any.
int64_t DeleteEventsBefore(jx3common::Database& db, int64_t before, int64_t limit);
// Deletes at most `limit` of the oldest events; returns how many.
int64_t DeleteOldestEvents(jx3common::Database& db, int64_t limit);

}  // namespace jx3store
