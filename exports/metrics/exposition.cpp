#include "exports/metrics/exposition.h"

#include <array>

#include "model/reading_text.h"

namespace jx3metrics {

namespace {

#ifndef JX3_VERSION
#define JX3_VERSION "unversioned"
#endif
constexpr const char* kVersion = JX3_VERSION;

using jx3::kReadings;
using jx3::ReadingRow;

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

// `ups_label` is the UPS's label pair as LabelOf gives it: escaped once per
// page, not once per sample.
void Sample(std::string& out, std::string_view metric, std::string_view ups_label,
            std::string_view phase, std::string_view value) {
    out.append(metric).append("{").append(ups_label);
    if (!phase.empty()) out.append(",phase=\"").append(EscapeLabelValue(phase)).append("\"");
    out.append("} ").append(value).append("\n");
}

std::string LabelOf(const std::string& ups) {
    return "ups=\"" + EscapeLabelValue(ups) + "\"";
}

// For each reading, the first reading of its metric family (the phases of
// one quantity share a family), found at compile time.
constexpr std::array<std::size_t, jx3::kReadingCount> kFamilyOf = [] {
    std::array<std::size_t, jx3::kReadingCount> out{};
    for (std::size_t i = 0; i < jx3::kReadingCount; ++i) {
        out[i] = i;
        for (std::size_t k = 0; k < i; ++k)
            if (jx3::SameText(kReadings[k].metric, kReadings[i].metric)) {
                out[i] = k;
                break;
            }
    }
    return out;
}();

struct CounterDef {
    const char* metric;
    const char* help;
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

bool IsRatio(const ReadingRow& r) {
    return r.quantity == jx3::Quantity::Load || r.quantity == jx3::Quantity::Charge;
}

std::string SampleValue(const ReadingRow& r, const unsigned char* record) {
    // The stored value with its decimal point set (two places further for
    // a percent turned ratio): the decimal the UPS sent, not a double's
    // binary expansion.
    return jx3::DecimalText(jx3::NumberOf(r, record),
                            jx3::PointOf(jx3::FieldOf(r).conv) + (IsRatio(r) ? 2 : 0),
                            jx3::Fraction::Trimmed);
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

std::string Render(const std::vector<UpsMetrics>& upses, std::time_t now,
                   const std::vector<ServerCounters>& servers) {
    std::string out;
    out.reserve(256 + upses.size() * 2048);
    // A stale UPS's readings are not shown: nobody is reading them now.
    auto shown = [&](std::size_t u) { return !upses[u].record.empty() && upses[u].live.fresh; };
    bool any_record = false;
    for (std::size_t u = 0; u < upses.size(); ++u) any_record = any_record || shown(u);

    std::vector<std::string> labels;
    labels.reserve(upses.size());
    for (const UpsMetrics& u : upses) labels.push_back(LabelOf(u.name));
    // Each record decoded once; a reading the UPS did not give has no sample.
    std::vector<std::optional<jx3::Snapshot>> snaps(upses.size());
    for (std::size_t u = 0; u < upses.size(); ++u)
        if (shown(u))
            snaps[u] = jx3::Decode(upses[u].record.data(),
                                   upses[u].annex ? &*upses[u].annex : nullptr, jx3::LowLevels{});

    if (any_record) {
        for (std::size_t i = 0; i < jx3::kReadingCount; ++i) {
            if (kFamilyOf[i] != i) continue;
            const char* metric = kReadings[i].metric;
            Family(out, metric, FamilyHelp(metric), "gauge");
            for (std::size_t u = 0; u < upses.size(); ++u) {
                if (!shown(u)) continue;
                for (std::size_t k = i; k < jx3::kReadingCount; ++k)
                    if (kFamilyOf[k] == i && snaps[u]->readings[k].present)
                        Sample(out, metric, labels[u], kReadings[k].phase,
                               SampleValue(kReadings[k], upses[u].record.data()));
            }
        }

        bool any_source = false;
        for (const auto& snap : snaps)
            any_source = any_source || (snap && snap->source != jx3::PowerSource::Unknown);
        if (any_source) {
            Family(out, "ups_on_battery", "1 while the UPS runs on its battery, 0 on line power",
                   "gauge");
            for (std::size_t u = 0; u < upses.size(); ++u) {
                if (!shown(u)) continue;
                const jx3::PowerSource s = snaps[u]->source;
                if (s == jx3::PowerSource::Unknown) continue;
                Sample(out, "ups_on_battery", labels[u], "",
                       s == jx3::PowerSource::Battery ? "1" : "0");
            }
        }

        bool any_status = false;
        for (std::size_t u = 0; u < upses.size(); ++u)
            any_status = any_status || (shown(u) && !upses[u].live.status.empty());
        if (any_status) {
            Family(out, "ups_status", "1 while the UPS status holds the flag, else 0", "gauge");
            for (std::size_t u = 0; u < upses.size(); ++u) {
                if (!shown(u) || upses[u].live.status.empty()) continue;
                jx3host::UpsState words;
                words.status = upses[u].live.status;
                for (const char* flag : kStatusFlags)
                    out.append("ups_status{")
                        .append(labels[u])
                        .append(",flag=\"")
                        .append(flag)
                        .append("\"} ")
                        .append(words.HasFlag(flag) ? "1" : "0")
                        .append("\n");
            }
        }

        bool any_alarm = false;
        for (std::size_t u = 0; u < upses.size(); ++u)
            any_alarm = any_alarm || (shown(u) && !upses[u].live.alarms.empty());
        if (any_alarm) {
            Family(out, "ups_alarm", "1 while the host's threshold alarm is raised, else 0",
                   "gauge");
            for (std::size_t u = 0; u < upses.size(); ++u) {
                if (!shown(u)) continue;
                for (const jx3host::ThresholdAlarm& a : upses[u].live.alarms)
                    out.append("ups_alarm{")
                        .append(labels[u])
                        .append(",alarm=\"")
                        .append(EscapeLabelValue(a.signal))
                        .append("\"} ")
                        .append(a.raised ? "1" : "0")
                        .append("\n");
            }
        }
    }

    bool any_stamp = false;
    for (const UpsMetrics& u : upses) any_stamp = any_stamp || !u.record.empty();
    if (any_stamp) {
        Family(out, "ups_last_record_timestamp_seconds",
               "Time of the last record read from the UPS, seconds since the epoch", "gauge");
        for (std::size_t u = 0; u < upses.size(); ++u)
            if (!upses[u].record.empty())
                Sample(out, "ups_last_record_timestamp_seconds", labels[u], "",
                       std::to_string(static_cast<long long>(upses[u].record_time)));
        Family(out, "ups_record_age_seconds", "Seconds since the last record was read from the UPS",
               "gauge");
        for (std::size_t u = 0; u < upses.size(); ++u)
            if (!upses[u].record.empty()) {
                const long long age =
                    static_cast<long long>(now) - static_cast<long long>(upses[u].record_time);
                Sample(out, "ups_record_age_seconds", labels[u], "",
                       std::to_string(age < 0 ? 0 : age));
            }
    }

    if (!upses.empty()) {
        Family(out, "ups_up",
               "1 while the UPS's record is current, 0 while it is stale (no record for three "
               "intervals, a failed port, none yet)",
               "gauge");
        for (std::size_t u = 0; u < upses.size(); ++u)
            Sample(out, "ups_up", labels[u], "", shown(u) ? "1" : "0");
        struct LowRow {
            const char* metric;
            const char* help;
            int UpsNow::*level;
            int scale;  // the metric's unit in the setting's
        };
        static constexpr LowRow kLows[] = {
            {"ups_battery_charge_low_ratio",
             "Battery charge at or below which the UPS on battery is low (battery.charge.low)",
             &UpsNow::charge_low, 2},
            {"ups_battery_runtime_low_seconds",
             "Battery runtime at or below which the UPS on battery is low (battery.runtime.low; "
             "0: none)",
             &UpsNow::runtime_low, 0},
        };
        for (const LowRow& row : kLows) {
            bool any_low = false;
            for (const UpsMetrics& u : upses) any_low = any_low || u.live.*row.level >= 0;
            if (!any_low) continue;
            Family(out, row.metric, row.help, "gauge");
            for (std::size_t u = 0; u < upses.size(); ++u)
                if (upses[u].live.*row.level >= 0)
                    Sample(out, row.metric, labels[u], "",
                           jx3::DecimalText(upses[u].live.*row.level, row.scale,
                                            jx3::Fraction::Trimmed));
        }
    }

    if (!upses.empty()) {
        for (const CounterDef& c : kCounters) {
            Family(out, c.metric, c.help, "counter");
            for (std::size_t u = 0; u < upses.size(); ++u)
                Sample(out, c.metric, labels[u], "", std::to_string(upses[u].counters.*c.value));
        }
    }

    if (!servers.empty()) {
        const struct {
            const char* metric;
            const char* help;
            uint64_t ServerCounters::*value;
        } kServer[] = {
            {"jx3host_login_failures_total",
             "Logins refused by a server of the host: unknown user, wrong password or UPS, or too "
             "many waiting from one address",
             &ServerCounters::login_failures},
            {"jx3host_connections_refused_total",
             "Connections a server of the host closed at once, its client limit reached",
             &ServerCounters::refused},
        };
        for (const auto& c : kServer) {
            Family(out, c.metric, c.help, "counter");
            for (const ServerCounters& s : servers)
                out.append(c.metric)
                    .append("{server=\"")
                    .append(EscapeLabelValue(s.server))
                    .append("\"} ")
                    .append(std::to_string(s.*c.value))
                    .append("\n");
        }
    }
    Family(out, "jx3_build_info", "The host's version, as a label; the value is always 1", "gauge");
    out.append("jx3_build_info{version=\"").append(EscapeLabelValue(kVersion)).append("\"} 1\n");
    return out;
}

std::string RenderStore(const StoreMetrics& store) {
    std::string out;
    Family(out, "jx3_store_failures_total",
           "Database writes that failed (a full disk, an I/O error); polling went on", "counter");
    out.append("jx3_store_failures_total ").append(std::to_string(store.failures)).append("\n");
    Family(out, "jx3_store_held_records", "Records waiting in memory to be written to the database",
           "gauge");
    out.append("jx3_store_held_records ").append(std::to_string(store.held)).append("\n");
    Family(out, "jx3_store_dropped_records_total",
           "Records dropped without being written because the queue of those waiting was full",
           "counter");
    out.append("jx3_store_dropped_records_total ")
        .append(std::to_string(store.dropped))
        .append("\n");
    return out;
}

}  // namespace jx3metrics
