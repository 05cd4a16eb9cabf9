#include "exports/metrics/exposition.h"

#include <array>

#include "model/reading_text.h"

namespace jx3metrics {

namespace {

#ifndef JX3_VERSION
// Used when the build defines no version; the text ends up in the jx3_build_info label.
#define JX3_VERSION "unversioned"
#endif
constexpr const char* kVersion = JX3_VERSION;

using jx3model::kReadings;
using jx3model::ReadingRow;

// HELP text is not quoted, so only the backslash and the newline need escaping; a raw newline
// would end the comment line and leave the rest to be parsed as a sample.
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

// Call it once per metric, before that metric's samples. The type goes out as given, without a
// check.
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
    // Without a phase the label is left out altogether, not written empty: {ups="rack"} against
    // {ups="rack",phase="L1"}.
    if (!phase.empty()) out.append(",phase=\"").append(EscapeLabelValue(phase)).append("\"");
    out.append("} ").append(value).append("\n");
}

std::string LabelOf(const std::string& ups) {
    return "ups=\"" + EscapeLabelValue(ups) + "\"";
}

// For each reading, the first reading of its metric family (the phases of
// one quantity share a family), found at compile time.
constexpr std::array<std::size_t, jx3model::kReadingCount> kFamilyOf = [] {
    std::array<std::size_t, jx3model::kReadingCount> out{};
    for (std::size_t i = 0; i < jx3model::kReadingCount; ++i) {
        out[i] = i;
        for (std::size_t k = 0; k < i; ++k)
            if (jx3model::SameText(kReadings[k].metric, kReadings[i].metric)) {
                out[i] = k;
                break;
            }
    }
    return out;
}();

struct CounterDef {
    const char* metric;
    const char* help;
    // A pointer to member, so that one loop in Render can read any of the counters; a new counter
    // needs only a new row in the table.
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
    return r.quantity == jx3model::Quantity::Load || r.quantity == jx3model::Quantity::Charge;
}

std::string SampleValue(const ReadingRow& r, const unsigned char* record) {
    // The stored value with its decimal point set (two places further for
    // a percent turned ratio): the decimal the UPS sent, not a double's
    // binary expansion.
    return jx3model::DecimalText(
        jx3model::NumberOf(r, record),
        jx3model::PointOf(jx3model::FieldOf(r).conv) + (IsRatio(r) ? 2 : 0),
        jx3model::Fraction::Trimmed);
}

// Label values stand in double quotes, so a quote has to be escaped here as well, unlike in HELP
// text. The input is read once, character by character, so the backslashes added are not escaped
// again.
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

// Gives an empty text for a metric no reading has, and the description unchanged where only one
// reading has it.
std::string FamilyHelp(std::string_view metric) {
    std::vector<std::string_view> descs;
    for (const ReadingRow& r : kReadings)
        if (metric == r.metric) descs.emplace_back(r.description);
    if (descs.empty()) return "";
    if (descs.size() == 1) return std::string(descs.front());
    // "Input voltage, phase L1 to neutral", "..., phase L2 to neutral":
    // what they share up to the last ", " is the quantity.
    std::size_t common = descs.front().size();
    // Narrows the shared length with each description; the first is compared with itself and
    // changes nothing. For the two texts above it ends at "Input voltage, phase L".
    for (const std::string_view d : descs) {
        std::size_t n = 0;
        while (n < common && n < d.size() && d[n] == descs.front()[n]) ++n;
        common = n;
    }
    std::string_view head = descs.front().substr(0, common);
    // Cutting at the last comma removes the half-finished "phase L", which leaves "Input voltage,
    // by phase" as the result. With no comma in the shared part, that part is kept whole.
    const std::size_t comma = head.rfind(", ");
    if (comma != std::string_view::npos) head = head.substr(0, comma);
    return std::string(head) + ", by phase";
}

namespace {

// What each reading's samples begin with ("ups_input_voltage_volts{") and
// put after the UPS's label (",phase=\"L1-N\"} " or "} "), made once: the
// page has a sample per reading and UPS.
struct SampleParts {
    std::string head;
    std::string tail;
};
const std::array<SampleParts, jx3model::kReadingCount>& ReadingParts() {
    static const std::array<SampleParts, jx3model::kReadingCount> parts = [] {
        std::array<SampleParts, jx3model::kReadingCount> out;
        for (std::size_t i = 0; i < jx3model::kReadingCount; ++i) {
            out[i].head = std::string(kReadings[i].metric) + "{";
            const std::string_view phase = kReadings[i].phase;
            out[i].tail = phase.empty() ? "} " : ",phase=\"" + EscapeLabelValue(phase) + "\"} ";
        }
        return out;
    }();
    return parts;
}

// Each family's HELP and TYPE lines, by the family's first reading.
const std::array<std::string, jx3model::kReadingCount>& ReadingHeads() {
    static const std::array<std::string, jx3model::kReadingCount> heads = [] {
        std::array<std::string, jx3model::kReadingCount> out;
        for (std::size_t i = 0; i < jx3model::kReadingCount; ++i)
            if (kFamilyOf[i] == i)
                Family(out[i], kReadings[i].metric, FamilyHelp(kReadings[i].metric), "gauge");
        return out;
    }();
    return heads;
}

// Whether `word` is one of the space-separated words of `words`.
bool HasWord(std::string_view words, std::string_view word) {
    std::size_t at = 0;
    while (at <= words.size()) {
        std::size_t end = words.find(' ', at);
        if (end == std::string_view::npos) end = words.size();
        if (words.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

// What each family's piece of the page sees.
struct Page {
    const std::vector<UpsMetrics>& upses;
    std::time_t now;
    const std::vector<ServerCounters>& servers;
    std::vector<std::string> labels;  // each UPS's label pair
    // A stale UPS's readings are not shown: nobody is reading them now.
    std::vector<bool> shown;
    bool any_shown = false;
    ReadingCache* cache = nullptr;
};

// The gauges of the readings table, one family per metric; a reading the
// UPS did not give has no sample.
void ReadingFamilies(std::string& out, const Page& p) {
    if (!p.any_shown) return;
    ReadingCache own;
    ReadingCache& cache = p.cache != nullptr ? *p.cache : own;
    cache.Reserve(p.upses.size());  // the pointers below stay valid
    std::vector<const ReadingCache::Ups*> of(p.upses.size(), nullptr);
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        if (p.shown[u]) of[u] = &cache.Of(u, p.upses[u], p.labels[u]);
    const auto& heads = ReadingHeads();
    for (std::size_t i = 0; i < jx3model::kReadingCount; ++i) {
        if (kFamilyOf[i] != i) continue;
        out.append(heads[i]);
        for (const ReadingCache::Ups* c : of)
            if (c != nullptr) out.append(c->text, c->begin[i], c->end[i] - c->begin[i]);
    }
}

void OnBattery(std::string& out, const Page& p) {
    bool any = false;
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        any = any || (p.shown[u] && p.upses[u].snapshot->source != jx3model::PowerSource::Unknown);
    if (!any) return;
    Family(out, "ups_on_battery", "1 while the UPS runs on its battery, 0 on line power", "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u) {
        if (!p.shown[u]) continue;
        const jx3model::PowerSource s = p.upses[u].snapshot->source;
        if (s == jx3model::PowerSource::Unknown) continue;
        Sample(out, "ups_on_battery", p.labels[u], "",
               s == jx3model::PowerSource::Battery ? "1" : "0");
    }
}

void Status(std::string& out, const Page& p) {
    bool any = false;
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        any = any || (p.shown[u] && !p.upses[u].live.status.empty());
    if (!any) return;
    Family(out, "ups_status", "1 while the UPS status holds the flag, else 0", "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u) {
        if (!p.shown[u] || p.upses[u].live.status.empty()) continue;
        const std::string_view words = p.upses[u].live.status;
        for (const char* flag : kStatusFlags)
            out.append("ups_status{")
                .append(p.labels[u])
                .append(",flag=\"")
                .append(flag)
                .append("\"} ")
                .append(HasWord(words, flag) ? "1" : "0")
                .append("\n");
    }
}

void Alarms(std::string& out, const Page& p) {
    bool any = false;
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        any = any || (p.shown[u] && !p.upses[u].live.alarms.empty());
    if (!any) return;
    Family(out, "ups_alarm", "1 while the host's threshold alarm is raised, else 0", "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u) {
        if (!p.shown[u]) continue;
        for (const jx3engine::ThresholdAlarm& a : p.upses[u].live.alarms)
            out.append("ups_alarm{")
                .append(p.labels[u])
                .append(",alarm=\"")
                .append(EscapeLabelValue(a.signal))
                .append("\"} ")
                .append(a.raised ? "1" : "0")
                .append("\n");
    }
}

// The last record's time and age: kept while the UPS is stale.
void RecordTimes(std::string& out, const Page& p) {
    bool any = false;
    for (const UpsMetrics& u : p.upses) any = any || !u.record.empty();
    if (!any) return;
    Family(out, "ups_last_record_timestamp_seconds",
           "Time of the last record read from the UPS, seconds since the epoch", "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        if (!p.upses[u].record.empty())
            Sample(out, "ups_last_record_timestamp_seconds", p.labels[u], "",
                   std::to_string(static_cast<long long>(p.upses[u].record_time)));
    Family(out, "ups_record_age_seconds", "Seconds since the last record was read from the UPS",
           "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        if (!p.upses[u].record.empty()) {
            const long long age =
                static_cast<long long>(p.now) - static_cast<long long>(p.upses[u].record_time);
            Sample(out, "ups_record_age_seconds", p.labels[u], "",
                   std::to_string(age < 0 ? 0 : age));
        }
}

void Up(std::string& out, const Page& p) {
    if (p.upses.empty()) return;
    Family(out, "ups_up",
           "1 while the UPS's record is current, 0 while it is stale (no record for three "
           "intervals, a failed port, none yet)",
           "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u)
        Sample(out, "ups_up", p.labels[u], "", p.shown[u] ? "1" : "0");
}

// What the port's configuration says the UPS is, as labels: a UPS of
// which it says nothing has no sample.
void Info(std::string& out, const Page& p) {
    bool any = false;
    for (const UpsMetrics& u : p.upses) any = any || !(u.ident == jx3engine::UpsIdent{});
    if (!any) return;
    Family(out, "ups_info",
           "The UPS's maker, model and serial number as configured, as labels; the value is "
           "always 1",
           "gauge");
    for (std::size_t u = 0; u < p.upses.size(); ++u) {
        const jx3engine::UpsIdent& id = p.upses[u].ident;
        if (id == jx3engine::UpsIdent{}) continue;
        out.append("ups_info{").append(p.labels[u]);
        out.append(",mfr=\"").append(EscapeLabelValue(id.mfr));
        out.append("\",model=\"").append(EscapeLabelValue(id.model));
        out.append("\",serial=\"").append(EscapeLabelValue(id.serial)).append("\"} 1\n");
    }
}

void LowLevelFamilies(std::string& out, const Page& p) {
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
    if (p.upses.empty()) return;
    for (const LowRow& row : kLows) {
        bool any = false;
        for (const UpsMetrics& u : p.upses) any = any || u.live.*row.level >= 0;
        if (!any) continue;
        Family(out, row.metric, row.help, "gauge");
        for (std::size_t u = 0; u < p.upses.size(); ++u)
            if (p.upses[u].live.*row.level >= 0)
                Sample(out, row.metric, p.labels[u], "",
                       jx3model::DecimalText(p.upses[u].live.*row.level, row.scale,
                                             jx3model::Fraction::Trimmed));
    }
}

void UpsCounterFamilies(std::string& out, const Page& p) {
    if (p.upses.empty()) return;
    for (const CounterDef& c : kCounters) {
        Family(out, c.metric, c.help, "counter");
        for (std::size_t u = 0; u < p.upses.size(); ++u)
            Sample(out, c.metric, p.labels[u], "", std::to_string(p.upses[u].counters.*c.value));
    }
}

void ServerCounterFamilies(std::string& out, const Page& p) {
    static constexpr struct {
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
    if (p.servers.empty()) return;
    for (const auto& c : kServer) {
        Family(out, c.metric, c.help, "counter");
        for (const ServerCounters& s : p.servers)
            out.append(c.metric)
                .append("{server=\"")
                .append(EscapeLabelValue(s.server))
                .append("\"} ")
                .append(std::to_string(s.*c.value))
                .append("\n");
    }
}

void BuildInfo(std::string& out, const Page&) {
    Family(out, "jx3_build_info", "The host's version, as a label; the value is always 1", "gauge");
    out.append("jx3_build_info{version=\"").append(EscapeLabelValue(kVersion)).append("\"} 1\n");
}

// The page's families in their order; each leaves itself out when it has
// no sample.
using Piece = void (*)(std::string& out, const Page& p);
constexpr Piece kPieces[] = {
    ReadingFamilies,
    OnBattery,
    Status,
    Alarms,
    RecordTimes,
    Up,
    Info,
    LowLevelFamilies,
    UpsCounterFamilies,
    ServerCounterFamilies,
    BuildInfo,
};

}  // namespace

const ReadingCache::Ups& ReadingCache::Of(std::size_t index, const UpsMetrics& ups,
                                          std::string_view label) {
    Reserve(index + 1);
    Ups& c = upses_[index];
    std::array<bool, jx3model::kReadingCount> present{};
    for (std::size_t k = 0; k < jx3model::kReadingCount; ++k)
        present[k] = ups.snapshot->readings[k].present;
    if (!c.text.empty() && c.name == ups.name && c.record == ups.record && c.present == present)
        return c;
    c.name = ups.name;
    c.record = ups.record;
    c.present = present;
    c.text.clear();
    const auto& parts = ReadingParts();
    for (std::size_t i = 0; i < jx3model::kReadingCount; ++i) {
        if (kFamilyOf[i] != i) continue;
        c.begin[i] = static_cast<uint32_t>(c.text.size());
        for (std::size_t k = i; k < jx3model::kReadingCount; ++k) {
            if (kFamilyOf[k] != i || !present[k]) continue;
            const ReadingRow& r = kReadings[k];
            c.text.append(parts[k].head).append(label).append(parts[k].tail);
            jx3model::AppendDecimal(
                c.text, jx3model::NumberOf(r, ups.record.data()),
                jx3model::PointOf(jx3model::FieldOf(r).conv) + (IsRatio(r) ? 2 : 0),
                jx3model::Fraction::Trimmed);
            c.text.push_back('\n');
        }
        c.end[i] = static_cast<uint32_t>(c.text.size());
    }
    return c;
}

std::string Render(const std::vector<UpsMetrics>& upses, std::time_t now,
                   const std::vector<ServerCounters>& servers, ReadingCache* cache) {
    Page p{upses, now, servers, {}, {}, false, cache};
    p.labels.reserve(upses.size());
    for (const UpsMetrics& u : upses) {
        p.labels.push_back(LabelOf(u.name));
        p.shown.push_back(!u.record.empty() && u.snapshot && u.live.fresh);
        p.any_shown = p.any_shown || p.shown.back();
    }
    std::string out;
    out.reserve(256 + upses.size() * 2048);
    for (const Piece piece : kPieces) piece(out, p);
    return out;
}

std::string RenderBroker(const BrokerMetrics& broker) {
    static constexpr struct {
        const char* metric;
        const char* help;
        const char* type;
        uint64_t BrokerMetrics::*value;
    } kBroker[] = {
        {"jx3_mqtt_stalled_connections",
         "MQTT connections whose broker has acknowledged nothing for three keepalives while "
         "messages wait (their UPSes shown unavailable)",
         "gauge", &BrokerMetrics::stalled},
        {"jx3_mqtt_stalls_total", "Times an MQTT connection's broker stopped acknowledging",
         "counter", &BrokerMetrics::stalls},
        {"jx3_mqtt_unacknowledged_messages",
         "MQTT messages sent and not acknowledged by the broker yet", "gauge",
         &BrokerMetrics::unacknowledged},
    };
    std::string out;
    for (const auto& b : kBroker) {
        Family(out, b.metric, b.help, b.type);
        out.append(b.metric).append(" ").append(std::to_string(broker.*b.value)).append("\n");
    }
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
    Family(out, "jx3_store_checking",
           "1 while the integrity check of the database file runs (writes wait meanwhile)",
           "gauge");
    out.append("jx3_store_checking ").append(store.checking ? "1" : "0").append("\n");
    Family(out, "jx3_store_damaged",
           "1 when the integrity check found the database file damaged: nothing is written to it",
           "gauge");
    out.append("jx3_store_damaged ").append(store.damaged ? "1" : "0").append("\n");
    Family(out, "jx3_store_reopened_total",
           "Times the database file was found deleted or replaced and opened afresh", "counter");
    out.append("jx3_store_reopened_total ").append(std::to_string(store.reopened)).append("\n");
    return out;
}

}  // namespace jx3metrics
