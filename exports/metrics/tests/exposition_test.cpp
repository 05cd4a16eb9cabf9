// The exposition text of known records: values in base units, labels, the
// families and their order, escaping, and what is left out without data.
#include "exports/metrics/exposition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <sstream>

#include "driver/jx3_50m_data.h"

namespace jx3metrics {
namespace {

using jx3model::FieldOf;
using jx3model::ReadingByName;

void SetRaw(std::vector<unsigned char>& rec, const char* reading, uint16_t raw) {
    const jx3model::ReadingRow* r = ReadingByName(reading);
    ASSERT_NE(r, nullptr) << reading;
    rec[FieldOf(*r).offset] = static_cast<unsigned char>(raw & 0xFF);
    rec[FieldOf(*r).offset + 1] = static_cast<unsigned char>(raw >> 8);
}

void SetStatus(std::vector<unsigned char>& rec, char c) {
    rec[jx3driver::kFields[jx3driver::FieldIndex(jx3model::kStatusMember)].offset] =
        static_cast<unsigned char>(c);
}

// A record of the built-in UPS's readings, stored as the driver stores them.
std::vector<unsigned char> KnownRecord() {
    // Zero-filled at the size of the driver's struct, so a field that is not set below reads as 0.
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    // Voltages, frequencies, the temperature and ups.load are stored in tenths: 2213 is 221.3 V
    // and 315 is 31.5 degrees. The phase loads, the charge and the runtime are stored as whole
    // numbers.
    SetRaw(rec, "input.voltage", 2213);
    SetRaw(rec, "input.voltage.fault", 2140);
    SetRaw(rec, "input.L1-N.voltage", 2213);
    SetRaw(rec, "input.L2-N.voltage", 2220);
    SetRaw(rec, "input.L3-N.voltage", 2206);
    SetRaw(rec, "input.frequency", 500);
    SetRaw(rec, "output.voltage", 2200);
    SetRaw(rec, "output.L1-N.voltage", 2200);
    SetRaw(rec, "output.L2-N.voltage", 2201);
    SetRaw(rec, "output.L3-N.voltage", 2199);
    SetRaw(rec, "output.frequency", 499);
    SetRaw(rec, "output.L1.power.percent", 23);
    SetRaw(rec, "output.L2.power.percent", 7);
    SetRaw(rec, "output.L3.power.percent", 100);
    SetRaw(rec, "ups.load", 230);  // "023" read as an integer times ten
    SetRaw(rec, "battery.voltage", 2179);
    SetRaw(rec, "battery.voltage.negative", 2176);
    SetRaw(rec, "battery.charge", 100);
    SetRaw(rec, "battery.runtime", 45);
    SetRaw(rec, "ups.temperature", 315);
    SetStatus(rec, '0');
    return rec;
}

// The record decoded as the host hands it to its exports.
std::optional<jx3model::Snapshot> HostDecoding(const std::vector<unsigned char>& rec,
                                               const jx3model::Annex* annex = nullptr) {
    return jx3model::Decode(rec.data(), annex, jx3model::LowLevels{});
}

// getline drops the line feeds and gives no empty line after the last one: "a\nb\n" yields two
// lines, so back() is the last line with text.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Matches whole lines only. Returns lines.size() when there is none, so callers check the result
// against the size before they index with it.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i] == line) return i;
    return lines.size();
}

TEST(Exposition, KnownRecordInBaseUnitsWithUpsAndPhaseLabels) {
    UpsMetrics m{"jx3-1", {}, KnownRecord(), 1797591576, HostDecoding(KnownRecord()), {}, {}};
    m.counters = {7, 5, 1, 1, 0, 2};
    const std::string text = Render({m}, 1797591580);
    const auto lines = Lines(text);
    ASSERT_EQ(text.back(), '\n');

    // Every sample the page must hold, in this order.
    const std::vector<std::string> samples = {
        R"(ups_input_voltage_volts{ups="jx3-1"} 221.3)",
        R"(ups_input_fault_voltage_volts{ups="jx3-1"} 214)",
        R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L1-N"} 221.3)",
        R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L2-N"} 222)",
        R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L3-N"} 220.6)",
        R"(ups_input_frequency_hertz{ups="jx3-1"} 50)",
        R"(ups_output_voltage_volts{ups="jx3-1"} 220)",
        R"(ups_output_phase_voltage_volts{ups="jx3-1",phase="L1-N"} 220)",
        R"(ups_output_phase_voltage_volts{ups="jx3-1",phase="L2-N"} 220.1)",
        R"(ups_output_phase_voltage_volts{ups="jx3-1",phase="L3-N"} 219.9)",
        R"(ups_output_frequency_hertz{ups="jx3-1"} 49.9)",
        R"(ups_output_phase_load_ratio{ups="jx3-1",phase="L1"} 0.23)",
        R"(ups_output_phase_load_ratio{ups="jx3-1",phase="L2"} 0.07)",
        R"(ups_output_phase_load_ratio{ups="jx3-1",phase="L3"} 1)",
        R"(ups_load_ratio{ups="jx3-1"} 0.23)",
        R"(ups_battery_voltage_volts{ups="jx3-1"} 217.9)",
        R"(ups_battery_negative_voltage_volts{ups="jx3-1"} 217.6)",
        R"(ups_battery_charge_ratio{ups="jx3-1"} 1)",
        R"(ups_battery_runtime_seconds{ups="jx3-1"} 45)",
        R"(ups_temperature_celsius{ups="jx3-1"} 31.5)",
        R"(ups_on_battery{ups="jx3-1"} 0)",
        R"(ups_last_record_timestamp_seconds{ups="jx3-1"} 1797591576)",
        R"(ups_record_age_seconds{ups="jx3-1"} 4)",
        R"(ups_up{ups="jx3-1"} 1)",
        R"(ups_rounds_started_total{ups="jx3-1"} 7)",
        R"(ups_rounds_published_total{ups="jx3-1"} 5)",
        R"(ups_rounds_refused_total{ups="jx3-1"} 1)",
        R"(ups_rounds_timed_out_total{ups="jx3-1"} 1)",
        R"(ups_rounds_abandoned_total{ups="jx3-1"} 0)",
        R"(ups_port_reopens_total{ups="jx3-1"} 2)",
    };
    std::size_t last = 0;
    for (const std::string& s : samples) {
        const std::size_t at = IndexOf(lines, s);
        ASSERT_LT(at, lines.size()) << "missing: " << s << "\n" << text;
        EXPECT_GT(at, last) << "out of order: " << s;
        last = at;
    }
    std::size_t sample_lines = 0;
    for (const std::string& l : lines)
        if (l.rfind("#", 0) != 0) ++sample_lines;
    // And the build's version, last.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("jx3_build_info{version=\"", 0), 0u) << lines.back();
    EXPECT_EQ(lines.back().substr(lines.back().size() - 3), "} 1");
    EXPECT_EQ(sample_lines, samples.size() + 1) << text;

    // One HELP and one TYPE per family, right before its samples.
    for (const char* family :
         {"ups_input_phase_voltage_volts", "ups_output_phase_load_ratio", "ups_on_battery"}) {
        const std::string type = std::string("# TYPE ") + family + " gauge";
        const std::size_t at = IndexOf(lines, type);
        ASSERT_LT(at, lines.size()) << type;
        EXPECT_EQ(lines[at - 1].rfind(std::string("# HELP ") + family + " ", 0), 0u);
        EXPECT_EQ(lines[at + 1].rfind(std::string(family) + "{", 0), 0u);
    }
    EXPECT_LT(IndexOf(lines, "# HELP ups_input_phase_voltage_volts Input voltage, by phase"),
              lines.size());
    EXPECT_LT(IndexOf(lines, "# HELP ups_output_phase_load_ratio Output load, by phase"),
              lines.size());
    EXPECT_LT(IndexOf(lines, "# HELP ups_input_voltage_volts Input voltage"), lines.size());
    EXPECT_LT(IndexOf(lines, "# TYPE ups_port_reopens_total counter"), lines.size());
    std::set<std::string> types;
    for (const std::string& l : lines)
        if (l.rfind("# TYPE ", 0) == 0) {
            EXPECT_TRUE(types.insert(l).second) << "twice: " << l;
        }
}

TEST(Exposition, PowerSourceAndMissingData) {
    struct Case {
        char status;
        const char* on_battery;  // nullptr: no sample
    };
    for (const Case& c :
         {Case{'0', "0"}, Case{'1', "1"}, Case{'\0', nullptr}, Case{'x', nullptr}}) {
        std::vector<unsigned char> rec = KnownRecord();
        SetStatus(rec, c.status);
        const std::string text =
            Render({UpsMetrics{"a", {}, rec, 1, HostDecoding(rec), {}, {}}}, 0);
        if (c.on_battery == nullptr) {
            EXPECT_EQ(text.find("ups_on_battery"), std::string::npos) << "status " << int(c.status);
        } else {
            EXPECT_NE(text.find(std::string("\nups_on_battery{ups=\"a\"} ") + c.on_battery + "\n"),
                      std::string::npos)
                << text;
        }
    }

    // Before any record: counters only, no empty gauge families.
    const std::string none =
        Render({UpsMetrics{"a", {3, 0, 0, 3, 0, 0}, {}, 0, std::nullopt, {}, {}}}, 0);
    EXPECT_EQ(none.find("_volts"), std::string::npos) << none;
    EXPECT_EQ(none.find("ups_last_record_timestamp_seconds"), std::string::npos);
    EXPECT_NE(none.find("\nups_rounds_timed_out_total{ups=\"a\"} 3\n"), std::string::npos) << none;
    EXPECT_EQ(Render({}, 0).find("ups_"), std::string::npos);

    // Two UPSes, one without a record: only the other has readings.
    const std::string two =
        Render({UpsMetrics{"a", {}, {}, 0, std::nullopt, {}, {}},
                UpsMetrics{"b", {}, KnownRecord(), 5, HostDecoding(KnownRecord()), {}, {}}},
               0);
    EXPECT_EQ(two.find("ups_input_voltage_volts{ups=\"a\"}"), std::string::npos);
    EXPECT_NE(two.find("ups_input_voltage_volts{ups=\"b\"} 221.3\n"), std::string::npos);
    EXPECT_NE(two.find("ups_rounds_started_total{ups=\"a\"} 0\n"), std::string::npos);
}

// The page shows the host's decoding of the record, not one of its own:
// a reading the UPS did not give has bytes in the record all the same, and
// only the host's annex says it is absent.
TEST(Exposition, ReadingsAreThoseTheHostDecoded) {
    const std::vector<unsigned char> rec = KnownRecord();
    jx3model::Annex annex;
    for (const char* reading : {"input.voltage", "output.L2-N.voltage"}) {
        const jx3model::ReadingRow* r = ReadingByName(reading);
        ASSERT_NE(r, nullptr) << reading;
        annex.absent |= uint64_t{1} << (&FieldOf(*r) - jx3driver::kFields);
    }
    const std::string text =
        Render({UpsMetrics{"a", {}, rec, 1, HostDecoding(rec, &annex), {}, {}}}, 0);
    EXPECT_EQ(text.find("ups_input_voltage_volts{"), std::string::npos) << text;
    EXPECT_EQ(text.find(R"(ups_output_phase_voltage_volts{ups="a",phase="L2-N"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"(ups_output_phase_voltage_volts{ups="a",phase="L1-N"} 220)"),
              std::string::npos)
        << text;
    // Without the host's decoding the record's readings are not shown.
    const std::string bare = Render({UpsMetrics{"a", {}, rec, 1, std::nullopt, {}, {}}}, 0);
    EXPECT_EQ(bare.find("_volts{"), std::string::npos) << bare;
    EXPECT_NE(bare.find("ups_up{ups=\"a\"} 0\n"), std::string::npos) << bare;
}

TEST(Exposition, ServersCountWhatTheirClientsDid) {
    const std::string text = Render({UpsMetrics{"a", {}, {}, 0, std::nullopt, {}, {}}}, 0,
                                    {ServerCounters{"nut", 61, 500}});
    EXPECT_NE(text.find("# TYPE jx3host_login_failures_total counter\n"
                        "jx3host_login_failures_total{server=\"nut\"} 61\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\njx3host_connections_refused_total{server=\"nut\"} 500\n"),
              std::string::npos)
        << text;
    // Without a server to count for, no such family.
    EXPECT_EQ(Render({UpsMetrics{"a", {}, {}, 0, std::nullopt, {}, {}}}, 0).find("jx3host_"),
              std::string::npos);
}

// What the port's configuration says the UPS is, as labels; a UPS it says
// nothing of has no sample, and none at all gives no family.
TEST(Exposition, InfoOfTheConfiguredUpsesOnly) {
    const std::string text =
        Render({UpsMetrics{"a", {}, {}, 0, std::nullopt, {}, {"Acme \"P\"", "JX3-50M/40", ""}},
                UpsMetrics{"b", {}, {}, 0, std::nullopt, {}, {}}},
               0);
    EXPECT_NE(
        text.find(
            "\nups_info{ups=\"a\",mfr=\"Acme \\\"P\\\"\",model=\"JX3-50M/40\",serial=\"\"} 1\n"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("ups_info{ups=\"b\""), std::string::npos) << text;
    EXPECT_EQ(Render({UpsMetrics{"b", {}, {}, 0, std::nullopt, {}, {}}}, 0).find("ups_info"),
              std::string::npos);
}

TEST(Exposition, LabelValuesAreEscaped) {
    EXPECT_EQ(EscapeLabelValue(R"(plain-name_1)"), "plain-name_1");
    EXPECT_EQ(EscapeLabelValue("a\"b\\c\nd"), R"(a\"b\\c\nd)");
    EXPECT_EQ(EscapeLabelValue("°C\t"), "°C\t");  // UTF-8 and tabs pass as they are
    const std::string text = Render(
        {UpsMetrics{
            "hall \"B\"\\rack\n2", {}, KnownRecord(), 1, HostDecoding(KnownRecord()), {}, {}}},
        0);
    EXPECT_NE(text.find(R"(ups_input_voltage_volts{ups="hall \"B\"\\rack\n2"} 221.3)"),
              std::string::npos)
        << text;
    EXPECT_NE(
        text.find(R"(ups_output_phase_load_ratio{ups="hall \"B\"\\rack\n2",phase="L2"} 0.07)"),
        std::string::npos);
    for (const std::string& l : Lines(text)) EXPECT_FALSE(l.empty()) << "a raw line feed";
}

TEST(Exposition, SamplesAreTheStoredDecimals) {
    struct Case {
        const char* reading;
        uint16_t raw;
        const char* text;
    };
    // Sign and scale differ by reading. 65535 is -1 for a signed voltage, so -0.1, but stays
    // 6553.5 for the unsigned frequency; 65486 is 65486 - 65536 = -50, so -5 degrees. ups.load
    // holds tenths of a percent, so 230 is 23 % and 0.23, while a phase load holds whole percents,
    // so 45 is 0.45. A load above 100 % is not cut off: 1234 gives 1.234.
    const Case cases[] = {
        {"input.voltage", 2213, "221.3"},
        {"input.voltage", 2200, "220"},
        {"input.voltage", 0, "0"},
        {"input.voltage", 65535, "-0.1"},
        {"ups.temperature", 65486, "-5"},
        {"input.frequency", 65535, "6553.5"},
        {"input.frequency", 501, "50.1"},
        {"ups.load", 230, "0.23"},
        {"ups.load", 1000, "1"},
        {"ups.load", 5, "0.005"},
        {"ups.load", 1234, "1.234"},
        {"output.L1.power.percent", 1, "0.01"},
        {"output.L3.power.percent", 45, "0.45"},
        {"battery.charge", 99, "0.99"},
        {"battery.charge", 100, "1"},
        {"battery.runtime", 2700, "2700"},
        {"ups.temperature", 1, "0.1"},
        {"battery.voltage.negative", 2176, "217.6"},
    };
    for (const Case& c : cases) {
        // A new record for each case, so that no value of an earlier one is left in it.
        std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
        SetRaw(rec, c.reading, c.raw);
        EXPECT_EQ(SampleValue(*ReadingByName(c.reading), rec.data()), c.text)
            << c.reading << " raw " << c.raw;
    }
}

// The table the exports read: every metric name is valid, in the base unit
// its quantity implies (the scale the page applies comes from the same
// quantity), and rows sharing a name are the phases of one quantity.
TEST(Exposition, ReadingsTableFollowsPrometheusNaming) {
    const std::regex name("[a-z_][a-z0-9_]*");
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        const std::string metric = r.metric;
        EXPECT_TRUE(std::regex_match(metric, name)) << metric;
        EXPECT_EQ(metric.rfind("ups_", 0), 0u) << metric;
        const char* suffix = "";
        switch (r.quantity) {
            case jx3model::Quantity::Voltage:
                suffix = "_volts";
                break;
            case jx3model::Quantity::Frequency:
                suffix = "_hertz";
                break;
            case jx3model::Quantity::Load:
            case jx3model::Quantity::Charge:
                suffix = "_ratio";
                break;
            case jx3model::Quantity::Temperature:
                suffix = "_celsius";
                break;
            case jx3model::Quantity::Runtime:
                suffix = "_seconds";
                break;
        }
        EXPECT_TRUE(
            metric.size() > std::strlen(suffix) &&
            metric.compare(metric.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
            << metric << " measures " << r.unit;
        EXPECT_EQ(IsRatio(r), std::string(r.unit) == "%") << metric;
        EXPECT_EQ(metric.find("_total"), std::string::npos) << metric;

        std::set<std::string> phases;
        int sharing = 0;
        for (const jx3model::ReadingRow& o : jx3model::kReadings) {
            if (metric != o.metric) continue;
            ++sharing;
            EXPECT_EQ(o.quantity, r.quantity) << metric;
            EXPECT_TRUE(phases.insert(o.phase).second) << metric << " phase " << o.phase;
        }
        if (sharing > 1) {
            EXPECT_EQ(phases.count(""), 0u) << metric << ": a shared name needs phase labels";
            EXPECT_EQ(FamilyHelp(metric).find(r.phase), std::string::npos) << FamilyHelp(metric);
        } else {
            EXPECT_EQ(FamilyHelp(metric), r.description);
        }
    }
}

// A cache kept from page to page gives the page a fresh render gives, as
// records change, a reading goes missing, UPSes are renamed, go stale or
// are added, whichever UPSes changed since the page before.
TEST(Exposition, KeptReadingsGiveThePageAFreshRenderGives) {
    const std::vector<unsigned char> base = KnownRecord();
    std::vector<UpsMetrics> upses;
    for (int k = 0; k < 3; ++k)
        upses.push_back(
            {"jx3-" + std::to_string(k + 1), {}, base, 1797591576, HostDecoding(base), {}, {}});
    auto record_of = [](UpsMetrics& m, uint16_t voltage) {
        SetRaw(m.record, "input.voltage", voltage);
        m.snapshot = HostDecoding(m.record);
    };
    struct Step {
        const char* what;
        std::function<void(std::vector<UpsMetrics>&)> change;
    };
    const std::vector<Step> steps = {
        {"nothing changed", [](std::vector<UpsMetrics>&) {}},
        {"one record changed", [&](std::vector<UpsMetrics>& u) { record_of(u[1], 2301); }},
        {"every record changed",
         [&](std::vector<UpsMetrics>& u) {
             for (UpsMetrics& m : u) record_of(m, 1999);
         }},
        {"a reading not given",
         [](std::vector<UpsMetrics>& u) {
             u[0].snapshot
                 ->readings[jx3model::ReadingByName("input.L2-N.voltage") - jx3model::kReadings]
                 .present = false;
         }},
        {"a UPS renamed", [](std::vector<UpsMetrics>& u) { u[2].name = "other \"one\""; }},
        {"a UPS stale", [](std::vector<UpsMetrics>& u) { u[1].live.fresh = false; }},
        {"a UPS added in front",
         [&](std::vector<UpsMetrics>& u) {
             u.insert(u.begin(),
                      UpsMetrics{"jx3-0", {}, base, 1797591500, HostDecoding(base), {}, {}});
             record_of(u[0], 2100);
         }},
        {"a UPS back and more added",
         [&](std::vector<UpsMetrics>& u) {
             u[2].live.fresh = true;
             for (int k = 0; k < 40; ++k)
                 u.push_back({"more-" + std::to_string(k),
                              {},
                              base,
                              1797591576,
                              HostDecoding(base),
                              {},
                              {}});
         }},
    };
    ReadingCache cache;
    for (const Step& step : steps) {
        step.change(upses);
        const std::string fresh = Render(upses, 1797591580);
        EXPECT_EQ(Render(upses, 1797591580, {}, &cache), fresh) << step.what;
        // Asked again with nothing changed: the kept lines alone.
        EXPECT_EQ(Render(upses, 1797591580, {}, &cache), fresh) << step.what << ", again";
    }
    EXPECT_NE(
        Render(upses, 1797591580, {}, &cache).find("ups_input_voltage_volts{ups=\"jx3-0\"} 210\n"),
        std::string::npos);
}

}  // namespace
}  // namespace jx3metrics
