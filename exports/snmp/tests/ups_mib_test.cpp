// The UPS MIB of one UPS from a record: every object in the MIB's units,
// absent readings, the battery and alarm states, the alarms table's rows.
#include "exports/snmp/ups_mib.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"

namespace jx3snmp {
namespace {

// The record a round of these Q1 and Q6 answers leaves (RT fixed).
jx3engine::PublishedRecord RecordOf(const std::vector<std::string>& q1,
                                    const std::vector<std::string>& q6) {
    const std::vector<std::string> rt = {"JXPWR", "JX350", "V2.1", "3/3", "50",
                                         "0.90",  "220",   "50.0", "32",  "76"};
    jx3engine::PublishedRecord p;
    p.record.assign(sizeof(JX3_50M_Data_t), 0);
    for (const jx3driver::FieldRow& row : jx3driver::kFields) {
        const std::vector<std::string>& fields = row.answer == jx3driver::Answer::RT   ? rt
                                                 : row.answer == jx3driver::Answer::Q1 ? q1
                                                                                       : q6;
        const std::string& text = fields.at(row.index);
        jx3driver::StoreField(row, text.c_str(), text.size(), p.record.data());
    }
    return p;
}

const std::vector<std::string> kQ6 = {"221.3", "222.5", "220.6", "50.1", "220.2", "219.7",
                                      "220.9", "49.9",  "023",   "025",  "021",   "217.9",
                                      "216.6", "31.5",  "06932", "087",  "L0"};
std::vector<std::string> Q1(const std::string& status) {
    return {"221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", status};
}

std::map<Oid, Value> Build(const UpsMibState& s) {
    MibView v;
    BuildUpsMib(s, &v);
    std::map<Oid, Value> out;
    for (const VarBind& b : v.binds()) out[b.name] = b.value;
    return out;
}

Oid O(std::initializer_list<uint32_t> path) {
    return UpsObject(path);
}

TEST(UpsMib, EveryObjectInTheUnitsOfTheMib) {
    const jx3engine::PublishedRecord rec = RecordOf(Q1("00000001"), kQ6);
    std::vector<AlarmEntry> alarms;
    UpsMibState s;
    s.name = "rack-a";
    s.ident = {"Acme Power Systems International Ltd", "JX3-50M/40", "SN1"};
    s.agent_version = "jx3-host 9";
    s.published = &rec;
    s.input_line_bads = 4;
    s.alarms = &alarms;
    const std::map<Oid, Value> got = Build(s);
    // clang-format off
    const std::map<Oid, Value> want = {
        {O({1, 1, 0}), Value::Text("Acme Power Systems Internationa")},  // the MIB's 31
        {O({1, 2, 0}), Value::Text("JX3-50M/40")},
        {O({1, 4, 0}), Value::Text("jx3-host 9")},
        {O({1, 5, 0}), Value::Text("rack-a")},
        {O({2, 1, 0}), Value::Integer(2)},      // batteryNormal
        {O({2, 2, 0}), Value::Integer(0)},      // on line: no seconds on battery
        {O({2, 3, 0}), Value::Integer(115)},    // 6932 s, in whole minutes
        {O({2, 4, 0}), Value::Integer(87)},     // percent
        {O({2, 5, 0}), Value::Integer(2179)},   // 0.1 V DC
        {O({2, 7, 0}), Value::Integer(32)},     // whole degrees Celsius
        {O({3, 1, 0}), Value::Counter(4)},
        {O({3, 2, 0}), Value::Integer(3)},
        {O({3, 3, 1, 1, 1}), Value::Integer(1)},
        {O({3, 3, 1, 1, 2}), Value::Integer(2)},
        {O({3, 3, 1, 1, 3}), Value::Integer(3)},
        {O({3, 3, 1, 2, 1}), Value::Integer(501)},  // 0.1 Hz
        {O({3, 3, 1, 2, 2}), Value::Integer(501)},
        {O({3, 3, 1, 2, 3}), Value::Integer(501)},
        {O({3, 3, 1, 3, 1}), Value::Integer(221)},  // RMS volts
        {O({3, 3, 1, 3, 2}), Value::Integer(223)},  // 222.5 rounds up
        {O({3, 3, 1, 3, 3}), Value::Integer(221)},
        {O({4, 1, 0}), Value::Integer(3)},      // normal
        {O({4, 2, 0}), Value::Integer(499)},
        {O({4, 3, 0}), Value::Integer(3)},
        {O({4, 4, 1, 1, 1}), Value::Integer(1)},
        {O({4, 4, 1, 1, 2}), Value::Integer(2)},
        {O({4, 4, 1, 1, 3}), Value::Integer(3)},
        {O({4, 4, 1, 2, 1}), Value::Integer(220)},
        {O({4, 4, 1, 2, 2}), Value::Integer(220)},
        {O({4, 4, 1, 2, 3}), Value::Integer(221)},
        {O({4, 4, 1, 5, 1}), Value::Integer(23)},
        {O({4, 4, 1, 5, 2}), Value::Integer(25)},
        {O({4, 4, 1, 5, 3}), Value::Integer(21)},
        {O({6, 1, 0}), Value::Gauge(0)},
    };
    // clang-format on
    EXPECT_EQ(got, want);
}

// No fresh record: the UPS's readings are absent, not 0, and a Get of one
// says noSuchInstance; the battery's status is unknown.
TEST(UpsMib, WithoutAFreshRecordTheReadingsAreAbsent) {
    UpsMibState s;
    s.name = "jx3-1";
    MibView v;
    BuildUpsMib(s, &v);
    const std::map<Oid, Value> got = Build(s);
    EXPECT_EQ(got.at(O({2, 1, 0})), Value::Integer(1));  // unknown
    for (const Oid& absent :
         {O({2, 2, 0}), O({2, 3, 0}), O({2, 4, 0}), O({2, 5, 0}), O({2, 7, 0}), O({3, 3, 1, 2, 1}),
          O({3, 3, 1, 3, 2}), O({4, 1, 0}), O({4, 2, 0}), O({4, 4, 1, 2, 1}), O({4, 4, 1, 5, 3})}) {
        EXPECT_EQ(got.count(absent), 0u) << OidText(absent);
        const std::vector<VarBind> a = AnswerGet(v, {{absent, false, {}}}, IsUpsMibInstance);
        EXPECT_EQ(a.at(0).value.type, ValueType::NoSuchInstance) << OidText(absent);
    }
    // What the host knows without the UPS stays: who it is, its lines.
    EXPECT_EQ(got.at(O({1, 5, 0})), Value::Text("jx3-1"));
    EXPECT_EQ(got.at(O({3, 3, 1, 1, 3})), Value::Integer(3));
    // Objects the MIB has and this agent does not serve at all.
    for (const Oid& other : {O({2, 6, 0}), O({5, 1, 0}), O({1, 3, 0})})
        EXPECT_EQ(AnswerGet(v, {{other, false, {}}}, IsUpsMibInstance).at(0).value.type,
                  ValueType::NoSuchObject)
            << OidText(other);
}

TEST(UpsMib, BatteryStatusAndOutputSourceFollowTheRecord) {
    struct Case {
        const char* status_bits;
        const char* charge;
        int charge_low;
        int32_t battery_status;
        int32_t output_source;
        std::size_t record_alarms;
    };
    const Case cases[] = {
        {"00000001", "087", 20, 2, 3, 0},  // on line
        {"00000001", "010", 20, 2, 3, 0},  // on line, low charge: not low battery
        {"10000001", "087", 20, 2, 5, 1},  // on battery
        {"10000001", "020", 20, 3, 5, 2},  // on battery at the low mark
        {"10000001", "030", 40, 3, 5, 2},  // the host's battery.charge.low decides
        {"X0000001", "087", 20, 1, 0, 0},  // neither: unknown, no source
    };
    for (const Case& c : cases) {
        std::vector<std::string> q6 = kQ6;
        q6[15] = c.charge;
        const jx3engine::PublishedRecord rec = RecordOf(Q1(c.status_bits), q6);
        UpsMibState s;
        s.published = &rec;
        s.low = jx3model::LowLevels{c.charge_low, 180};
        s.seconds_on_battery = 75;
        const std::map<Oid, Value> got = Build(s);
        const std::string what = std::string(c.status_bits) + " " + c.charge;
        EXPECT_EQ(got.at(O({2, 1, 0})), Value::Integer(c.battery_status)) << what;
        if (c.output_source == 0) {
            EXPECT_EQ(got.count(O({4, 1, 0})), 0u) << what;
            EXPECT_EQ(got.count(O({2, 2, 0})), 0u) << what;
        } else {
            EXPECT_EQ(got.at(O({4, 1, 0})), Value::Integer(c.output_source)) << what;
            EXPECT_EQ(got.at(O({2, 2, 0})), Value::Integer(c.output_source == 5 ? 75 : 0)) << what;
        }
        const auto alarms = RecordAlarms(rec, jx3model::LowLevels{c.charge_low, 180});
        ASSERT_EQ(alarms.size(), c.record_alarms) << what;
        if (!alarms.empty()) {
            EXPECT_EQ(alarms[0].first, AlarmOid(WellKnownAlarm::OnBattery));
        }
        if (alarms.size() > 1) {
            EXPECT_EQ(alarms[1].first, AlarmOid(WellKnownAlarm::LowBattery));
        }
    }
}

TEST(UpsMib, AlarmTableKeepsIdsAndTimesAndReportsEachChangeOnce) {
    AlarmTable t;
    const Oid on_battery = AlarmOid(WellKnownAlarm::OnBattery);
    const Oid low = AlarmOid(WellKnownAlarm::LowBattery);
    const Oid input = AlarmOid(WellKnownAlarm::InputBad);

    auto c = t.Set({{on_battery, "on battery"}}, 100);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_TRUE(c[0].added);
    EXPECT_EQ(c[0].entry.id, 1u);
    EXPECT_EQ(c[0].entry.time, 100u);
    EXPECT_TRUE(t.Set({{on_battery, "on battery"}}, 200).empty());

    // Two thresholds of one alarm are one row, gone when both are.
    c = t.Set({{on_battery, "on battery"}, {low, "low battery"}, {input, "high"}, {input, "low"}},
              300);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].entry.id, 2u);
    EXPECT_EQ(c[1].entry.id, 3u);
    EXPECT_EQ(t.entries().size(), 3u);
    EXPECT_TRUE(
        t.Set({{on_battery, "on battery"}, {low, "low battery"}, {input, "low"}}, 400).empty());

    // Cleared rows are reported with the id and alarm they had; new rows
    // come first and take ids never used before.
    c = t.Set({{input, "low"}, {AlarmOid(WellKnownAlarm::CommunicationsLost), "stale"}}, 500);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_TRUE(c[0].added);
    EXPECT_EQ(c[0].entry.id, 4u);
    EXPECT_FALSE(c[1].added);
    EXPECT_EQ(c[1].entry.id, 1u);
    EXPECT_EQ(c[1].entry.descr, on_battery);
    EXPECT_FALSE(c[2].added);
    EXPECT_EQ(c[2].entry.id, 2u);
    ASSERT_EQ(t.entries().size(), 2u);
    EXPECT_EQ(t.entries()[0].time, 300u);

    // The rows as the MIB shows them.
    UpsMibState s;
    s.alarms = &t.entries();
    const std::map<Oid, Value> got = Build(s);
    EXPECT_EQ(got.at(O({6, 1, 0})), Value::Gauge(2));
    EXPECT_EQ(got.at(O({6, 2, 1, 1, 3})), Value::Integer(3));
    EXPECT_EQ(got.at(O({6, 2, 1, 2, 3})), Value::Object(input));
    EXPECT_EQ(got.at(O({6, 2, 1, 3, 3})), Value::Ticks(300));
    EXPECT_EQ(got.at(O({6, 2, 1, 2, 4})),
              Value::Object({1, 3, 6, 1, 2, 1, 33, 1, 6, 3, 20}));  // upsAlarmCommunicationsLost

    const std::vector<VarBind> trap = AlarmTrapBinds(t.entries()[1], false);
    ASSERT_EQ(trap.size(), 3u);
    EXPECT_EQ(trap[0].value, Value::Object({1, 3, 6, 1, 2, 1, 33, 2, 4}));
    EXPECT_EQ(trap[1].name, (Oid{1, 3, 6, 1, 2, 1, 33, 1, 6, 2, 1, 1, 4}));
    EXPECT_EQ(trap[2].value, Value::Object(t.entries()[1].descr));
}

TEST(UpsMib, ThresholdsMapToTheWellKnownAlarmThatFits) {
    struct Case {
        const char* field;
        bool below;
        std::optional<WellKnownAlarm> want;
    };
    const Case cases[] = {
        {"input.voltage", false, WellKnownAlarm::InputBad},
        {"q6_field0_x10", true, WellKnownAlarm::InputBad},  // by record member
        {"input.frequency", true, WellKnownAlarm::InputBad},
        {"output.L2-N.voltage", false, WellKnownAlarm::OutputBad},
        {"ups.load", false, WellKnownAlarm::OutputOverload},
        {"output.L1.power.percent", true, std::nullopt},  // a light load is no alarm of the MIB
        {"ups.temperature", false, WellKnownAlarm::TempBad},
        {"battery.charge", true, WellKnownAlarm::LowBattery},
        {"battery.runtime", true, WellKnownAlarm::LowBattery},
        {"battery.voltage", true, WellKnownAlarm::BatteryBad},
        {"rt_field4", false, std::nullopt},  // no reading of a UPS user's
    };
    for (const Case& c : cases) EXPECT_EQ(ThresholdAlarm(c.field, c.below), c.want) << c.field;
}

}  // namespace
}  // namespace jx3snmp
