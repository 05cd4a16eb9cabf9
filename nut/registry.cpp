#include "nut/registry.h"

#include <algorithm>

#include "nut/version.h"
#include "ups/jx3_50m_data.h"
#include "ups/jx3_50m_readings.h"

namespace jx3nut {

namespace {

// Variables beside the readings: what the clients expect of any UPS.
enum class Extra : uint8_t {
    Status,
    Alarm,
    Beeper,
    ChargeLow,
    InputPhases,
    OutputPhases,
    DeviceType,
    DriverName,
    DriverVersion
};

struct ExtraRow {
    const char* name;
    Extra what;
    bool number;
    const char* description;
};

// clang-format off
constexpr ExtraRow kExtras[] = {
    {"ups.status", Extra::Status, false, "UPS status: OL on line, OB on battery, LB low battery, BYPASS, CAL self-test, ALARM"},
    {"ups.alarm", Extra::Alarm, false, "UPS alarms: the UPS's failures and warnings of the monitoring host"},
    {"ups.beeper.status", Extra::Beeper, false, "UPS beeper status"},
    {"battery.charge.low", Extra::ChargeLow, true, "Battery charge at which the UPS reports low battery (%)"},
    {"input.phases", Extra::InputPhases, true, "Input phases"},
    {"output.phases", Extra::OutputPhases, true, "Output phases"},
    {"device.type", Extra::DeviceType, false, "Device type"},
    {"driver.name", Extra::DriverName, false, "Driver name"},
    {"driver.version", Extra::DriverVersion, false, "Driver version"},
};
// clang-format on

// What GET TYPE says of every text: room enough for any value served.
constexpr std::size_t kTextLength = 64;

const ExtraRow* FindExtra(std::string_view name) {
    for (const ExtraRow& e : kExtras)
        if (name == e.name) return &e;
    return nullptr;
}

}  // namespace

std::optional<VariableInfo> DescribeVariable(std::string_view name) {
    if (const jx3::ReadingRow* r = jx3::ReadingByName(name)) {
        VariableInfo info;
        info.description = std::string(r->description) + " (" + r->unit + ")";
        return info;
    }
    if (const ExtraRow* e = FindExtra(name)) {
        VariableInfo info;
        info.number = e->number;
        info.max_length = e->number ? 0 : kTextLength;
        info.description = e->description;
        return info;
    }
    return std::nullopt;
}

Registry::Registry(double interval, int charge_low, std::vector<User> users)
    : max_age_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(3.0 * interval))),
      charge_low_(charge_low),
      users_(std::move(users)) {}

void Registry::Retune(double interval, int charge_low) {
    max_age_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(3.0 * interval));
    charge_low_ = charge_low;
}

UpsEntry* Registry::Entry(const jx3host::UpsInfo& ups) {
    for (UpsEntry& e : upses_)
        if (e.info.data_id == ups.data_id) return &e;
    upses_.push_back(UpsEntry{});
    upses_.back().info = ups;
    return &upses_.back();
}

void Registry::SetUpses(const std::vector<jx3host::UpsInfo>& upses) {
    // In the host's device order, keeping what came before (a restored
    // record, a port state).
    std::vector<UpsEntry> ordered;
    for (const jx3host::UpsInfo& u : upses) {
        ordered.push_back(std::move(*Entry(u)));
        ordered.back().info = u;
    }
    upses_ = std::move(ordered);
}

void Registry::Published(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec,
                         Clock::time_point now, std::time_t wall_now) {
    if (rec.record.size() != sizeof(JX3_50M_Data_t)) return;
    UpsEntry& e = *Entry(ups);
    e.info = ups;
    e.record = rec.record;
    e.annex = rec.annex;
    e.published_at = now;
    e.current = true;
    if (rec.restored) {
        // A record restored from the cache keeps the time it was polled at:
        // it counts from then, and one of unknown or future time is not
        // served at all.
        const double age = std::difftime(wall_now, rec.unix_time);
        e.current = rec.unix_time > 0 && age >= 0;
        if (e.current)
            e.published_at = now - std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(age));
    }
}

void Registry::PortState(const jx3host::UpsInfo& ups, bool open) {
    UpsEntry& e = *Entry(ups);
    e.port_open = open;
    // What was read before the port failed may no longer hold; only a
    // record polled after it came back is served.
    if (!open) e.current = false;
}

void Registry::SetAlarm(std::string text) {
    alarm_ = std::move(text);
}

const UpsEntry* Registry::Find(std::string_view name) const {
    for (const UpsEntry& e : upses_)
        if (e.info.name == name) return &e;
    return nullptr;
}

bool Registry::Fresh(const UpsEntry& ups, Clock::time_point now) const {
    return ups.current && ups.port_open && !ups.record.empty() &&
           now - ups.published_at <= max_age_;
}

std::vector<Variable> Registry::Variables(const UpsEntry& ups) const {
    std::vector<Variable> out;
    if (ups.record.size() != sizeof(JX3_50M_Data_t)) return out;
    const jx3::Snapshot snap =
        jx3::Decode(ups.record.data(), ups.annex ? &*ups.annex : nullptr, charge_low_);
    // A reading the UPS did not give is no variable at all.
    for (const jx3::ReadingValue& v : snap.readings)
        if (v.present) out.push_back({v.row->name, v.text});
    for (const ExtraRow& e : kExtras) {
        std::string value;
        switch (e.what) {
            case Extra::Status:
                value = snap.status;
                // ALARM says that ups.alarm has something to say.
                if (!value.empty() && !alarm_.empty() && snap.alarm.empty()) value += " ALARM";
                break;
            case Extra::Alarm:
                value = snap.alarm;
                if (!alarm_.empty()) value += (value.empty() ? "" : "; ") + alarm_;
                break;
            case Extra::Beeper:
                value = snap.beeper;
                break;
            case Extra::ChargeLow:
                value = std::to_string(charge_low_);
                break;
            // The phases the UPS gives voltages of; none given, none said.
            case Extra::InputPhases:
                if (snap.input_phases > 0) value = std::to_string(snap.input_phases);
                break;
            case Extra::OutputPhases:
                if (snap.output_phases > 0) value = std::to_string(snap.output_phases);
                break;
            case Extra::DeviceType:
                value = "ups";
                break;
            case Extra::DriverName:
                value = kDriverName;
                break;
            case Extra::DriverVersion:
                value = kDriverVersion;
                break;
        }
        // A status byte that is neither on line nor on battery gives no
        // status rather than an empty one; no alarm, no ups.alarm.
        if (value.empty()) continue;
        out.push_back({e.name, std::move(value)});
    }
    std::sort(out.begin(), out.end(),
              [](const Variable& a, const Variable& b) { return a.name < b.name; });
    return out;
}

std::string Registry::Description(const UpsEntry& ups) const {
    return "JX3-50M three-phase UPS, data id " + std::to_string(ups.info.data_id) + ", polled on " +
           ups.info.port;
}

const User* Registry::FindUser(std::string_view name) const {
    for (const User& u : users_)
        if (u.name == name) return &u;
    return nullptr;
}

void Registry::AddLogin(const std::string& ups, uint64_t session, const std::string& address) {
    logins_[session] = Login{ups, address};
}

void Registry::RemoveLogin(uint64_t session) {
    logins_.erase(session);
}

std::vector<std::string> Registry::Logins(std::string_view ups) const {
    std::vector<std::string> out;
    for (const auto& [id, login] : logins_)
        if (login.ups == ups) out.push_back(login.address);
    return out;
}

}  // namespace jx3nut
