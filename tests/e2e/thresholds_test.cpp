// Thresholds and reports from the host's settings keys: alarms raised and
// cleared on the edges only (kept across restarts), reports due when a
// reading moved by more than its change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "driver/jx3_50m_fields.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;

const char kSettings[] = R"({
  "appSetting": {"b_mode": 3},
  "thresholdSetting": {
    "vin_high": {"NMAlarmID": "A1", "ID": "7", "SignalNumber": "1",
                 "Field": "q1_field0_x10", "Threshold": 230, "Level": 2,
                 "Direction": "above", "ReportChange": 0.5},
    "vin_low":  {"Field": "q1_field0_x10", "Threshold": 200, "Direction": "below"},
    "freq":     {"Field": "q1_field4_x10", "ReportChange": 0.05},
    "plugin_only": {"NMAlarmID": "A9", "ID": "9", "SignalNumber": "9"}
  }
})";

struct HostRun {
    std::vector<std::string> lines;
    std::string err;
};

HostRun PollScenario(const TempDir& dir, const std::string& input_voltage, int rounds) {
    const std::string scenario = dir / ("scenario-" + input_voltage + ".json");
    WriteFile(scenario, FixedScenario(input_voltage));
    Sim sim = StartSim({"--scenario", scenario});
    // The plug-in's lines show what it was handed (its alarm ids).
    Process host(HostArgs({"--port", sim.port, "--rounds", std::to_string(rounds), "--interval",
                           "0.2", "--settings", dir / "settings.json", "--db", dir / "host.db",
                           "--plugin-output"}));
    const int status = host.Wait(kEnd);
    if (status != 0) ADD_FAILURE() << "host ended with " << status << ":\n" << host.Err();
    return HostRun{host.OutLines(), host.Err()};
}

TEST(Thresholds, AlarmsOnTheEdgesOnlyAcrossRestarts) {
    TempDir dir;
    WriteFile(dir / "settings.json", kSettings);
    const std::string db = dir / "host.db";

    // Three rounds above the threshold: one alarm, when it is first crossed.
    HostRun high = PollScenario(dir, "231.3", 3);
    EXPECT_EQ(RecordLines(high.lines).size(), 3u);
    auto alarms = AlarmLines(high.lines);
    ASSERT_EQ(alarms.size(), 1u) << high.err;
    Json::Value a = ParseJson(alarms[0])["alarm"];
    EXPECT_EQ(a["data_id"].asUInt(), 1u);
    EXPECT_EQ(a["signal"].asString(), "vin_high");
    EXPECT_EQ(a["field"].asString(), "q1_field0_x10");
    EXPECT_EQ(a["state"].asString(), "raised");
    EXPECT_EQ(a["value"].asDouble(), 231.3);
    EXPECT_EQ(a["threshold"].asDouble(), 230.0);
    EXPECT_EQ(a["level"].asInt(), 2);
    EXPECT_EQ(a["direction"].asString(), "above");
    // The alarm belongs to the first record; its line comes before it.
    EXPECT_TRUE(IsAlarmLine(high.lines[0]));
    // The plug-in read its own keys of the same members in mobile mode.
    EXPECT_NE(high.err.find("mobile:vin_high:A1;7;1;"), std::string::npos) << high.err;

    // Restarted on a UPS whose input is back in range: the alarm is cleared
    // once, since the database remembers it was raised.
    HostRun normal = PollScenario(dir, "221.0", 2);
    alarms = AlarmLines(normal.lines);
    ASSERT_EQ(alarms.size(), 1u) << normal.err;
    a = ParseJson(alarms[0])["alarm"];
    EXPECT_EQ(a["signal"].asString(), "vin_high");
    EXPECT_EQ(a["state"].asString(), "cleared");
    EXPECT_EQ(a["value"].asDouble(), 221.0);

    // Under the low threshold: raised for vin_low.
    HostRun low = PollScenario(dir, "198.0", 1);
    alarms = AlarmLines(low.lines);
    ASSERT_EQ(alarms.size(), 1u) << low.err;
    a = ParseJson(alarms[0])["alarm"];
    EXPECT_EQ(a["signal"].asString(), "vin_low");
    EXPECT_EQ(a["state"].asString(), "raised");
    EXPECT_EQ(a["direction"].asString(), "below");
    EXPECT_EQ(a["level"].asInt(), 1);

    const auto rows = ReadAlarms(db);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].signal, "vin_high");
    EXPECT_EQ(rows[0].state, "raised");
    EXPECT_EQ(rows[0].value, 231.3);  // the decimals, not the float's expansion
    EXPECT_EQ(rows[0].threshold, 230.0);
    EXPECT_EQ(rows[0].level, 2);
    EXPECT_EQ(rows[1].signal, "vin_high");
    EXPECT_EQ(rows[1].state, "cleared");
    EXPECT_EQ(rows[2].signal, "vin_low");
    EXPECT_EQ(rows[2].state, "raised");
    for (const AlarmRow& r : rows) EXPECT_EQ(r.field, "q1_field0_x10");
}

// How an alarm line writes its signal key and numbers: keys as UTF-8 text
// (whole, a NUL included), numbers in plain decimal as readings are.
struct AlarmText {
    const char* name;
    const char* key_json;   // the key as written in the settings file
    std::string key;        // its bytes
    const char* threshold;  // the settings' Threshold
    const char* direction;  // and Direction
    const char* input;      // the reading sent (q1_field0_x10)
    const char* line_part;  // what the alarm line must hold
};

void PrintTo(const AlarmText& c, std::ostream* os) {
    *os << c.name;
}

class AlarmLineText : public ::testing::TestWithParam<AlarmText> {};

TEST_P(AlarmLineText, KeysAreTextAndNumbersArePlainDecimals) {
    const AlarmText& c = GetParam();
    TempDir dir;
    WriteFile(dir / "settings.json", std::string(R"({"thresholdSetting": {")") + c.key_json +
                                         R"(": {"Field": "q1_field0_x10", "Threshold": )" +
                                         c.threshold + R"(, "Direction": ")" + c.direction +
                                         "\"}}}");
    HostRun run = PollScenario(dir, c.input, 1);
    const auto alarms = AlarmLines(run.lines);
    ASSERT_EQ(alarms.size(), 1u) << run.err;
    EXPECT_NE(alarms[0].find(c.line_part), std::string::npos) << alarms[0];
    const Json::Value a = ParseJson(alarms[0])["alarm"];
    EXPECT_EQ(a["signal"].asString(), c.key);
    EXPECT_EQ(a["value"].asDouble(), std::strtod(c.input, nullptr));
    EXPECT_EQ(a["threshold"].asDouble(), std::strtod(c.threshold, nullptr));
    const auto rows = ReadAlarms(dir / "host.db");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].signal, c.key);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AlarmLineText,
    ::testing::Values(AlarmText{"WholeNumbers", "vin", "vin", "40", "above", "230.0",
                                R"("value":230,"threshold":40,)"},
                      AlarmText{"SmallFraction", "vin", "vin", "0.001", "above", "221.3",
                                R"("value":221.3,"threshold":0.001,)"},
                      AlarmText{"LargeThresholdBelow", "vin", "vin", "3e10", "below", "221.3",
                                R"("threshold":30000000000,)"},
                      AlarmText{"Utf8Key", "输入电压", "输入电压", "200", "above", "221.3",
                                "\"signal\":\"输入电压\","},
                      AlarmText{"NulInKey", "a\\u0000b", std::string("a\0b", 3), "200", "above",
                                "221.3", R"("signal":"a\u0000b",)"}),
    [](const ::testing::TestParamInfo<AlarmText>& info) { return std::string(info.param.name); });

// The report lines the host logged for one signal: its values in order.
std::vector<float> ReportedValues(const std::string& err, const std::string& key) {
    std::vector<float> out;
    const std::string marker = "report due: " + key + " ";
    for (const std::string& line : LinesWith(err, marker))
        out.push_back(std::strtof(line.c_str() + line.find(marker) + marker.size(), nullptr));
    return out;
}

TEST(Reports, DueWhenTheReadingMovedMoreThanItsChange) {
    TempDir dir;
    // The input voltage drifts by up to 0.3 V a round: moves of 0.1 V are
    // not more than the change, moves of 0.2 V are.
    WriteFile(dir / "settings.json",
              R"({"thresholdSetting": {"vin": {"Field": "q1_field0_x10", "ReportChange": 0.1}}})");
    Sim sim = StartSim({"--seed", "3", "--log", dir / "sim.log"});
    Process host(HostArgs({"--port", sim.port, "--rounds", "12", "--interval", "0.1", "--settings",
                           dir / "settings.json", "--db", dir / "host.db"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();

    // The rule applied to the readings the simulator sent, in tenths of a volt.
    const jx3driver::FieldRow* field_row = jx3driver::FieldByName("q1_field0_x10");
    ASSERT_NE(field_row, nullptr);
    std::vector<float> expected;
    std::optional<int> last;
    std::size_t quiet = 0;
    for (const auto& rec : CompletedRounds(ReadSimLog(dir / "sim.log"), 1)) {
        const int tenths = rec[field_row->offset] | (rec[field_row->offset + 1] << 8);
        if (!last || std::abs(tenths - *last) > 1) {
            expected.push_back(static_cast<float>(tenths / 10.0));
            last = tenths;
        } else {
            ++quiet;
        }
    }
    ASSERT_GT(quiet, 0u) << "every round moved; the test would show nothing";
    ASSERT_GT(expected.size(), 1u) << "no round moved; the test would show nothing";
    EXPECT_EQ(ReportedValues(host.Err(), "vin"), expected) << host.Err();
}

}  // namespace
}  // namespace e2e
