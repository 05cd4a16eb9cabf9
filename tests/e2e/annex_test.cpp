// What the host keeps beside each record (which fields the UPS did not give,
// its status bits): the answers of a real unit through every output of the
// host, and a database of the schema before it, upgraded in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 30.0;

// A real unit with only phase 1 wired, on battery with its battery low
// (its own bit; the charge it gives is full), and a negative temperature.
const char kRealUnit[] = R"({"drift": false,
  "Q1": ["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "11000001"],
  "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
         "---", "027.1", "---.-", "-05.0", "02293", "100", "82", "00000000", "00000000", "11"]})";

const char* const kAbsent[] = {"input.L2-N.voltage",      "input.L3-N.voltage",
                               "output.L2-N.voltage",     "output.L3-N.voltage",
                               "output.L2.power.percent", "output.L3.power.percent",
                               "battery.voltage.negative"};

bool IsAbsent(const std::string& name) {
    return std::find(std::begin(kAbsent), std::end(kAbsent), name) != std::end(kAbsent);
}

TEST(Annex, RealUnitsAnswersInTheLineTheStatusAndTheHistory) {
    TempDir dir;
    const std::string db = dir / "host.db";
    WriteFile(dir / "scenario.json", kRealUnit);
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    Process host(HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto lines = RecordLines(host.OutLines());
    ASSERT_EQ(lines.size(), 1u) << host.Err();
    const Json::Value v = ParseJson(lines[0]);
    EXPECT_EQ(v["status"].asString(), "OB LB");
    EXPECT_EQ(v["beeper"].asString(), "enabled");
    EXPECT_EQ(v["alarm"].asString(), "");
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(v["readings"][r.name].isNull(), IsAbsent(r.name));
    }
    EXPECT_EQ(v["readings"]["ups.temperature"].asDouble(), -5.0);
    EXPECT_EQ(v["readings"]["battery.runtime"].asInt(), 2293);
    EXPECT_EQ(v["annex"]["q1_status"].asString(), "11000001");
    EXPECT_EQ(v["annex"]["q6_extra"].asString(), "00000000 00000000 11");
    EXPECT_EQ(v["annex"]["absent"].size(), std::size(kAbsent));
    // The record's own bytes are the plug-in's: placeholders stored as 0.
    const auto rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Hex(rows[0].record), v["record"].asString());
    ExpectRecordLine(lines[0], 1, rows[0].record);

    // `status` and `history` read the same from the database.
    Process status({HostPath(), "status", "--db", db});
    ASSERT_EQ(status.Wait(kEnd), 0) << status.Err();
    const auto out = status.OutLines();
    for (const std::string want :
         {"ups.status: OB LB", "ups.beeper.status: enabled", "input.L2-N.voltage: n/a",
          "battery.voltage.negative: n/a", "ups.temperature: -5.0 \u00b0C",
          "battery.runtime: 2293 s", "q1 status bits: 11000001",
          "q6 extra fields: 00000000 00000000 11"})
        EXPECT_NE(std::find(out.begin(), out.end(), want), out.end())
            << want << " in " << ::testing::PrintToString(out);
    Process history({HostPath(), "history", "--db", db});
    ASSERT_EQ(history.Wait(kEnd), 0) << history.Err();
    ASSERT_EQ(history.OutLines().size(), 1u);
    EXPECT_EQ(history.OutLines()[0], lines[0]);
}

// A threshold on a phase the UPS did not give never fires; one on a phase
// it gave does.
TEST(Annex, ThresholdsIgnoreReadingsTheUpsDidNotGive) {
    TempDir dir;
    WriteFile(dir / "scenario.json", kRealUnit);
    WriteFile(dir / "settings.json", R"({"thresholdSetting": {
  "l2_low": {"Field": "input.L2-N.voltage", "Threshold": 200, "Direction": "below"},
  "neg_low": {"Field": "battery.voltage.negative", "Threshold": 1, "Direction": "below"},
  "l1_low": {"Field": "input.L1-N.voltage", "Threshold": 230, "Direction": "below"}}})");
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    Process host(HostArgs({"--port", sim.port, "--rounds", "2", "--interval", "0.2", "--db",
                           dir / "host.db", "--settings", dir / "settings.json"}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    const auto alarms = AlarmLines(host.OutLines());
    ASSERT_EQ(alarms.size(), 1u) << host.Err();
    EXPECT_EQ(ParseJson(alarms[0])["alarm"]["signal"].asString(), "l1_low");
    ASSERT_EQ(ReadAlarms(dir / "host.db").size(), 1u);
}

// The tables as the host made them before it kept an annex.
const char kOldSchema[] =
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE alarms(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, signal TEXT NOT NULL,"
    " field TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('raised', 'cleared')),"
    " value REAL NOT NULL, threshold REAL NOT NULL,"
    " direction TEXT NOT NULL CHECK(direction IN ('above', 'below')),"
    " level INTEGER NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX alarms_by_signal ON alarms(data_id, signal, seq);";

// An old record: on battery with a charge of 0 (a "---" the old host could
// not tell from 0). Every field of it reads as present.
std::vector<unsigned char> OldRecord() {
    std::vector<unsigned char> rec =
        RecordOf("(JXPWR JX350 V2.1 3/3 50 0.90 220 50.0 32 76\r",
                 "(221.3 221.0 220.0 23 50.0 2.27 28.5 10000001\r",
                 "(221.3 222.0 220.6 50.0 220.0 220.1 219.9 50.0 23 25 21 217.9 217.6 31.5 2293 "
                 "0 L0 00000000 00000000 11\r",
                 1);
    rec.resize(116);
    for (const unsigned char b : {0xEA, 0x07, 1, 1, 10, 0, 0}) rec.push_back(b);
    return rec;
}

TEST(Annex, DatabaseOfTheSchemaBeforeIsUpgradedInPlaceLosingNothing) {
    TempDir dir;
    const std::string db = dir / "host.db";
    const std::vector<unsigned char> old = OldRecord();
    ExecSql(db, std::string(kOldSchema) +
                    "INSERT INTO history(data_id, saved_at, record) VALUES(1,"
                    " '2026-01-01 10:00:00', X'" +
                    Hex(old) +
                    "');"
                    "INSERT INTO cache VALUES(1, 5035, '2026-01-01 10:00:00', X'" +
                    Hex(old) +
                    "');"
                    "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction,"
                    " level, at) VALUES(1, 'vin', 'q1_field0_x10', 'raised', 231.5, 230, 'above', "
                    "2, '2026-01-01 10:00:00');");
    // Read as it is, before any host upgraded it.
    {
        Process status({HostPath(), "status", "--db", db});
        ASSERT_EQ(status.Wait(kEnd), 0) << status.Err();
        const auto out = status.OutLines();
        // The alarm raised then is raised still: ALARM in the status.
        EXPECT_NE(std::find(out.begin(), out.end(), "ups.status: OB LB ALARM"), out.end())
            << ::testing::PrintToString(out);
        EXPECT_NE(std::find(out.begin(), out.end(), "battery.charge: 0 %"), out.end());
    }

    WriteFile(dir / "scenario.json", FixedScenario("221.3"));
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    Process host(HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_EQ(IntegrityCheck(db), "ok");
    // An update is one line, whatever the steps it took; nothing was created.
    EXPECT_EQ(
        LinesWith(host.Err(), "jx3-host: info: database " + db + " brought up to date: ").size(),
        1u)
        << host.Err();
    EXPECT_TRUE(LinesWith(host.Err(), " created").empty()) << host.Err();

    const auto rows = ReadHistory(db);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record, old) << "the old row is kept byte for byte";
    EXPECT_EQ(rows[0].annex, "") << "and has no annex";
    ASSERT_TRUE(jx3model::ParseAnnex(rows[1].annex)) << rows[1].annex;
    ASSERT_EQ(ReadAlarms(db).size(), 1u);

    // The old row reads as every field present, the new one with its annex.
    Process history({HostPath(), "history", "--db", db});
    ASSERT_EQ(history.Wait(kEnd), 0) << history.Err();
    const auto lines = history.OutLines();
    ASSERT_EQ(lines.size(), 2u);
    const Json::Value first = ParseJson(lines[0]);
    EXPECT_TRUE(first["annex"].isNull());
    EXPECT_EQ(first["status"].asString(), "OB LB");
    for (const jx3model::ReadingRow& r : jx3model::kReadings)
        EXPECT_TRUE(first["readings"][r.name].isNumeric()) << r.name;
    EXPECT_TRUE(ParseJson(lines[1])["annex"].isObject());
    ExpectRecordLine(lines[0], 1, old);

    // A second start finds the schema as it wants it.
    Process again(HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
    ASSERT_EQ(again.Wait(kEnd), 0) << again.Err();
    EXPECT_EQ(ReadHistory(db).size(), 3u);
}

TEST(Annex, DatabaseTheHostCannotUpgradeIsRefusedUntouched) {
    TempDir dir;
    const std::string db = dir / "host.db";
    // History of the schema before, but a cache of another program's columns.
    ExecSql(db,
            "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
            " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
            "INSERT INTO history(data_id, saved_at, record) VALUES(1, 'x', X'00');"
            "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, what TEXT);");
    const auto before = Snapshot(dir.path());
    Process host(HostArgs({"--port", dir / "no-port", "--rounds", "1", "--db", db}));
    EXPECT_NE(host.Wait(kEnd), 0);
    EXPECT_NE(host.Err().find("other columns"), std::string::npos) << host.Err();
    EXPECT_EQ(Snapshot(dir.path()), before);
}

}  // namespace
}  // namespace e2e
