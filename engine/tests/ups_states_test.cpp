// The one state of each UPS: when it is stale, what its status and alarm
// say, and that every change (and only a change) is handed out.
#include "engine/ups_states.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "sim/ups_sim.h"

namespace jx3state {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kWall0 = 1800000000;

// A record of the simulator's answers with Q1's status bits and Q6's charge.
std::vector<unsigned char> RecordWith(const std::string& q1_status, const std::string& charge) {
    Json::Value sc(Json::objectValue);
    jx3sim::Simulator base{jx3sim::SimOptions{}};
    for (const char* q : {"Q1", "Q6"}) sc[q] = Json::Value(Json::arrayValue);
    for (const jx3sim::SimField& f : base.Fields(jx3::Answer::Q1)) sc["Q1"].append(f.text);
    for (const jx3sim::SimField& f : base.Fields(jx3::Answer::Q6)) sc["Q6"].append(f.text);
    sc["Q1"][7] = q1_status;
    sc["Q6"][15] = charge;
    jx3sim::SimOptions o;
    o.scenario = sc;
    const jx3sim::Simulator sim(o);
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    for (const jx3::FieldRow& row : jx3::kFields) {
        const std::string& text = sim.Fields(row.answer).at(row.index).text;
        jx3::StoreField(row, text.c_str(), text.size(), rec.data());
    }
    return rec;
}

jx3host::PublishedRecord Rec(std::vector<unsigned char> bytes, int64_t seq) {
    jx3host::PublishedRecord r;
    r.record = std::move(bytes);
    r.seq = seq;
    r.unix_time = kWall0;
    return r;
}

jx3host::ThresholdAlarm Alarm(const std::string& signal, bool raised) {
    jx3host::ThresholdAlarm a;
    a.signal = signal;
    a.reading = "ups.temperature";
    a.threshold = 40;
    a.raised = raised;
    return a;
}

// One UPS polled every second (stale after three), its port open; every
// state handed out is kept.
struct Fixture {
    Fixture() {
        ups.data_id = 7;
        ups.name = "jx3-7";
        states.SetUpses({ups});
        states.PortState(ups, true, t0);
    }
    const jx3host::UpsState& Last() const { return emitted.back(); }

    jx3host::UpsInfo ups;
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    std::vector<jx3host::UpsState> emitted;
    UpsStates states{StateConfig{1.0, jx3::LowLevels{20, 180}, 60.0},
                     [this](const jx3host::UpsInfo& u, const jx3host::UpsState& s) {
                         EXPECT_EQ(u.data_id, 7u);
                         emitted.push_back(s);
                     }};
};

TEST(UpsStates, StaleBeforeTheFirstRecordAfterThreeIntervalsAndAfterAPortFailure) {
    Fixture f;
    const jx3host::UpsState* s = f.states.Find(7);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->fresh);
    EXPECT_EQ(s->stale_why, "no record yet");
    EXPECT_EQ(f.states.Tick(f.t0), std::nullopt) << "nothing fresh, nothing to wait for";

    const auto ol = RecordWith("00000001", "100");
    f.states.Published(f.ups, Rec(ol, 1), {}, f.t0, kWall0);
    ASSERT_FALSE(f.emitted.empty());
    EXPECT_TRUE(f.Last().fresh);
    EXPECT_EQ(f.Last().status, "OL");
    EXPECT_EQ(f.Last().record.seq, 1);
    // Due just after three intervals; nothing changes (nothing handed out) before.
    const auto due = f.states.Tick(f.t0 + 3s);
    ASSERT_TRUE(due);
    EXPECT_GT(*due, f.t0 + 3s);
    EXPECT_LT(*due, f.t0 + 3001ms);
    const std::size_t before = f.emitted.size();
    f.states.Tick(f.t0 + 2s);
    EXPECT_EQ(f.emitted.size(), before);
    f.states.Tick(*due);
    ASSERT_EQ(f.emitted.size(), before + 1);
    EXPECT_FALSE(f.Last().fresh);
    EXPECT_EQ(f.Last().stale_why, "no record for 3 s");
    EXPECT_TRUE(f.Last().has_record) << "the record is kept for its time and age";
    f.states.Tick(*due + 1s);
    EXPECT_EQ(f.emitted.size(), before + 1) << "stale once, not on every tick";

    // A record makes it fresh again; a port failure stale at once, and the
    // port back alone does not: only a record read after it.
    f.states.Published(f.ups, Rec(ol, 2), {}, f.t0 + 5s, kWall0 + 5);
    EXPECT_TRUE(f.Last().fresh);
    f.states.PortState(f.ups, false, f.t0 + 5s);
    EXPECT_FALSE(f.Last().fresh);
    EXPECT_EQ(f.Last().stale_why, "port failed");
    f.states.PortState(f.ups, true, f.t0 + 5s);
    EXPECT_FALSE(f.Last().fresh);
    f.states.Published(f.ups, Rec(ol, 3), {}, f.t0 + 6s, kWall0 + 6);
    EXPECT_TRUE(f.Last().fresh);
    EXPECT_EQ(f.Last().record.seq, 3);

    // Each state handed out is newer than the one before.
    for (std::size_t i = 1; i < f.emitted.size(); ++i)
        EXPECT_GT(f.emitted[i].version, f.emitted[i - 1].version);
}

// A reload's battery.charge.low changes the status of a record already
// there, at once and for every export (one state handed out).
TEST(UpsStates, ANewChargeLimitChangesTheStatusOfTheRecordThere) {
    Fixture f;
    f.states.Published(f.ups, Rec(RecordWith("10000001", "25"), 1), {}, f.t0, kWall0);
    EXPECT_EQ(f.Last().status, "OB");
    EXPECT_EQ(f.Last().low.charge, 20);
    const std::size_t before = f.emitted.size();
    f.states.Retune(StateConfig{1.0, {30, 180}, 60.0}, f.t0 + 1s);
    ASSERT_EQ(f.emitted.size(), before + 1);
    EXPECT_EQ(f.Last().status, "OB LB");
    EXPECT_EQ(f.Last().low.charge, 30);
    EXPECT_EQ(f.Last().record.seq, 1);
    f.states.Retune(StateConfig{1.0, {30, 180}, 60.0}, f.t0 + 1s);
    EXPECT_EQ(f.emitted.size(), before + 1) << "the same settings change nothing";
    // A longer interval makes the age limit longer too.
    f.states.Retune(StateConfig{2.0, {30, 180}, 60.0}, f.t0 + 5s);
    EXPECT_TRUE(f.Last().fresh);
    f.states.Tick(f.t0 + 6001ms);
    EXPECT_FALSE(f.Last().fresh);
}

TEST(UpsStates, RaisedThresholdAlarmsAndTheUpsFailureSayAlarm) {
    struct Case {
        const char* q1_status;
        std::vector<jx3host::ThresholdAlarm> alarms;
        const char* status;
        const char* alarm;
    };
    const Case cases[] = {
        {"00000001", {Alarm("hot", false)}, "OL", ""},
        {"00000001", {Alarm("hot", true)}, "OL ALARM", "hot: ups.temperature above 40"},
        {"00000001",
         {Alarm("hot", true), Alarm("cold", false), Alarm("fan", true)},
         "OL ALARM",
         "hot: ups.temperature above 40; fan: ups.temperature above 40"},
        // The UPS's own failure bit: one ALARM for both.
        {"00010001", {Alarm("hot", true)}, "OL ALARM", "UPS failed; hot: ups.temperature above 40"},
        {"00010001", {}, "OL ALARM", "UPS failed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The status bits beyond the first are the annex's.
        jx3host::PublishedRecord rec = Rec(RecordWith(c.q1_status, "100"), 1);
        rec.annex = jx3::Annex{};
        rec.annex->q1_status = c.q1_status;
        f.states.Published(f.ups, rec, c.alarms, f.t0, kWall0);
        EXPECT_EQ(f.Last().status, c.status) << c.q1_status;
        EXPECT_EQ(f.Last().alarm, c.alarm) << c.q1_status;
        EXPECT_EQ(f.Last().alarms.size(), c.alarms.size());
    }
}

TEST(UpsStates, ForcedShutdownLeadsTheStatus) {
    Fixture f;
    EXPECT_FALSE(f.states.ForceShutdown(8, f.t0)) << "no such UPS";
    f.states.Published(f.ups, Rec(RecordWith("11000001", "15"), 1), {}, f.t0, kWall0);
    EXPECT_EQ(f.Last().status, "OB LB");
    EXPECT_TRUE(f.states.ForceShutdown(7, f.t0));
    EXPECT_TRUE(f.Last().fsd);
    EXPECT_EQ(f.Last().status, "FSD OB LB");
    EXPECT_TRUE(f.Last().HasFlag("FSD"));
    EXPECT_TRUE(f.Last().HasFlag("LB"));
    EXPECT_FALSE(f.Last().HasFlag("L"));
    // Held over new records, even one back on line (for less than the
    // time).
    f.states.Published(f.ups, Rec(RecordWith("00000001", "90"), 2), {}, f.t0 + 1s, kWall0 + 1);
    EXPECT_EQ(f.Last().status, "FSD OL");
}

}  // namespace
}  // namespace jx3state
