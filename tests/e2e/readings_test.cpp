// What a UPS user reads: the status in every line and in `status`, the
// readings by name and unit, alarms on readings named so, the alarms still
// raised at a restart, history by time and as CSV, the log's levels, the
// programs' versions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <thread>

#include "driver/jx3_50m_fields.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;

// A fixed UPS whose Q1 status bits and battery charge the test sets.
std::string StatusScenario(const std::string& bits, int charge) {
    return R"({"drift": false, "Q1": ["221.3", "221.0", "220.0", "23", "50.0", "2.27", "28.5", ")" +
           bits + R"("], "battery.charge": )" + std::to_string(charge) + "}";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> StatusLines(const std::string& db, std::vector<std::string> more = {}) {
    std::vector<std::string> argv = {HostPath(), "status", "--db", db};
    argv.insert(argv.end(), more.begin(), more.end());
    Process status(argv);
    EXPECT_EQ(status.Wait(kEnd), 0) << status.Err();
    return status.OutLines();
}

// The reading as the user reads it, from the stored number: the decimals of
// its field's conversion.
std::string ReadingText(const jx3model::ReadingRow& r, const std::vector<unsigned char>& rec) {
    const jx3driver::FieldRow& f = jx3model::FieldOf(r);
    const unsigned raw = rec[f.offset] | (rec[f.offset + 1] << 8);
    char buf[32];
    switch (f.conv) {
        case jx3driver::Conv::X10:
            std::snprintf(buf, sizeof buf, "%u.%u", raw / 10, raw % 10);
            break;
        case jx3driver::Conv::IntX10:
            std::snprintf(buf, sizeof buf, "%u", raw / 10);
            break;
        default:
            std::snprintf(buf, sizeof buf, "%u", raw);
            break;
    }
    return buf;
}

struct StatusCase {
    const char* name;
    const char* bits;  // Q1 status bits: the first is the utility failed
    int charge;        // battery.charge
    int low;           // batteryChargeLow, -1: not set (20)
    const char* status;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
    *os << c.name;
}

class UpsStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(UpsStatus, InTheLineAndInTheStatusCommand) {
    const StatusCase& c = GetParam();
    TempDir dir;
    const std::string db = dir / "host.db";
    WriteFile(dir / "scenario.json", StatusScenario(c.bits, c.charge));
    std::vector<std::string> settings;
    if (c.low >= 0) {
        WriteFile(dir / "settings.json", "{\"batteryChargeLow\": " + std::to_string(c.low) + "}");
        settings = {"--settings", dir / "settings.json"};
    }
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    std::vector<std::string> args = {"--port",     sim.port, "--rounds", "1",
                                     "--interval", "0.2",    "--db",     db};
    args.insert(args.end(), settings.begin(), settings.end());
    Process host(HostArgs(args));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), 1u);
    const auto lines = host.OutLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(ParseJson(lines[0])["status"].asString(), c.status);
    ExpectRecordLine(lines[0], 1, rows[0].record, false,
                     jx3model::LowLevels{c.low >= 0 ? c.low : 20, jx3model::kDefaultRuntimeLow});

    const auto status = StatusLines(db, settings);
    EXPECT_NE(std::find(status.begin(), status.end(), std::string("ups.status: ") + c.status),
              status.end())
        << ::testing::PrintToString(status);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpsStatus,
    ::testing::Values(StatusCase{"OnLine", "00000001", 15, -1, "OL"},
                      StatusCase{"OnBattery", "10000001", 21, -1, "OB"},
                      StatusCase{"OnBatteryAtTheDefaultLimit", "10000001", 20, -1, "OB LB"},
                      StatusCase{"OnBatteryBelowASetLimit", "10000001", 29, 30, "OB LB"},
                      StatusCase{"OnBatteryAboveASetLimit", "10000001", 15, 10, "OB"},
                      // The UPS's own low-battery bit, whatever the charge.
                      StatusCase{"BatteryLowBitOnBattery", "11000001", 100, -1, "OB LB"},
                      StatusCase{"BatteryLowBitOnLine", "01000001", 100, -1, "OL LB"},
                      StatusCase{"Bypass", "00100000", 100, -1, "OL BYPASS"},
                      StatusCase{"UpsFailed", "00010001", 100, -1, "OL ALARM"},
                      StatusCase{"SelfTest", "00000101", 100, -1, "OL CAL"},
                      // Standby type and shutdown active raise no flag of their own.
                      StatusCase{"StandbyAndShutdown", "10001011", 90, -1, "OB"}),
    [](const ::testing::TestParamInfo<StatusCase>& p) { return p.param.name; });

// status and history take the database and batteryChargeLow from the
// configuration file, --config given before or after the subcommand; their
// own --db and --settings win.
TEST(ReadingCommands, TakeTheDatabaseAndSettingsOfTheConfiguration) {
    TempDir dir;
    WriteFile(dir / "scenario.json", StatusScenario("10000001", 40));
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    WriteFile(dir / "host.json", "{\"ports\": [{\"path\": \"" + sim.port +
                                     "\"}], \"interval\": 0.2, \"db\": \"" + dir / "ups.db" +
                                     "\",\n \"settings\": {\"batteryChargeLow\": 50}}");
    Process host(HostArgs({"--config", dir / "host.json", "--rounds", "1"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    ASSERT_EQ(ReadHistory(dir / "ups.db").size(), 1u);

    auto run = [&](std::vector<std::string> args) {
        Process p(args);
        const int status = p.Wait(kEnd);
        EXPECT_EQ(status, 0) << p.Err();
        return p.OutLines();
    };
    auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    const std::string config = dir / "host.json";
    // Charge 40 on battery is low at the file's 50, not at the default 20.
    EXPECT_TRUE(has(run({HostPath(), "status", "--config", config}), "ups.status: OB LB"));
    EXPECT_TRUE(has(run({HostPath(), "--config", config, "status"}), "ups.status: OB LB"));
    const auto history = run({HostPath(), "history", "--config", config});
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(ParseJson(history[0])["status"].asString(), "OB LB");
    WriteFile(dir / "low30.json", "{\"batteryChargeLow\": 30}");
    EXPECT_TRUE(
        has(run({HostPath(), "--config", config, "status", "--settings", dir / "low30.json"}),
            "ups.status: OB"));
    // The subcommand's --db wins; an empty database there has no record.
    Process other({HostPath(), "status", "--config", config, "--db", dir / "none.db"});
    EXPECT_NE(other.Wait(kEnd), 0);
    // The configuration given as settings is told apart.
    Process mixed(
        {HostPath(), "status", "--no-config", "--db", dir / "ups.db", "--settings", config});
    EXPECT_EQ(mixed.Wait(kEnd), 2);
    EXPECT_NE(mixed.Err().find("is a configuration file"), std::string::npos) << mixed.Err();
}

const char kNamedThresholds[] = R"({
  "thresholdSetting": {
    "vin_high": {"Field": "input.voltage", "Threshold": 230, "Level": 2},
    "charge": {"Field": "battery.charge", "Threshold": 50, "Direction": "below"}
  }
})";

// Every line of the host's own is stamped with its zone and carries a
// level; the rest are the plug-in's.
void ExpectLogLines(const std::string& err) {
    const std::regex own(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} jx3-host: (info|warning|error): .+)");
    for (const std::string& line : Lines(err)) {
        if (line == "rvSize is 0") continue;
        EXPECT_TRUE(std::regex_match(line, own)) << line;
    }
}

TEST(StatusCommand, LatestRecordAgeStatusAndRaisedAlarms) {
    TempDir dir;
    const std::string db = dir / "host.db";
    WriteFile(dir / "settings.json", kNamedThresholds);
    WriteFile(dir / "scenario.json", FixedScenario("231.5"));
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    const std::vector<std::string> poll = {
        "--port",     sim.port, "--rounds",       "2",
        "--interval", "0.2",    "--settings",     dir / "settings.json",
        "--db",       db,       "--plugin-output"};
    {
        Process host(HostArgs(poll));
        ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
        // A threshold on a reading's name watches its member.
        const auto alarms = AlarmLines(host.OutLines());
        ASSERT_EQ(alarms.size(), 1u) << host.Err();
        const Json::Value a = ParseJson(alarms[0])["alarm"];
        EXPECT_EQ(a["signal"].asString(), "vin_high");
        EXPECT_EQ(a["field"].asString(), "q1_field0_x10");
        EXPECT_EQ(a["state"].asString(), "raised");
        // Alarms are warnings; every round's plug-in line is there.
        EXPECT_EQ(LinesWith(host.Err(), "jx3-host: warning: jx3-1 (data id 1) on " + sim.port +
                                            ": alarm raised: vin_high")
                      .size(),
                  1u)
            << host.Err();
        EXPECT_EQ(LinesWith(host.Err(), "rvSize is 0").size(), 2u) << host.Err();
        ExpectLogLines(host.Err());
    }

    const auto cache = ReadCache(db);
    ASSERT_EQ(cache.size(), 1u);
    const auto alarm_rows = ReadAlarms(db);
    ASSERT_EQ(alarm_rows.size(), 1u);
    std::vector<std::string> want = {"jx3-1 (data id 1)", "time: " + StampText(cache[0].record)};
    const auto out = StatusLines(db);
    ASSERT_GE(out.size(), 3u);
    EXPECT_TRUE(std::regex_match(out[2], std::regex(R"(age: \d+ s)"))) << out[2];
    want.push_back(out[2]);
    // Seconds old at an interval of 5 s: current. The raised alarm is in
    // the status and the alarm, as every export shows them.
    want.push_back("state: current");
    want.push_back("ups.status: OL ALARM");
    want.push_back("ups.alarm: vin_high: input.voltage 231.5 V above 230 V");
    want.push_back("ups.beeper.status: enabled");
    for (const jx3model::ReadingRow& r : jx3model::kReadings)
        want.push_back(std::string(r.name) + ": " + ReadingText(r, cache[0].record) + " " + r.unit);
    want.push_back("q1 status bits: 00000001");
    want.push_back("alarm: vin_high (input.voltage) 231.5 above 230, level 2, since " +
                   alarm_rows[0].at);
    EXPECT_EQ(out, want);
    EXPECT_NE(std::find(out.begin(), out.end(), "input.voltage: 231.5 V"), out.end());
    EXPECT_NE(std::find(out.begin(), out.end(), "ups.temperature: 31.5 \u00b0C"), out.end());
    // The same for one UPS; its age may have moved on by a second since.
    auto one = StatusLines(db, {"--data-id", "1"});
    ASSERT_GE(one.size(), 3u);
    EXPECT_TRUE(std::regex_match(one[2], std::regex(R"(age: \d+ s)"))) << one[2];
    one[2] = want[2];
    EXPECT_EQ(one, want);

    // Three intervals later it is stale (its time has whole seconds: one
    // has passed for certain after this).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const auto stale = StatusLines(db, {"--interval", "0.001"});
    ASSERT_GE(stale.size(), 4u);
    EXPECT_EQ(stale[3].rfind("state: stale (no record for ", 0), 0u) << stale[3];

    Process none({HostPath(), "status", "--db", db, "--data-id", "2"});
    EXPECT_EQ(none.Wait(kEnd), 1);
    EXPECT_TRUE(none.OutLines().empty());
    EXPECT_NE(none.Err().find("no record"), std::string::npos) << none.Err();

    // Once the configuration no longer names the UPS, status leaves it out
    // unless asked for every UPS; history still says the configured names.
    TempDir conf;
    WriteFile(conf / "host.json",
              R"({"ports": [{"path": "/dev/null", "data_id": 2, "name": "rack-b"}]})");
    Process retired({HostPath(), "status", "--db", db, "--config", conf / "host.json"});
    EXPECT_EQ(retired.Wait(kEnd), 1);
    EXPECT_TRUE(retired.OutLines().empty());
    EXPECT_NE(retired.Err().find("1 not configured: status --all shows them"), std::string::npos)
        << retired.Err();
    Process every({HostPath(), "status", "--db", db, "--config", conf / "host.json", "--all"});
    EXPECT_EQ(every.Wait(kEnd), 0) << every.Err();
    ASSERT_FALSE(every.OutLines().empty());
    EXPECT_EQ(every.OutLines()[0], "data id 1 (not configured)");
    WriteFile(conf / "named.json", R"({"ports": [{"path": "/dev/null", "name": "rack-a"}]})");
    EXPECT_EQ(StatusLines(db, {"--config", conf / "named.json"}).at(0), "rack-a (data id 1)");
    for (const auto& [config, name] :
         {std::pair{conf / "named.json", "rack-a"}, std::pair{conf / "host.json", ""}}) {
        Process history({HostPath(), "history", "--db", db, "--config", config, "--last", "1",
                         "--format", "csv"});
        ASSERT_EQ(history.Wait(kEnd), 0) << history.Err();
        ASSERT_EQ(history.OutLines().size(), 2u);
        const std::string line = history.OutLines()[1];
        const std::size_t comma = line.find(',');
        EXPECT_EQ(line.substr(comma + 1, std::strlen(name) + 3), std::string(name) + ",1,") << line;
    }

    // A restart says what is still raised before it polls; without the
    // plug-in's output (the default), only the host's lines are left.
    std::vector<std::string> quiet = poll;
    quiet[3] = "1";
    quiet.pop_back();
    Process host(HostArgs(quiet));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const std::string& err = host.Err();
    const std::size_t still = err.find(
        "jx3-host: warning: jx3-1 (data id 1): alarm still raised: vin_high (input.voltage) "
        "231.5 above 230, level 2, since " +
        alarm_rows[0].at);
    ASSERT_NE(still, std::string::npos) << err;
    EXPECT_LT(still, err.find("port open")) << err;
    EXPECT_EQ(err.find("rvSize"), std::string::npos) << err;
    ExpectLogLines(err);
    const std::regex own(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} jx3-host: .+)");
    for (const std::string& line : Lines(err)) EXPECT_TRUE(std::regex_match(line, own)) << line;
}

TEST(History, SinceUntilLastAndCsv) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Sim sim = StartSim({});
    Process host(HostArgs({"--port", sim.port, "--rounds", "3", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    // Saved an hour apart, so the bounds fall between them.
    ExecSql(db,
            "UPDATE history SET saved_at = CASE seq WHEN 1 THEN '2026-01-01 10:00:00'"
            " WHEN 2 THEN '2026-01-01 11:00:00' ELSE '2026-01-01 12:00:00' END;"
            "UPDATE history SET saved_unix = CAST(strftime('%s', saved_at, 'utc') AS INTEGER)");
    const auto rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), 3u);
    const std::string epoch_1130 = std::to_string(LocalSeconds("2026-01-01 11:30:00"));

    const struct {
        std::vector<std::string> args;
        std::vector<int64_t> seqs;
    } cases[] = {
        {{}, {1, 2, 3}},
        {{"--since", "2026-01-01 10:30:00"}, {2, 3}},
        {{"--until", epoch_1130}, {1, 2}},
        {{"--since", "2026-01-01 10:30:00", "--until", epoch_1130}, {2}},
        {{"--since", "2026-01-01 11:00:00", "--until", "2026-01-01 11:00:00"}, {2}},  // inclusive
        {{"--since", "2026-01-01 10:00:00", "--last", "1"}, {3}},
        {{"--until", "2026-01-01 11:00:00", "--last", "1"}, {2}},
        {{"--since", "2026-01-01 12:00:01"}, {}},
    };
    const std::string names = [] {
        std::string s;
        for (const jx3model::ReadingRow& r : jx3model::kReadings) s += std::string(",") + r.name;
        return s;
    }();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        for (const char* format : {"json", "csv"}) {
            SCOPED_TRACE(format);
            std::vector<std::string> argv = {HostPath(), "history", "--db", db, "--format", format};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            Process history(argv);
            ASSERT_EQ(history.Wait(kEnd), 0) << history.Err();
            auto lines = history.OutLines();
            if (std::string(format) == "csv") {
                ASSERT_FALSE(lines.empty());
                EXPECT_EQ(lines[0],
                          "seq,ups,data_id,time,status" + names + ",ups.alarm,q1_status,q6_extra");
                lines.erase(lines.begin());
            }
            ASSERT_EQ(lines.size(), c.seqs.size());
            for (std::size_t i = 0; i < lines.size(); ++i) {
                const HistoryRow& row = rows[static_cast<std::size_t>(c.seqs[i] - 1)];
                if (std::string(format) == "json") {
                    ExpectRecordLine(lines[i], 1, row.record);
                    continue;
                }
                const std::optional<jx3model::Annex> annex =
                    row.annex.empty() ? std::nullopt : jx3model::ParseAnnex(row.annex);
                const jx3model::Snapshot snap = jx3model::Decode(
                    row.record.data(), annex ? &*annex : nullptr, jx3model::LowLevels{});
                std::string want = std::to_string(row.seq) + ",jx3-1,1," + StampText(row.record) +
                                   "," + snap.status;
                for (const jx3model::ReadingRow& r : jx3model::kReadings)
                    want += "," + (snap.Present(r.name) ? ReadingText(r, row.record) : "");
                want += "," + snap.alarm + "," + (annex ? annex->q1_status : "") + "," +
                        (annex ? annex->q6_extra : "");
                EXPECT_EQ(lines[i], want);
            }
        }
    }
}

// A UPS taken out of the configuration is forgotten on the administrator's
// word only: never one the configuration polls, its cache alone unless the
// history is asked for too, and nothing of the UPSes still polled.
TEST(Forget, RemovesARetiredUpsRowsAndRefusesAPolledOne) {
    TempDir dir;
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", "builtin", "--port", "builtin", "--rounds", "2", "--interval",
                           "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    // A new database is said once as made, not as every step of its schema.
    EXPECT_EQ(LinesWith(host.Err(), "jx3-host: info: database " + db + " created").size(), 1u)
        << host.Err();
    EXPECT_TRUE(LinesWith(host.Err(), "brought up to date").empty()) << host.Err();
    ASSERT_EQ(ReadCache(db).size(), 2u);
    const std::size_t rows = ReadHistory(db).size();
    ASSERT_GE(rows, 4u);
    // Data id 2 retired: the configuration polls only data id 1, as rack-a.
    WriteFile(dir / "host.json", R"({"ports": [{"path": "builtin", "name": "rack-a"}]})");
    auto forget = [&](std::vector<std::string> more) {
        std::vector<std::string> argv = {HostPath(), "forget",   "--db",
                                         db,         "--config", dir / "host.json"};
        argv.insert(argv.end(), more.begin(), more.end());
        auto p = std::make_unique<Process>(argv);
        p->Wait(kEnd);
        return p;
    };
    for (const char* polled : {"rack-a", "1"}) {
        auto p = forget({polled, "--history"});
        EXPECT_EQ(p->Wait(kEnd), 1) << polled;
        EXPECT_NE(p->Err().find("rack-a (data id 1) is polled by the configuration"),
                  std::string::npos)
            << p->Err();
    }
    EXPECT_EQ(ReadCache(db).size(), 2u);
    auto unknown = forget({"rack-z"});
    EXPECT_EQ(unknown->Wait(kEnd), 1);
    EXPECT_NE(unknown->Err().find("give the data id"), std::string::npos) << unknown->Err();

    auto cache_only = forget({"2"});
    EXPECT_EQ(cache_only->Wait(kEnd), 0) << cache_only->Err();
    EXPECT_EQ(cache_only->OutLines(),
              std::vector<std::string>{"data id 2: forgot its cached record; its history stays "
                                       "(forget --history removes it too)"});
    ASSERT_EQ(ReadCache(db).size(), 1u);
    EXPECT_EQ(ReadCache(db)[0].data_id, 1);
    EXPECT_EQ(ReadHistory(db).size(), rows);

    auto all = forget({"jx3-2", "--history"});
    EXPECT_EQ(all->Wait(kEnd), 0) << all->Err();
    for (const HistoryRow& r : ReadHistory(db)) EXPECT_EQ(r.data_id, 1) << r.seq;
    EXPECT_LT(ReadHistory(db).size(), rows);
    EXPECT_GE(ReadHistory(db).size(), 2u);
    EXPECT_EQ(ReadCache(db).size(), 1u);
}

// An interval no round can keep at the line's speed is said once, with the
// shortest that works; one that can be kept says nothing.
TEST(Interval, TooShortForARoundIsSaidOnceWithTheShortestThatWorks) {
    const std::string says = "is shorter than a round can take";
    const std::string shortest = "; the shortest interval that works is ";
    std::string works;
    {
        TempDir dir;
        Sim sim = StartSim({});
        // The quiet windows of 10 byte times at 2400 baud: 0.125 s a round.
        Process host(HostArgs({"--port", sim.port, "--interval", "0.05", "--answer-quiet",
                               "0.0416667", "--rounds", "2", "--db", dir / "host.db"}));
        ASSERT_TRUE(host.WaitForStderr(says, kEnd)) << host.Err();
        // Rounds go on: the warning is not said again.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto lines = LinesWith(host.Err(), says);
        ASSERT_EQ(lines.size(), 1u) << host.Err();
        EXPECT_NE(lines[0].find(": an interval of 0.05 s " + says +
                                " at 2400 baud (three answers and their quiet windows): no "
                                "record would be published"),
                  std::string::npos)
            << lines[0];
        const std::size_t at = lines[0].find(shortest);
        ASSERT_NE(at, std::string::npos) << lines[0];
        works = lines[0].substr(at + shortest.size());
        ASSERT_GE(works.size(), 3u);
        works.resize(works.size() - 2);  // " s"
    }
    // The interval it names does publish, and says nothing.
    TempDir dir;
    Sim sim = StartSim({});
    Process host(HostArgs({"--port", sim.port, "--interval", works, "--answer-quiet", "0.0416667",
                           "--rounds", "2", "--db", dir / "host.db"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_TRUE(LinesWith(host.Err(), says).empty()) << host.Err();
    EXPECT_EQ(ReadHistory(dir / "host.db").size(), 2u) << works;
}

TEST(Version, BothProgramsSayTheProjectVersion) {
    for (const auto& [path, name] : {std::pair{HostPath(), "jx3-host"}, {SimPath(), "jx3-sim"}}) {
        Process p({path, "--version"});
        EXPECT_EQ(p.Wait(kEnd), 0) << p.Err();
        EXPECT_EQ(p.OutLines(), std::vector<std::string>{std::string(name) + " " JX3_VERSION});
        EXPECT_TRUE(std::regex_match(JX3_VERSION, std::regex(R"(\d+\.\d+\.\d+)")));
    }
}

}  // namespace
}  // namespace e2e
