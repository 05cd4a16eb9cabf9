/*
 * Writes the Prometheus text page for a set of UPSes from their last records and poll counters.
 * Render goes family by family, not UPS by UPS, because the format wants all samples of a metric
 * together under one HELP and TYPE pair. Gauges come from the kReadings table, where several rows
 * may share a metric and differ only in phase; SampleValue turns a row into text and FamilyHelp
 * merges the descriptions. A UPS with an empty record has no gauges but still gets its counters.
 */
#include "metrics/exposition.h"

#include <cstdio>

namespace jx3metrics {

namespace {

using jx3::kReadings;
using jx3::ReadingRow;

// Fraction digits that hold a field's stored value exactly.
int FractionDigits(const ReadingRow& r) {
    // A value stored as 2301 at scale 10 is 230.1 and needs one digit; scale 100 needs two and
    // scale 1 none.
    const double scale = jx3::ScaleOf(jx3::FieldOf(r).conv);
    return scale >= 100 ? 2 : scale >= 10 ? 1 : 0;
}

// Fixed-point text with trailing zeros (and a bare point) cut.
std::string Decimal(double v, int digits) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    std::string s = buf;
    // Zeros are cut only after a point: "230.0" becomes "230", while "100" printed with no digits
    // has to keep its zeros.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

// HELP text escapes only the backslash and the newline, which would end the line early. Quotes
// stay as they are, unlike in EscapeLabelValue.
std::string EscapeHelp(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

void Family(std::string& out, std::string_view metric, std::string_view help,
            std::string_view type) {
    out.append("# HELP ").append(metric).append(" ").append(EscapeHelp(help)).append("\n");
    out.append("# TYPE ").append(metric).append(" ").append(type).append("\n");
}

void Sample(std::string& out, std::string_view metric, const std::string& ups,
            std::string_view phase, const std::string& value) {
    out.append(metric).append("{ups=\"").append(EscapeLabelValue(ups)).append("\"");
    // A reading of no phase gets no phase label at all, so its samples carry only `ups`.
    if (!phase.empty()) out.append(",phase=\"").append(EscapeLabelValue(phase)).append("\"");
    out.append("} ").append(value).append("\n");
}

// True for the first row that names a metric. Rows 2 to 4 of kReadings share
// ups_input_phase_voltage_volts, so row 2 gives true and rows 3 and 4 give false; this keeps
// Render from writing a family header twice.
bool FirstOfFamily(std::size_t i) {
    for (std::size_t k = 0; k < i; ++k)
        if (jx3::SameText(kReadings[k].metric, kReadings[i].metric)) return false;
    return true;
}

struct CounterDef {
    const char* metric;
    const char* help;
    // A pointer to member lets Render read the same counter from each UPS with
    // `u.counters.*c.value`, so a new counter needs only a row in kCounters.
    uint64_t UpsCounters::*value;
};
const CounterDef kCounters[] = {
    {"ups_rounds_started_total", "Poll rounds started", &UpsCounters::rounds_started},
    {"ups_rounds_published_total", "Poll rounds that ended with a published record",
     &UpsCounters::rounds_published},
    {"ups_rounds_refused_total", "Poll rounds whose answer the driver refused",
     &UpsCounters::rounds_refused},
    {"ups_rounds_timed_out_total", "Poll rounds given up after the round timeout",
     &UpsCounters::rounds_timed_out},
    {"ups_rounds_abandoned_total",
     "Poll rounds cut short by a port failure or by the next round's start",
     &UpsCounters::rounds_abandoned},
    {"ups_port_reopens_total", "Times the serial port was opened again after it failed",
     &UpsCounters::port_reopens},
};

}  // namespace

// Load and charge are held in percent but exported as a fraction of 1, in line with the _ratio
// ending of their metric names.
bool IsRatio(const ReadingRow& r) {
    return r.quantity == jx3::Quantity::Load || r.quantity == jx3::Quantity::Charge;
}

std::string SampleValue(const ReadingRow& r, const unsigned char* record) {
    // Printed with the digits the stored value has (two more for a percent
    // turned ratio), so the sample is the decimal the UPS sent, not the
    // double's binary expansion.
    const double v = jx3::ValueOf(r, record);
    // A load stored as 455 at scale 10 is 45.5 percent; divided by 100 and printed with 1 + 2
    // digits it reads 0.455.
    return IsRatio(r) ? Decimal(v / 100.0, FractionDigits(r) + 2) : Decimal(v, FractionDigits(r));
}

std::string EscapeLabelValue(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string FamilyHelp(std::string_view metric) {
    std::vector<std::string_view> descs;
    for (const ReadingRow& r : kReadings)
        if (metric == r.metric) descs.emplace_back(r.description);
    if (descs.empty()) return "";
    if (descs.size() == 1) return std::string(descs.front());
    // "Input voltage, phase L1 to neutral", "..., phase L2 to neutral":
    // what they share up to the last ", " is the quantity.
    std::size_t common = descs.front().size();
    // `common` shrinks to the prefix that all descriptions share. For the input phases that is
    // "Input voltage, phase L"; the cut at the last ", " leaves "Input voltage", and the result is
    // "Input voltage, by phase".
    for (const std::string_view d : descs) {
        std::size_t n = 0;
        while (n < common && n < d.size() && d[n] == descs.front()[n]) ++n;
        common = n;
    }
    std::string_view head = descs.front().substr(0, common);
    const std::size_t comma = head.rfind(", ");
    if (comma != std::string_view::npos) head = head.substr(0, comma);
    return std::string(head) + ", by phase";
}

std::string Render(const std::vector<UpsMetrics>& upses) {
    std::string out;
    out.reserve(256 + upses.size() * 2048);
    bool any_record = false;
    // Until some UPS has a record the gauge families are left out whole, so no header stands
    // without samples.
    for (const UpsMetrics& u : upses) any_record = any_record || !u.record.empty();

    if (any_record) {
        for (std::size_t i = 0; i < jx3::kReadingCount; ++i) {
            if (!FirstOfFamily(i)) continue;
            const char* metric = kReadings[i].metric;
            Family(out, metric, FamilyHelp(metric), "gauge");
            for (const UpsMetrics& u : upses) {
                if (u.record.empty()) continue;
                // The search can start at i, since FirstOfFamily has shown that no earlier row has
                // this metric.
                for (std::size_t k = i; k < jx3::kReadingCount; ++k)
                    if (jx3::SameText(kReadings[k].metric, metric))
                        Sample(out, metric, u.name, kReadings[k].phase,
                               SampleValue(kReadings[k], u.record.data()));
            }
        }

        // The family is written only if at least one record tells its power source. A UPS whose
        // source is unknown gets no sample, because a 0 would claim that it is on line power.
        bool any_source = false;
        for (const UpsMetrics& u : upses)
            any_source = any_source || (!u.record.empty() && jx3::PowerSourceOf(u.record.data()) !=
                                                                 jx3::PowerSource::Unknown);
        if (any_source) {
            Family(out, "ups_on_battery", "1 while the UPS runs on its battery, 0 on line power",
                   "gauge");
            for (const UpsMetrics& u : upses) {
                if (u.record.empty()) continue;
                const jx3::PowerSource s = jx3::PowerSourceOf(u.record.data());
                if (s == jx3::PowerSource::Unknown) continue;
                Sample(out, "ups_on_battery", u.name, "",
                       s == jx3::PowerSource::Battery ? "1" : "0");
            }
        }

        Family(out, "ups_last_record_timestamp_seconds",
               "Time of the last record read from the UPS, seconds since the epoch", "gauge");
        for (const UpsMetrics& u : upses)
            if (!u.record.empty())
                Sample(out, "ups_last_record_timestamp_seconds", u.name, "",
                       std::to_string(static_cast<long long>(u.record_time)));
    }

    // Counters do not depend on a record, so a UPS that has never answered still shows its rounds
    // and timeouts here.
    if (!upses.empty()) {
        for (const CounterDef& c : kCounters) {
            Family(out, c.metric, c.help, "counter");
            for (const UpsMetrics& u : upses)
                Sample(out, c.metric, u.name, "", std::to_string(u.counters.*c.value));
        }
    }
    return out;
}

}  // namespace jx3metrics
