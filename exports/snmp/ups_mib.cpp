#include "exports/snmp/ups_mib.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>

#include "exports/snmp/ups_control.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"

namespace jx3snmp {

namespace {

// The MIB's sizes of upsIdentManufacturer and upsIdentModel.
constexpr std::size_t kManufacturerSize = 31;
constexpr std::size_t kModelSize = 63;

// The readings of a fresh record: the host's decoding where the record
// carries it (readings do not depend on battery.charge.low), else one of
// its own in `own`; nullptr when there is no record. Every value of the MIB
// is read through these.
const jx3model::Snapshot* ReadingsOf(const jx3engine::PublishedRecord* published,
                                     std::optional<jx3model::Snapshot>& own) {
    if (published == nullptr || !jx3model::IsWholeRecord(published->record)) return nullptr;
    if (published->snapshot) return &*published->snapshot;
    return &own.emplace(published->Decode(jx3model::LowLevels{}));
}

// NaN fails the first comparison and becomes INT32_MIN; values out of range are clamped, because
// casting them would be undefined. Halves round away from zero, so 222.5 gives 223.
int32_t Rounded(double v) {
    if (!(v > -2147483648.0)) return INT32_MIN;
    if (!(v < 2147483647.0)) return INT32_MAX;
    return static_cast<int32_t>(std::lround(v));
}

struct Line {
    const jx3model::ReadingRow* voltage = nullptr;
    const jx3model::ReadingRow* load = nullptr;  // output lines only
};

// "L1-N" and "L1" are the same line.
bool SameLine(const char* voltage_phase, const char* load_phase) {
    // An empty load phase must match nothing, since a zero-length prefix would equal every line.
    // The check on the character after the prefix keeps "L1" from matching a phase such as "L10".
    const std::size_t n = std::strlen(load_phase);
    return n > 0 && std::strncmp(voltage_phase, load_phase, n) == 0 &&
           (voltage_phase[n] == '\0' || voltage_phase[n] == '-');
}

// The lines of the input or output, in the table's order: the rows of the
// MIB's line tables, index 1 first.
std::vector<Line> LinesOf(std::string_view side) {
    std::vector<Line> lines;
    for (const jx3model::ReadingRow& r : jx3model::kReadings)
        if (jx3model::SideOf(r) == side && jx3model::IsLineVoltage(r))
            lines.push_back(Line{&r, nullptr});
    for (Line& l : lines)
        for (const jx3model::ReadingRow& r : jx3model::kReadings)
            if (jx3model::SideOf(r) == side && r.quantity == jx3model::Quantity::Load &&
                SameLine(l.voltage->phase, r.phase))
                l.load = &r;
    return lines;
}

// Built on the first call and then reused, as the lines come from the driver's table and not from
// a record.
const std::vector<Line>& InputLines() {
    static const std::vector<Line> lines = LinesOf("input");
    return lines;
}
const std::vector<Line>& OutputLines() {
    static const std::vector<Line> lines = LinesOf("output");
    return lines;
}

Oid With(Oid base, std::initializer_list<uint32_t> more) {
    base.insert(base.end(), more.begin(), more.end());
    return base;
}

// Every object served: scalars (their instance is .0) and table columns.
const std::vector<Oid>& Objects() {
    // Keep this list in step with BuildUpsMib. An object added there but not here would be
    // reported as noSuchObject, not noSuchInstance, whenever its value is absent.
    static const std::vector<Oid> objects = {
        UpsObject({1, 1}),       UpsObject({1, 2}),       UpsObject({1, 4}),
        UpsObject({1, 5}),       UpsObject({2, 1}),       UpsObject({2, 2}),
        UpsObject({2, 3}),       UpsObject({2, 4}),       UpsObject({2, 5}),
        UpsObject({2, 7}),       UpsObject({3, 1}),       UpsObject({3, 2}),
        UpsObject({3, 3, 1, 1}), UpsObject({3, 3, 1, 2}), UpsObject({3, 3, 1, 3}),
        UpsObject({4, 1}),       UpsObject({4, 2}),       UpsObject({4, 3}),
        UpsObject({4, 4, 1, 1}), UpsObject({4, 4, 1, 2}), UpsObject({4, 4, 1, 5}),
        UpsObject({6, 1}),       UpsObject({6, 2, 1, 1}), UpsObject({6, 2, 1, 2}),
        UpsObject({6, 2, 1, 3}),
    };
    return objects;
}

}  // namespace

// The 1 inserted after the MIB root is the objects branch: {2, 1} becomes 1.3.6.1.2.1.33.1.2.1.
// Scalars still need their trailing 0.
Oid UpsObject(std::initializer_list<uint32_t> below_objects) {
    return With(With(kUpsMib, {1}), below_objects);
}

Oid AlarmOid(WellKnownAlarm a) {
    return UpsObject({6, 3, static_cast<uint32_t>(a)});
}

// `wanted` is the complete set of alarms that hold now, not an increment: a row missing from it is
// removed. Rows are matched by OID alone, so a changed text neither alters a row nor reports a
// change. With rows 1, 2 and 3 present, wanting only alarm 3 and a new one yields an addition with
// id 4, then the removals of 1 and 2.
std::vector<AlarmTable::Change> AlarmTable::Set(
    const std::vector<std::pair<Oid, std::string>>& wanted, uint32_t now_ticks) {
    std::vector<Change> changes;
    auto wants = [&](const Oid& descr) {
        return std::any_of(wanted.begin(), wanted.end(),
                           [&](const auto& w) { return w.first == descr; });
    };
    for (const auto& w : wanted) {
        const Oid& descr = w.first;
        // Searches entries_ as it grows, so a second threshold with the same OID in one call finds
        // the row just added. The first text is the one kept.
        const bool have = std::any_of(entries_.begin(), entries_.end(),
                                      [&](const AlarmEntry& e) { return e.descr == descr; });
        if (have) continue;
        AlarmEntry e{next_id_, descr, now_ticks, w.second};
        // upsAlarmId is a PositiveInteger: past its top, it starts over.
        next_id_ = next_id_ >= 0x7fffffffu ? 1 : next_id_ + 1;
        entries_.push_back(e);
        changes.push_back({true, e});
    }
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (wants(it->descr)) {
            ++it;
            continue;
        }
        // The entry is copied into the change before the erase, so the trap for a cleared alarm
        // can still name its id and OID.
        changes.push_back({false, *it});
        it = entries_.erase(it);
    }
    // Added first: a monitor that sees a cause change sees no gap.
    std::stable_partition(changes.begin(), changes.end(), [](const Change& c) { return c.added; });
    return changes;
}

std::optional<bool> OnBattery(const jx3engine::PublishedRecord& published) {
    if (!jx3model::IsWholeRecord(published.record)) return std::nullopt;
    switch (published.snapshot ? published.snapshot->source
                               : published.Decode(jx3model::LowLevels{}).source) {
        case jx3model::PowerSource::Line:
            return false;
        case jx3model::PowerSource::Battery:
            return true;
        case jx3model::PowerSource::Unknown:
            break;
    }
    return std::nullopt;
}

namespace {

bool LowBattery(const jx3engine::PublishedRecord& published, const jx3model::LowLevels& low) {
    if (!jx3model::IsWholeRecord(published.record)) return false;
    const std::string status = published.Decode(low).status;
    return (" " + status + " ").find(" LB ") != std::string::npos;
}

}  // namespace

std::vector<std::pair<Oid, std::string>> RecordAlarms(const jx3engine::PublishedRecord& published,
                                                      const jx3model::LowLevels& low) {
    std::vector<std::pair<Oid, std::string>> out;
    if (OnBattery(published).value_or(false))
        out.emplace_back(AlarmOid(WellKnownAlarm::OnBattery), "on battery");
    if (LowBattery(published, low))
        out.emplace_back(AlarmOid(WellKnownAlarm::LowBattery), "low battery");
    return out;
}

std::optional<WellKnownAlarm> ThresholdAlarm(const std::string& field, bool below) {
    const jx3model::ReadingRow* r = jx3model::ReadingByAnyName(field);
    if (r == nullptr) return std::nullopt;
    switch (r->quantity) {
        case jx3model::Quantity::Temperature:
            return WellKnownAlarm::TempBad;
        case jx3model::Quantity::Load:
            return below ? std::nullopt : std::optional(WellKnownAlarm::OutputOverload);
        case jx3model::Quantity::Charge:
        case jx3model::Quantity::Runtime:
            return below ? std::optional(WellKnownAlarm::LowBattery) : std::nullopt;
        case jx3model::Quantity::Voltage:
        case jx3model::Quantity::Frequency:
            if (jx3model::SideOf(*r) == "input") return WellKnownAlarm::InputBad;
            if (jx3model::SideOf(*r) == "output") return WellKnownAlarm::OutputBad;
            if (jx3model::SideOf(*r) == "battery") return WellKnownAlarm::BatteryBad;
            break;
    }
    return std::nullopt;
}

// Works from the entry alone, so it also serves a row that has already left the table.
std::vector<VarBind> AlarmTrapBinds(const AlarmEntry& e, bool added) {
    return {
        {kSnmpTrapOid, Value::Object(added ? kTrapAlarmEntryAdded : kTrapAlarmEntryRemoved)},
        {UpsObject({6, 2, 1, 1, e.id}), Value::Integer(static_cast<int32_t>(e.id))},
        {UpsObject({6, 2, 1, 2, e.id}), Value::Object(e.descr)},
    };
}

bool IsUpsMibInstance(const Oid& oid) {
    for (const std::vector<Oid>* objects : {&Objects(), &ControlObjects()})
        for (const Oid& o : *objects)
            if (oid.size() > o.size() && OidStartsWith(oid, o)) return true;
    return false;
}

void BuildUpsMib(const UpsMibState& s, MibView* view) {
    view->Clear();
    auto scalar = [&](std::initializer_list<uint32_t> path, Value v) {
        Oid name = UpsObject(path);
        name.push_back(0);
        view->Add(std::move(name), std::move(v));
    };
    std::optional<jx3model::Snapshot> own;
    const jx3model::Snapshot* snap = ReadingsOf(s.published, own);
    auto reading_of = [&](const jx3model::ReadingRow* r) -> std::optional<double> {
        const jx3model::ReadingValue* v =
            snap != nullptr && r != nullptr ? snap->Present(*r) : nullptr;
        if (v == nullptr) return std::nullopt;
        return v->value;
    };
    auto reading = [&](const char* name) { return reading_of(jx3model::ReadingByName(name)); };

    // upsIdent
    // Maker and model as the port's configuration says ("" when it does
    // not: neither the driver's name nor the protocol family is the UPS's).
    scalar({1, 1}, Value::Text(s.ident.mfr.substr(0, kManufacturerSize)));
    scalar({1, 2}, Value::Text(s.ident.model.substr(0, kModelSize)));
    scalar({1, 4}, Value::Text(s.agent_version));
    scalar({1, 5}, Value::Text(s.name));

    // upsBattery
    BatteryStatus status = BatteryStatus::Unknown;
    std::optional<bool> on_battery;
    if (s.published != nullptr) {
        on_battery = OnBattery(*s.published);
        if (on_battery)
            status = LowBattery(*s.published, s.low) ? BatteryStatus::Low : BatteryStatus::Normal;
    }
    scalar({2, 1}, Value::Integer(static_cast<int32_t>(status)));
    if (on_battery)
        scalar({2, 2},
               Value::Integer(*on_battery ? static_cast<int32_t>(s.seconds_on_battery.value_or(0))
                                          : 0));
    if (const auto runtime = reading("battery.runtime"))
        scalar({2, 3}, Value::Integer(Rounded(std::floor(*runtime / 60.0))));
    if (const auto charge = reading("battery.charge"))
        scalar({2, 4}, Value::Integer(Rounded(*charge)));
    // 0.1 V DC
    if (const auto v = reading("battery.voltage"))
        scalar({2, 5}, Value::Integer(Rounded(*v * 10.0)));
    if (const auto t = reading("ups.temperature")) scalar({2, 7}, Value::Integer(Rounded(*t)));

    // upsInput: frequency in 0.1 Hz, voltage in RMS volts
    scalar({3, 1}, Value::Counter(s.input_line_bads));
    scalar({3, 2}, Value::Integer(static_cast<int32_t>(InputLines().size())));
    const auto in_freq = reading("input.frequency");
    for (std::size_t i = 0; i < InputLines().size(); ++i) {
        const auto k = static_cast<uint32_t>(i + 1);
        view->Add(UpsObject({3, 3, 1, 1, k}), Value::Integer(static_cast<int32_t>(k)));
        if (in_freq)
            view->Add(UpsObject({3, 3, 1, 2, k}), Value::Integer(Rounded(*in_freq * 10.0)));
        if (const auto v = reading_of(InputLines()[i].voltage))
            view->Add(UpsObject({3, 3, 1, 3, k}), Value::Integer(Rounded(*v)));
    }

    // upsOutput
    if (on_battery)
        scalar({4, 1}, Value::Integer(static_cast<int32_t>(*on_battery ? OutputSource::Battery
                                                                       : OutputSource::Normal)));
    if (const auto f = reading("output.frequency"))
        scalar({4, 2}, Value::Integer(Rounded(*f * 10.0)));
    scalar({4, 3}, Value::Integer(static_cast<int32_t>(OutputLines().size())));
    for (std::size_t i = 0; i < OutputLines().size(); ++i) {
        const auto k = static_cast<uint32_t>(i + 1);
        view->Add(UpsObject({4, 4, 1, 1, k}), Value::Integer(static_cast<int32_t>(k)));
        if (const auto v = reading_of(OutputLines()[i].voltage))
            view->Add(UpsObject({4, 4, 1, 2, k}), Value::Integer(Rounded(*v)));
        if (const auto l = reading_of(OutputLines()[i].load))
            view->Add(UpsObject({4, 4, 1, 5, k}), Value::Integer(Rounded(*l)));
    }

    // upsAlarm
    const std::size_t alarms = s.alarms == nullptr ? 0 : s.alarms->size();
    scalar({6, 1}, Value::Gauge(static_cast<uint32_t>(alarms)));
    for (std::size_t i = 0; i < alarms; ++i) {
        const AlarmEntry& e = (*s.alarms)[i];
        view->Add(UpsObject({6, 2, 1, 1, e.id}), Value::Integer(static_cast<int32_t>(e.id)));
        view->Add(UpsObject({6, 2, 1, 2, e.id}), Value::Object(e.descr));
        view->Add(UpsObject({6, 2, 1, 3, e.id}), Value::Ticks(e.time));
    }
    view->Finish();
}

}  // namespace jx3snmp
