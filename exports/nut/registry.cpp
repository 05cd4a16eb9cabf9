#include "exports/nut/registry.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "common/time_text.h"
#include "exports/nut/protocol.h"
#include "exports/nut/version.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"

namespace jx3nut {

namespace {

// Variables beside the readings: what the clients expect of any UPS.
enum class Extra : uint8_t {
    Status,
    Alarm,
    Beeper,
    Mfr,
    Model,
    Serial,
    ChargeLow,
    RuntimeLow,
    InputPhases,
    OutputPhases,
    DeviceType,
    DriverName,
    DriverVersion,
    Port,
    PollInterval,
    TestResult,
    TestDate,
};

// A row makes the name known to DescribeVariable, but its value comes from the case for `what` in
// Variables. Without such a case the value stays empty and the variable is described yet not
// listed.
struct ExtraRow {
    const char* name;
    Extra what;
    bool number;
    const char* description;
};

// clang-format off
constexpr ExtraRow kExtras[] = {
    {"ups.status", Extra::Status, false, "UPS status: OL on line, OB on battery, LB low battery, BYPASS, CAL self-test, ALARM, FSD forced shutdown"},
    {"ups.alarm", Extra::Alarm, false, "UPS alarms: the UPS's failures, threshold alarms and warnings of the monitoring host"},
    {"ups.beeper.status", Extra::Beeper, false, "UPS beeper status"},
    {"ups.mfr", Extra::Mfr, false, "UPS manufacturer, as the port's configuration says"},
    {"ups.model", Extra::Model, false, "UPS model, as the port's configuration says"},
    {"ups.serial", Extra::Serial, false, "UPS serial number, as the port's configuration says"},
    {"battery.charge.low", Extra::ChargeLow, true, "Battery charge at which the UPS reports low battery (%)"},
    {"battery.runtime.low", Extra::RuntimeLow, true, "Battery runtime at which the UPS reports low battery (s; 0: none)"},
    {"input.phases", Extra::InputPhases, true, "Input phases"},
    {"output.phases", Extra::OutputPhases, true, "Output phases"},
    {"device.type", Extra::DeviceType, false, "Device type"},
    {"driver.name", Extra::DriverName, false, "Driver name"},
    {"driver.version", Extra::DriverVersion, false, "Driver version"},
    {"driver.parameter.port", Extra::Port, false, "Serial port the UPS is polled on"},
    {"driver.parameter.pollinterval", Extra::PollInterval, true, "Seconds between polls"},
    {"ups.test.result", Extra::TestResult, false, "Result of the last battery self-test"},
    {"ups.test.date", Extra::TestDate, false, "Local time the last battery self-test began"},
};
// clang-format on

// What GET TYPE says of every text: room enough for any value served.
constexpr std::size_t kTextLength = 64;

bool IsRtName(std::string_view name) {
    constexpr std::string_view kHead = "jx3.rt.field";
    if (name.substr(0, kHead.size()) != kHead) return false;
    const std::string_view n = name.substr(kHead.size());
    for (const jx3driver::FieldRow& f : jx3driver::kFields)
        if (f.answer == jx3driver::Answer::RT && n == std::to_string(f.index)) return true;
    return false;
}

const ExtraRow* FindExtra(std::string_view name) {
    for (const ExtraRow& e : kExtras)
        if (name == e.name) return &e;
    return nullptr;
}

}  // namespace

std::optional<VariableInfo> DescribeVariable(std::string_view name) {
    if (const jx3model::ReadingRow* r = jx3model::ReadingByName(name)) {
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
    if (IsRtName(name)) {
        VariableInfo info;
        info.number = false;
        info.max_length = kTextLength;
        info.description = "Field " + std::string(name.substr(12)) +
                           " of the RT answer, as sent (its meaning is not known)";
        return info;
    }
    return std::nullopt;
}

std::vector<std::string> VariableNames() {
    std::vector<std::string> out;
    for (const jx3model::ReadingRow& r : jx3model::kReadings) out.emplace_back(r.name);
    for (const ExtraRow& e : kExtras) out.emplace_back(e.name);
    for (const jx3driver::FieldRow& f : jx3driver::kFields)
        if (f.answer == jx3driver::Answer::RT)
            out.push_back("jx3.rt.field" + std::to_string(f.index));
    return out;
}

Registry::Registry(std::vector<User> users,
                   std::function<bool(const jx3engine::UpsInfo&)> force_shutdown)
    : users_(std::move(users)), force_shutdown_(std::move(force_shutdown)) {}

UpsEntry* Registry::Entry(const jx3engine::UpsInfo& ups) {
    for (UpsEntry& e : upses_)
        if (e.info.data_id == ups.data_id) return &e;
    upses_.push_back(UpsEntry{});
    upses_.back().info = ups;
    upses_.back().state.stale_why = "no record yet";
    return &upses_.back();
}

void Registry::SetUpses(const std::vector<jx3engine::UpsInfo>& upses) {
    // In the host's device order, keeping what came before (a restored
    // record's state).
    std::vector<UpsEntry> ordered;
    for (const jx3engine::UpsInfo& u : upses) {
        ordered.push_back(std::move(*Entry(u)));
        ordered.back().info = u;
        ordered.back().served.made = false;
    }
    upses_ = std::move(ordered);
}

void Registry::SetSelfTest(const jx3engine::UpsInfo& ups, const jx3engine::SelfTestStatus& status) {
    UpsEntry& e = *Entry(ups);
    e.info = ups;
    e.self_test = status;
    e.served.made = false;
}

void Registry::SetState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) {
    UpsEntry& e = *Entry(ups);
    e.info = ups;
    e.state = state;
    e.served.made = false;
}

bool Registry::ForceShutdown(const UpsEntry& ups) const {
    // Calling an empty std::function throws, so it is tested first and the answer without one is
    // false.
    return force_shutdown_ && force_shutdown_(ups.info);
}

void Registry::SetAlarm(std::string text) {
    if (text == alarm_) return;
    alarm_ = std::move(text);
    for (UpsEntry& e : upses_) e.served.made = false;
}

const UpsEntry* Registry::Find(std::string_view name) const {
    for (const UpsEntry& e : upses_)
        if (e.info.name == name) return &e;
    return nullptr;
}

bool Registry::Fresh(const UpsEntry& ups, Clock::time_point) const {
    return ups.state.fresh && ups.state.has_record;
}

const UpsEntry::Served& Registry::Served(const UpsEntry& ups) const {
    UpsEntry::Served& s = ups.served;
    if (s.made) return s;
    s.variables = MakeVariables(ups);
    s.var_lines.clear();
    for (const Variable& v : s.variables) {
        s.var_lines.append("VAR ").append(ups.info.name).append(" ").append(v.name).append(" ");
        s.var_lines.append(Quote(v.value)).append("\n");
    }
    s.made = true;
    return s;
}

const std::vector<Variable>& Registry::Variables(const UpsEntry& ups) const {
    return Served(ups).variables;
}

const Variable* Registry::FindVariable(const UpsEntry& ups, std::string_view name) const {
    const std::vector<Variable>& vars = Served(ups).variables;
    const auto it = std::lower_bound(
        vars.begin(), vars.end(), name,
        [](const Variable& v, std::string_view n) { return std::string_view(v.name) < n; });
    return it != vars.end() && it->name == name ? &*it : nullptr;
}

const std::string& Registry::VarLines(const UpsEntry& ups) const {
    return Served(ups).var_lines;
}

std::vector<Variable> Registry::MakeVariables(const UpsEntry& ups) const {
    std::vector<Variable> out;
    if (!ups.state.has_record || !jx3model::IsWholeRecord(ups.state.record.record)) return out;
    const jx3model::Snapshot& snap = ups.state.snapshot;
    // A reading the UPS did not give is no variable at all.
    for (const jx3model::ReadingValue& v : snap.readings)
        if (v.present) out.push_back({v.row->name, v.text});
    for (const ExtraRow& e : kExtras) {
        std::string value;
        switch (e.what) {
            case Extra::Status:
                value = ups.state.status;
                // ALARM says that ups.alarm has something to say.
                if (!value.empty() && !alarm_.empty() && !ups.state.HasFlag("ALARM"))
                    value += " ALARM";
                break;
            case Extra::Alarm:
                value = ups.state.alarm;
                if (!alarm_.empty()) value += (value.empty() ? "" : "; ") + alarm_;
                break;
            case Extra::Beeper:
                value = snap.beeper;
                break;
            case Extra::Mfr:
                value = ups.info.ident.mfr;
                break;
            case Extra::Model:
                value = ups.info.ident.model;
                break;
            case Extra::Serial:
                value = ups.info.ident.serial;
                break;
            case Extra::ChargeLow:
                value = std::to_string(ups.state.low.charge);
                break;
            case Extra::RuntimeLow:
                value = std::to_string(ups.state.low.runtime);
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
            case Extra::Port:
                value = ups.info.port;
                break;
            case Extra::PollInterval:
                value = jx3model::ShortText(ups.state.interval);
                break;
            case Extra::TestResult:
                value = jx3engine::SelfTestResultText(ups.self_test.result);
                break;
            case Extra::TestDate:
                if (ups.self_test.started != 0)
                    value = jx3common::LocalTimeTextOf(ups.self_test.started);
                break;
        }
        // A status byte that is neither on line nor on battery gives no
        // status rather than an empty one; no alarm, no ups.alarm.
        if (value.empty()) continue;
        out.push_back({e.name, std::move(value)});
    }
    // What the RT answer says: its meaning is not known, so its fields are
    // served by position under names that claim none, as the UPS sent them.
    // The record's copy is cut to its field sizes and wrapped to 16 bits, so
    // a record without the text (stored by an older host) serves none.
    if (const auto& annex = ups.state.record.annex) {
        for (const jx3driver::FieldRow& f : jx3driver::kFields) {
            if (f.answer != jx3driver::Answer::RT || f.index >= annex->rt_text.size()) continue;
            const std::string& value = annex->rt_text[f.index];
            if (value.empty()) continue;
            out.push_back({"jx3.rt.field" + std::to_string(f.index), value});
        }
    }
    std::sort(out.begin(), out.end(),
              [](const Variable& a, const Variable& b) { return a.name < b.name; });
    return out;
}

std::string Registry::Description(const UpsEntry& ups) const {
    return "JX3-50M three-phase UPS, data id " + std::to_string(ups.info.data_id) + ", polled on " +
           ups.info.port;
}

// The first match wins if a name occurs twice. Sessions keep this pointer from LOGIN on, so users_
// must not change while they live.
const User* Registry::FindUser(std::string_view name) const {
    for (const User& u : users_)
        if (u.name == name) return &u;
    return nullptr;
}

// Keyed by session, so a connection counts once: a second call replaces its earlier login.
void Registry::AddLogin(const std::string& ups, uint64_t session, const std::string& address) {
    logins_[session] = Login{ups, address};
}

// Erasing a missing key does nothing, so Session::End can call this without asking whether there
// was a login.
void Registry::RemoveLogin(uint64_t session) {
    logins_.erase(session);
}

std::vector<std::string> Registry::Logins(std::string_view ups) const {
    std::vector<std::string> out;
    for (const auto& [id, login] : logins_)
        if (login.ups == ups) out.push_back(login.address);
    return out;
}

std::string Tracking::Add() {
    if (seed_ == 0) {
        std::random_device rd;
        seed_ = (static_cast<uint64_t>(rd()) << 32) ^ rd() ^ 1u;
    }
    // An id in the form the clients know (8-4-4-4-12 hex digits); unique
    // per server, not guessable from the one before.
    auto next = [this] {
        uint64_t z = (seed_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    const uint64_t a = next();
    const uint64_t b = next() ^ ++made_;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    const std::string id = buf;
    if (order_.size() >= kMost) {
        status_.erase(order_.front());
        order_.erase(order_.begin());
    }
    order_.push_back(id);
    status_[id] = "PENDING";
    return id;
}

void Tracking::Set(const std::string& id, std::string status) {
    const auto it = status_.find(id);
    if (it != status_.end()) it->second = std::move(status);
}

std::optional<std::string> Tracking::Get(const std::string& id) const {
    const auto it = status_.find(id);
    if (it == status_.end()) return std::nullopt;
    return it->second;
}

}  // namespace jx3nut
