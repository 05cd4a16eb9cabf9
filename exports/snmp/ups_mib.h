// The standard UPS MIB (RFC 1628, UPS-MIB) of one UPS, built from the last
// record the host published and what this export tracks beside it (time on
// battery, the alarms table).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/snmp/agentx_pdu.h"
#include "exports/snmp/mib_view.h"

namespace jx3snmp {

// upsMIB and the parts of it served.
inline const Oid kUpsMib = {1, 3, 6, 1, 2, 1, 33};
Oid UpsObject(std::initializer_list<uint32_t> below_objects);  // upsObjects (upsMIB.1) + path

// The well-known alarms (upsWellKnownAlarms, upsAlarm.3) used here.
enum class WellKnownAlarm : uint32_t {
    BatteryBad = 1,
    OnBattery = 2,
    LowBattery = 3,
    DepletedBattery = 4,
    TempBad = 5,
    InputBad = 6,
    OutputBad = 7,
    OutputOverload = 8,
    GeneralFault = 18,
    CommunicationsLost = 20,
};
Oid AlarmOid(WellKnownAlarm a);

// Notifications (upsTraps, upsMIB.2).
inline const Oid kTrapAlarmEntryAdded = {1, 3, 6, 1, 2, 1, 33, 2, 3};
inline const Oid kTrapAlarmEntryRemoved = {1, 3, 6, 1, 2, 1, 33, 2, 4};
// snmpTrapOID.0, the second varbind of every notification.
inline const Oid kSnmpTrapOid = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};

// upsBatteryStatus
enum class BatteryStatus : int32_t { Unknown = 1, Normal = 2, Low = 3, Depleted = 4 };
// upsOutputSource
enum class OutputSource : int32_t { Other = 1, None = 2, Normal = 3, Bypass = 4, Battery = 5 };

struct AlarmEntry {
    uint32_t id = 0;    // upsAlarmId: never reused for another alarm of the UPS
    Oid descr;          // upsAlarmDescr: a well-known alarm
    uint32_t time = 0;  // upsAlarmTime: the master's sysUpTime when it was raised
    std::string cause;  // what raised it, for the log: "on battery", a threshold's key
};

// The alarms table of one UPS. An alarm is a well-known alarm OID with a
// cause; the same alarm from two causes (two thresholds of the input
// voltage) is one row until both are gone.
class AlarmTable {
  public:
    struct Change {
        bool added = false;
        AlarmEntry entry;
    };
    // Makes the table hold exactly `wanted` (alarm and cause); new rows get
    // `now_ticks`. Returns the rows added and removed, in that order.
    std::vector<Change> Set(const std::vector<std::pair<Oid, std::string>>& wanted,
                            uint32_t now_ticks);
    const std::vector<AlarmEntry>& entries() const { return entries_; }
    // The master started again: every row was raised before its sysUpTime
    // began, which upsAlarmTime shows as 0.
    void ResetTimes() {
        for (AlarmEntry& e : entries_) e.time = 0;
    }

  private:
    std::vector<AlarmEntry> entries_;
    uint32_t next_id_ = 1;
};

// What one UPS looks like to the MIB at one moment.
struct UpsMibState {
    std::string name;
    jx3engine::UpsIdent ident;                              // upsIdentManufacturer, upsIdentModel
    std::string agent_version;                              // upsIdentAgentSoftwareVersion
    const jx3engine::PublishedRecord* published = nullptr;  // null when none is fresh
    jx3model::LowLevels low;
    std::optional<uint32_t> seconds_on_battery;  // on battery, since when it went there
    uint32_t input_line_bads = 0;
    const std::vector<AlarmEntry>* alarms = nullptr;
};

// Every object of the MIB the state gives, into `view` (finished).
void BuildUpsMib(const UpsMibState& state, MibView* view);
// Whether `oid` is an instance of an object this MIB serves.
bool IsUpsMibInstance(const Oid& oid);

// The alarms a fresh record raises: on battery, low battery.
std::vector<std::pair<Oid, std::string>> RecordAlarms(const jx3engine::PublishedRecord& published,
                                                      const jx3model::LowLevels& low);
// Whether the record shows the UPS on battery; none when its status says neither.
std::optional<bool> OnBattery(const jx3engine::PublishedRecord& published);
// The well-known alarm that fits a threshold on a reading (by the reading's
// name or record member), none when none fits.
std::optional<WellKnownAlarm> ThresholdAlarm(const std::string& field, bool below);

// upsAlarmId.N and upsAlarmDescr.N of a row, for the notifications.
std::vector<VarBind> AlarmTrapBinds(const AlarmEntry& entry, bool added);

}  // namespace jx3snmp
