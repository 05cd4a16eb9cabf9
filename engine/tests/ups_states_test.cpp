// The one state of each UPS: when it is stale, what its status and alarm
// say, and that every change (and only a change) is handed out.
#include "engine/ups_states.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/tests/sim_record.h"

namespace jx3engine {
namespace {

using namespace std::chrono_literals;

constexpr std::time_t kWall0 = 1800000000;

using jx3test::RecordWith;

PublishedRecord Rec(std::vector<unsigned char> bytes, int64_t seq) {
    PublishedRecord r;
    r.record = std::move(bytes);
    r.seq = seq;
    r.unix_time = kWall0;
    return r;
}

ThresholdAlarm Alarm(const std::string& signal, bool raised) {
    ThresholdAlarm a;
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
    const UpsState& Last() const { return emitted.back(); }

    UpsInfo ups;
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    std::vector<UpsState> emitted;
    UpsStates states{StateConfig{1.0, jx3model::LowLevels{20, 180}, 60.0},
                     [this](const UpsInfo& u, const UpsState& s) {
                         EXPECT_EQ(u.data_id, 7u);
                         emitted.push_back(s);
                     }};
};

TEST(UpsStates, StaleBeforeTheFirstRecordAfterThreeIntervalsAndAfterAPortFailure) {
    Fixture f;
    const UpsState* s = f.states.Find(7);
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
        std::vector<ThresholdAlarm> alarms;
        const char* status;
        const char* alarm;
    };
    const Case cases[] = {
        {"00000001", {Alarm("hot", false)}, "OL", ""},
        {"00000001",
         {Alarm("hot", true)},
         "OL ALARM",
         "hot: ups.temperature 31.5 \u00b0C above 40 \u00b0C"},
        {"00000001",
         {Alarm("hot", true), Alarm("cold", false), Alarm("fan", true)},
         "OL ALARM",
         "hot: ups.temperature 31.5 \u00b0C above 40 \u00b0C; fan: ups.temperature 31.5 \u00b0C "
         "above 40 \u00b0C"},
        // The UPS's own failure bit: one ALARM for both.
        {"00010001",
         {Alarm("hot", true)},
         "OL ALARM",
         "UPS failed; hot: ups.temperature 31.5 \u00b0C above 40 \u00b0C"},
        {"00010001", {}, "OL ALARM", "UPS failed"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // The status bits beyond the first are the annex's.
        PublishedRecord rec = Rec(RecordWith(c.q1_status, "100"), 1);
        rec.annex = jx3model::Annex{};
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
}  // namespace jx3engine

namespace jx3engine {
namespace {

// One UPS as the host feeds it, every second, FSD clearing after 10 s on
// line; each state and power event handed out is kept.
struct Outage {
    Outage() {
        ups.data_id = 7;
        ups.name = "jx3-7";
        states.SetUpses({ups});
        states.PortState(ups, true, t0);
    }
    // A record at t0 + `at` s: on line or on battery, with a charge.
    void Record(int at, bool on_battery, const char* charge = "90") {
        states.Published(ups, Rec(RecordWith(on_battery ? "10000001" : "00000001", charge), ++seq),
                         {}, t0 + std::chrono::seconds(at), kWall0 + at);
    }
    void Tick(int at) { states.Tick(t0 + std::chrono::seconds(at)); }
    bool Fsd() const { return states.Find(7)->fsd; }
    std::vector<std::string> Events() const {
        std::vector<std::string> out;
        for (const PowerEvent& e : events)
            out.push_back(std::string(jx3engine::PowerEventName(e.kind)) +
                          (e.detail.empty() ? "" : " " + e.detail) + (e.warning ? " !" : ""));
        return out;
    }

    UpsInfo ups;
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    int64_t seq = 0;
    std::vector<PowerEvent> events;
    UpsStates states{StateConfig{1.0, jx3model::LowLevels{20, 180}, 10.0}, nullptr,
                     [this](const UpsInfo& u, const PowerEvent& e) {
                         EXPECT_EQ(u.name, "jx3-7");
                         events.push_back(e);
                     }};
};

// FSD holds while the UPS is on battery and while nothing fresh says it is
// on line, and clears once it has been on line for the time, or at an
// administrator's word; a new FSD sets it again.
TEST(UpsStates, ForcedShutdownHoldsUntilTheLineHasBeenBackForTheTime) {
    struct Step {
        const char* what;
        std::function<void(Outage&)> act;
        bool fsd;
    };
    const std::vector<Step> steps = {
        {"on battery, FSD set",
         [](Outage& o) {
             o.Record(0, true, "15");
             o.states.ForceShutdown(7, o.t0);
         },
         true},
        {"on battery for long",
         [](Outage& o) {
             for (int t = 1; t <= 30; ++t) o.Record(t, true, "10");
         },
         true},
        {"back on line, 9 s",
         [](Outage& o) {
             for (int t = 31; t <= 40; ++t) o.Record(t, false);
         },
         true},
        {"on battery again", [](Outage& o) { o.Record(41, true); }, true},
        {"on line 9.9 s after that",
         [](Outage& o) {
             for (int t = 42; t <= 51; ++t) o.Record(t, false);
             o.states.Tick(o.t0 + 51900ms);
         },
         true},
        {"no record: stale", [](Outage& o) { o.Tick(60); }, true},
        {"records again, on line 9 s",
         [](Outage& o) {
             for (int t = 70; t <= 79; ++t) o.Record(t, false);
         },
         true},
        {"port failed",
         [](Outage& o) {
             o.states.PortState(o.ups, false, o.t0 + 80s);
             o.Tick(95);
         },
         true},
        {"port back, on line 10 s",
         [](Outage& o) {
             o.states.PortState(o.ups, true, o.t0 + 96s);
             for (int t = 96; t <= 105; ++t) o.Record(t, false);
             o.Tick(106);
         },
         false},
        {"a new FSD on line", [](Outage& o) { o.states.ForceShutdown(7, o.t0 + 107s); }, true},
        {"on line 9 s from the new FSD",
         [](Outage& o) {
             for (int t = 108; t <= 116; ++t) o.Record(t, false);
         },
         true},
        {"the timer alone: 10 s", [](Outage& o) { o.Tick(117); }, false},
        {"FSD on battery, cleared by an administrator",
         [](Outage& o) {
             o.Record(120, true);
             o.states.ForceShutdown(7, o.t0 + 120s);
             EXPECT_EQ(o.states.ClearForcedShutdown(7, o.t0 + 121s), UpsStates::Cleared::Cleared);
         },
         false},
        {"nothing to clear",
         [](Outage& o) {
             EXPECT_EQ(o.states.ClearForcedShutdown(7, o.t0 + 122s), UpsStates::Cleared::NotSet);
             EXPECT_EQ(o.states.ClearForcedShutdown(8, o.t0 + 122s), UpsStates::Cleared::NotPolled);
         },
         false},
    };
    Outage o;
    for (const Step& s : steps) {
        s.act(o);
        EXPECT_EQ(o.Fsd(), s.fsd) << s.what;
        EXPECT_EQ(o.states.Find(7)->HasFlag("FSD"), s.fsd) << s.what;
    }
}

// Before any record, FSD holds however long: nothing says the line is back.
TEST(UpsStates, ForcedShutdownWithoutARecordHolds) {
    Outage o;
    EXPECT_TRUE(o.states.ForceShutdown(7, o.t0));
    o.Tick(1000);
    EXPECT_TRUE(o.Fsd());
    EXPECT_EQ(o.states.Find(7)->status, "FSD");
    // The timer is asked for when FSD can clear, once the line is back.
    o.Record(1001, false);
    const std::optional<Clock::time_point> next = o.states.Tick(o.t0 + 1001s);
    ASSERT_TRUE(next);
    EXPECT_LE(*next, o.t0 + 1011s);
}

// The events of a whole outage, each once and in order, however many
// records repeat a state; a setting that makes a new state tells nothing.
TEST(UpsStates, EachPowerEventOnce) {
    Outage o;
    for (int t = 0; t < 3; ++t) o.Record(t, false);
    for (int t = 3; t < 6; ++t) o.Record(t, true, "50");
    for (int t = 6; t < 9; ++t) o.Record(t, true, "20");
    o.Record(9, true, "21");  // wavers above the level: no new event
    o.Record(10, true, "19");
    o.states.ForceShutdown(7, o.t0 + 10s);
    o.states.ForceShutdown(7, o.t0 + 10s);  // the primary says it again
    o.Tick(14);                             // no record for three intervals
    o.Record(15, true, "18");
    o.states.Retune(StateConfig{1.0, jx3model::LowLevels{25, 180}, 10.0}, o.t0 + 15s);
    for (int t = 16; t <= 27; ++t) o.Record(t, false);
    o.Tick(28);
    EXPECT_EQ(o.Events(), (std::vector<std::string>{
                              "on battery !",
                              "low battery !",
                              "forced shutdown set by a primary client !",
                              "communication lost no record for 3 s !",
                              "communication back",
                              "back on line",
                              "forced shutdown cleared after 10 s on line",
                          }));
}

// Many UPSes polled in turn, the caller ticking after every record as the
// host does: each record is one state computed, whatever the number of
// UPSes, and each goes stale at its own deadline, once, the ticks between
// deadlines computing nothing.
TEST(UpsStates, OneUpdatePerRecordAndEachStaleOnceAtItsOwnDeadline) {
    for (const std::size_t n : {1u, 32u, 256u}) {
        SCOPED_TRACE(n);
        std::vector<UpsInfo> upses(n);
        for (std::size_t i = 0; i < n; ++i) {
            upses[i].data_id = static_cast<uint32_t>(100 + i);
            upses[i].name = "jx3-" + std::to_string(i);
        }
        std::vector<std::string> stale;
        UpsStates states{StateConfig{1.0, jx3model::LowLevels{20, 180}, 60.0},
                         [&stale](const UpsInfo& u, const UpsState& s) {
                             if (!s.fresh && s.has_record) stale.push_back(u.name);
                         }};
        const Clock::time_point t0 = Clock::time_point{} + 1000s;
        states.SetUpses(upses);
        for (const UpsInfo& u : upses) states.PortState(u, true, t0);
        const auto ol = RecordWith("00000001", "100");
        // Two rounds of one second, the records spread over each.
        const auto at = [&](int round, std::size_t i) {
            return t0 + std::chrono::seconds(round) + std::chrono::microseconds(1000000 * i / n);
        };
        const uint64_t before = states.updates();
        int64_t seq = 0;
        for (int round = 0; round < 2; ++round)
            for (std::size_t i = 0; i < n; ++i) {
                states.Published(upses[i], Rec(ol, ++seq), {}, at(round, i), kWall0 + round);
                states.Tick(at(round, i));
            }
        EXPECT_EQ(states.updates() - before, 2 * n);
        EXPECT_TRUE(stale.empty());
        // The first deadline is the first UPS's last record plus three
        // intervals; ticks on the way there compute nothing.
        ASSERT_EQ(states.NextDue(), at(1, 0) + 3s + Clock::duration(1));
        const uint64_t quiet = states.updates();
        states.Tick(at(1, 0) + 3s);
        EXPECT_EQ(states.updates(), quiet);
        // Past every deadline in steps: each UPS turns stale once, in the
        // order its records came, and nothing is due after.
        for (std::size_t i = 0; i < n; ++i) states.Tick(at(1, i) + 3s + 1us);
        states.Tick(at(1, 0) + 10s);
        EXPECT_EQ(states.updates() - quiet, n);
        ASSERT_EQ(stale.size(), n);
        for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(stale[i], upses[i].name);
        EXPECT_EQ(states.NextDue(), std::nullopt);
        for (const UpsInfo& u : upses) {
            ASSERT_NE(states.Find(u.data_id), nullptr);
            EXPECT_EQ(states.Find(u.data_id)->stale_why, "no record for 3 s");
        }
    }
}

}  // namespace
}  // namespace jx3engine
