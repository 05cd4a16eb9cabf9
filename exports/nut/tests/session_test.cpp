// One connection's session against a registry: the answers the clients get
// for every request, staleness, and logging in.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "engine/commands.h"
#include "engine/ups_states.h"
#include "exports/nut/protocol.h"
#include "exports/nut/registry.h"
#include "exports/nut/settings.h"
#include "exports/nut/tests/nut_test_support.h"
#include "model/jx3_50m_readings.h"

namespace jx3nut {
namespace {

using namespace std::chrono_literals;

jx3engine::UpsInfo Info(uint32_t id, const std::string& name) {
    jx3engine::UpsInfo u;
    u.data_id = id;
    u.name = name;
    u.port = "/dev/ttyUSB" + std::to_string(id);
    return u;
}

// Wall-clock seconds of the test's t0.
constexpr std::time_t kWall0 = 1800000000;

// A record polled at `t` seconds after t0 (restored: saved then).
jx3engine::PublishedRecord Rec(std::vector<unsigned char> bytes, bool restored = false,
                               std::time_t t = 0) {
    jx3engine::PublishedRecord r;
    r.record = std::move(bytes);
    r.restored = restored;
    r.unix_time = kWall0 + t;
    return r;
}

// Two UPSes: "jx3-1" with a record published at t0, "rack-b" with none.
// Rounds every second, so a record is stale after three. The registry is
// fed as the host feeds it: by the host's state of each UPS.
struct Bench {
    explicit Bench(std::vector<User> users = {})
        : reg(std::move(users),
              [this](const jx3engine::UpsInfo& u) { return states.ForceShutdown(u.data_id, t0); }) {
        reg.SetUpses({one, two});
        states.SetUpses({one, two});
        PortState(one, true);
        PortState(two, true);
        jx3engine::PublishedRecord first = Rec(record);
        // The RT text as the host's annex keeps it.
        first.annex.emplace();
        for (const jx3sim::SimField& f : sim.Fields(jx3driver::Answer::RT))
            first.annex->rt_text.push_back(f.text);
        Published(one, first, t0, kWall0);
    }
    void Published(const jx3engine::UpsInfo& u, const jx3engine::PublishedRecord& rec,
                   Clock::time_point now, std::time_t wall) {
        states.Published(u, rec, {}, now, wall);
    }
    void PortState(const jx3engine::UpsInfo& u, bool open) { states.PortState(u, open, t0); }
    void Retune(double interval, int charge_low) {
        states.Retune(jx3engine::StateConfig{interval, {charge_low, 180}, 60.0}, t0);
    }
    // The answer to `line` at `now` (the host's staleness timer run first),
    // a login check run at once.
    std::string Ask(Session& s, const std::string& line, Clock::time_point now) {
        states.Tick(now);
        Reply r = s.Handle(line, now);
        if (r.login) {
            const std::string stand_in = users_hash.empty() ? HashFor() : users_hash;
            r = s.FinishLogin(CheckLogin(*r.login, stand_in));
        }
        return r.text;
    }
    std::string Ask(Session& s, const std::string& line) { return Ask(s, line, t0 + 1s); }
    static std::string HashFor() { return nuttest::HashOf("x"); }

    jx3engine::UpsInfo one = Info(1, "jx3-1");
    jx3engine::UpsInfo two = Info(2, "rack-b");
    jx3sim::Simulator sim{jx3sim::SimOptions{}};
    std::vector<unsigned char> record = nuttest::RecordOf(sim);
    Clock::time_point t0 = Clock::time_point{} + 1000s;
    Registry reg;
    jx3engine::UpsStates states{jx3engine::StateConfig{1.0, {20, 180}, 60.0},
                                [this](const jx3engine::UpsInfo& u, const jx3engine::UpsState& st) {
                                    reg.SetState(u, st);
                                }};
    std::string users_hash;
};

TEST(Session, AnswersEachRequestInTheProtocolsWords) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    const std::string desc1 = "\"JX3-50M three-phase UPS, data id 1, polled on /dev/ttyUSB1\"";
    struct Case {
        const char* request;
        std::string answer;
    };
    const Case cases[] = {
        {"NETVER", "1.3\n"},
        {"HELP",
         "Commands: HELP VER GET LIST SET INSTCMD LOGIN LOGOUT USERNAME PASSWORD STARTTLS FSD\n"},
        {"STARTTLS", "ERR FEATURE-NOT-CONFIGURED\n"},
        {"LIST UPS",
         "BEGIN LIST UPS\nUPS jx3-1 " + desc1 +
             "\nUPS rack-b \"JX3-50M three-phase UPS, data id 2, polled on /dev/ttyUSB2\"\n"
             "END LIST UPS\n"},
        {"LIST RW jx3-1", "BEGIN LIST RW jx3-1\nEND LIST RW jx3-1\n"},
        {"LIST CMD rack-b", "BEGIN LIST CMD rack-b\nEND LIST CMD rack-b\n"},
        {"LIST ENUM jx3-1 ups.status",
         "BEGIN LIST ENUM jx3-1 ups.status\nEND LIST ENUM jx3-1 ups.status\n"},
        {"LIST RANGE jx3-1 input.voltage",
         "BEGIN LIST RANGE jx3-1 input.voltage\nEND LIST RANGE jx3-1 input.voltage\n"},
        {"LIST ENUM jx3-1 no.such", "ERR VAR-NOT-SUPPORTED\n"},
        {"LIST CLIENT jx3-1", "ERR ACCESS-DENIED\n"},  // only for a user of the UPS
        {"LIST VAR nope", "ERR UNKNOWN-UPS\n"},
        {"LIST VAR rack-b", "ERR DATA-STALE\n"},  // nothing published yet
        {"LIST", "ERR INVALID-ARGUMENT\n"},
        {"LIST VAR", "ERR INVALID-ARGUMENT\n"},
        {"LIST VAR jx3-1 extra", "ERR INVALID-ARGUMENT\n"},
        {"LIST THINGS jx3-1", "ERR INVALID-ARGUMENT\n"},
        {"GET VAR jx3-1 input.voltage", "VAR jx3-1 input.voltage \"221.3\"\n"},
        {"GET VAR jx3-1 rt.power.factor", "ERR VAR-NOT-SUPPORTED\n"},
        {"GET VAR jx3-1 ups.status", "VAR jx3-1 ups.status \"OL\"\n"},
        {"GET VAR jx3-1 battery.charge.low", "VAR jx3-1 battery.charge.low \"20\"\n"},
        {"GET VAR \"jx3-1\" \"output.phases\"", "VAR jx3-1 output.phases \"3\"\n"},
        {"GET VAR rack-b ups.status", "ERR DATA-STALE\n"},
        {"GET VAR nope ups.status", "ERR UNKNOWN-UPS\n"},
        {"GET TYPE jx3-1 input.voltage", "TYPE jx3-1 input.voltage NUMBER\n"},
        {"GET TYPE jx3-1 ups.status", "TYPE jx3-1 ups.status STRING:64\n"},
        {"GET TYPE rack-b driver.name", "TYPE rack-b driver.name STRING:64\n"},
        {"GET TYPE jx3-1 no.such", "ERR VAR-NOT-SUPPORTED\n"},
        {"GET DESC jx3-1 input.frequency", "DESC jx3-1 input.frequency \"Input frequency (Hz)\"\n"},
        {"GET UPSDESC jx3-1", "UPSDESC jx3-1 " + desc1 + "\n"},
        {"GET NUMLOGINS jx3-1", "NUMLOGINS jx3-1 0\n"},
        {"GET NUMVARS rack-b", "ERR DATA-STALE\n"},
        {"GET", "ERR INVALID-ARGUMENT\n"},
        {"GET VAR jx3-1", "ERR INVALID-ARGUMENT\n"},
        {"GET SOMETHING jx3-1", "ERR INVALID-ARGUMENT\n"},
        // Commands and settings need USERNAME and PASSWORD first.
        {"SET VAR jx3-1 battery.charge.low 30", "ERR USERNAME-REQUIRED\n"},
        {"INSTCMD jx3-1 test.battery.start", "ERR USERNAME-REQUIRED\n"},
        {"INSTCMD nope beeper.toggle", "ERR UNKNOWN-UPS\n"},
        {"SET SOMETHING jx3-1 x", "ERR INVALID-ARGUMENT\n"},
        {"GET TRACKING", "OFF\n"},
        {"GET TRACKING 0a0a0a0a-0000-0000-0000-000000000000", "ERR UNKNOWN\n"},
        {"SET TRACKING MAYBE", "ERR INVALID-ARGUMENT\n"},
        // This server takes no commands: none listed or described.
        {"GET CMDDESC jx3-1 beeper.toggle", "ERR CMD-NOT-SUPPORTED\n"},
        {"GET VAR jx3-1 ups.delay.shutdown", "ERR VAR-NOT-SUPPORTED\n"},
        {"FSD jx3-1", "ERR ACCESS-DENIED\n"},
        {"PRIMARY jx3-1", "ERR ACCESS-DENIED\n"},  // not logged in
        {"MASTER jx3-1", "ERR ACCESS-DENIED\n"},
        {"PRIMARY nope", "ERR UNKNOWN-UPS\n"},
        {"LOGIN jx3-1", "ERR USERNAME-REQUIRED\n"},
        {"get var jx3-1 ups.status", "ERR UNKNOWN-COMMAND\n"},
        {"\x01\xff binary", "ERR UNKNOWN-COMMAND\n"},
        {"GET VAR \"jx3-1 ups.status", "ERR INVALID-ARGUMENT\n"},  // quote left open
        {"", ""},
        {"   ", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(srv.Ask(s, c.request), c.answer) << c.request;
    EXPECT_EQ(srv.Ask(s, "VER").rfind("jx3-host ", 0), 0u);
    const Reply bye = s.Handle("LOGOUT", srv.t0);
    EXPECT_EQ(bye.text, "OK Goodbye\n");
    EXPECT_TRUE(bye.close);
}

// What the UPS is comes from its port's configuration; the RT fields are
// the text the UPS sent, not the record's cut or wrapped copy of it; a
// record whose text was not kept (an older row) serves no RT field.
TEST(Session, IdentityFromTheConfigurationAndRtFieldsAsSent) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    jx3engine::UpsInfo named = srv.one;
    named.ident = {"Acme Power", "JX3-50M/40", "SN 0042"};
    srv.reg.SetUpses({named, srv.two});
    jx3engine::PublishedRecord rec = Rec(srv.record);
    rec.annex.emplace();
    rec.annex->rt_text = {"JX3-50M-LONG", "V1.2", "50KVA", "3P", "-5",
                          "0001",         "50",   "220.5", "",   "16"};
    srv.Published(named, rec, srv.t0, kWall0);
    const std::pair<const char*, const char*> want[] = {
        {"ups.mfr", "\"Acme Power\""}, {"ups.model", "\"JX3-50M/40\""},
        {"ups.serial", "\"SN 0042\""}, {"jx3.rt.field0", "\"JX3-50M-LONG\""},
        {"jx3.rt.field4", "\"-5\""},   {"jx3.rt.field5", "\"0001\""},
        {"jx3.rt.field9", "\"16\""},
    };
    for (const auto& [name, value] : want)
        EXPECT_EQ(srv.Ask(s, std::string("GET VAR jx3-1 ") + name),
                  std::string("VAR jx3-1 ") + name + " " + value + "\n");
    // An empty field is no variable; another UPS configured without them has none.
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 jx3.rt.field8"), "ERR VAR-NOT-SUPPORTED\n");
    EXPECT_EQ(srv.Ask(s, "GET VAR rack-b ups.mfr").rfind("ERR ", 0), 0u);
    rec.annex->rt_text.clear();
    srv.Published(named, rec, srv.t0 + 1s, kWall0 + 1);
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 jx3.rt.field0"), "ERR VAR-NOT-SUPPORTED\n");
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 ups.mfr"), "VAR jx3-1 ups.mfr \"Acme Power\"\n");
}

TEST(Session, ListVarHasEveryReadingAsSentAndTheUpsVariables) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    const std::string answer = srv.Ask(s, "LIST VAR jx3-1");
    std::vector<std::string> lines;
    for (std::size_t at = 0, nl; (nl = answer.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(answer.substr(at, nl - at));
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "BEGIN LIST VAR jx3-1");
    EXPECT_EQ(lines.back(), "END LIST VAR jx3-1");
    std::map<std::string, std::string> vars;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        std::vector<std::string> w;
        ASSERT_TRUE(SplitWords(lines[i], &w)) << lines[i];
        ASSERT_EQ(w.size(), 4u) << lines[i];
        EXPECT_EQ(w[0], "VAR");
        EXPECT_EQ(w[1], "jx3-1");
        EXPECT_TRUE(vars.emplace(w[2], w[3]).second) << "twice: " << w[2];
    }
    // Each reading is the simulator's field text (the built-in answers are
    // written with the decimals the field keeps).
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        const jx3driver::FieldRow& f = jx3model::FieldOf(r);
        std::string sent = srv.sim.Fields(f.answer).at(f.index).text;
        sent.erase(0, std::min(sent.find_first_not_of('0'), sent.size() - 1));
        if (sent[0] == '.') sent.insert(0, "0");
        EXPECT_EQ(vars[r.name], sent) << r.name;
    }
    const std::pair<const char*, const char*> fixed[] = {
        {"ups.status", "OL"},           {"battery.charge.low", "20"},
        {"battery.runtime.low", "180"}, {"input.phases", "3"},
        {"output.phases", "3"},         {"device.type", "ups"},
        {"driver.name", "jx3_50m"},     {"ups.test.result", "No test initiated"},
    };
    for (const auto& [name, value] : fixed) EXPECT_EQ(vars[name], value) << name;
    EXPECT_FALSE(vars["driver.version"].empty());
    EXPECT_EQ(vars["driver.parameter.port"], "/dev/ttyUSB1");
    EXPECT_EQ(vars["driver.parameter.pollinterval"], "1");
    // The RT answer's fields by position, nothing claimed of their meaning.
    std::size_t rt = 0;
    for (const jx3sim::SimField& f : srv.sim.Fields(jx3driver::Answer::RT)) {
        const std::string name = "jx3.rt.field" + std::to_string(rt++);
        ASSERT_EQ(vars.count(name), 1u) << name;
        EXPECT_EQ(vars[name].empty(), false) << name << " of " << f.text;
    }
    EXPECT_EQ(vars["jx3.rt.field0"], srv.sim.Fields(jx3driver::Answer::RT).at(0).text);
    // Maker, model and serial only where the port's configuration says.
    for (const char* guess :
         {"ups.model", "ups.mfr", "ups.serial", "input.voltage.nominal", "output.L1.load"})
        EXPECT_EQ(vars.count(guess), 0u) << guess;
    EXPECT_EQ(vars.size(), jx3model::kReadingCount + 11 + rt);
    EXPECT_EQ(srv.Ask(s, "GET NUMVARS jx3-1"),
              "NUMVARS jx3-1 " + std::to_string(vars.size()) + "\n");
    // Every variable served has a type and a description.
    for (const auto& [name, value] : vars) {
        EXPECT_EQ(srv.Ask(s, "GET TYPE jx3-1 " + name).rfind("TYPE jx3-1 " + name + " ", 0), 0u);
        EXPECT_EQ(srv.Ask(s, "GET DESC jx3-1 " + name).rfind("DESC jx3-1 " + name + " \"", 0), 0u);
    }
}

TEST(Session, StatusFollowsThePowerSourceAndTheChargeLimit) {
    struct Case {
        const char* q1_status;
        const char* charge;
        const char* status;
    };
    const Case cases[] = {
        {"00000001", "15", "OL"},
        {"10000001", "21", "OB"},
        {"10000001", "20", "OB LB"},
        {"10000001", "3", "OB LB"},
    };
    for (const Case& c : cases) {
        Json::Value sc(Json::objectValue);
        for (const char* q : {"Q1", "Q6"}) sc[q] = Json::Value(Json::arrayValue);
        jx3sim::Simulator base{jx3sim::SimOptions{}};
        for (const jx3sim::SimField& f : base.Fields(jx3driver::Answer::Q1))
            sc["Q1"].append(f.text);
        for (const jx3sim::SimField& f : base.Fields(jx3driver::Answer::Q6))
            sc["Q6"].append(f.text);
        sc["Q1"][7] = c.q1_status;
        sc["Q6"][15] = c.charge;
        jx3sim::SimOptions o;
        o.scenario = sc;
        Bench srv;
        srv.Published(srv.one, Rec(nuttest::RecordOf(jx3sim::Simulator(o))), srv.t0, kWall0);
        Session s(srv.reg, 1, "127.0.0.1");
        EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 ups.status"),
                  std::string("VAR jx3-1 ups.status \"") + c.status + "\"\n")
            << c.q1_status << " at " << c.charge << "%";
    }
}

// What a UPS is answered with is made once per change and kept: each of
// LIST VAR, GET VAR and NUMVARS follows a new record, the host's own alarm
// coming and going, and a UPS renamed, whichever of them was asked before.
TEST(Session, AnswersFollowEveryChangeOfWhatIsServed) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    auto listed = [&](const std::string& ups, const std::string& var) {
        const std::string list = srv.Ask(s, "LIST VAR " + ups);
        const std::string head = "VAR " + ups + " " + var + " ";
        const std::size_t at = list.find("\n" + head);
        return at == std::string::npos
                   ? std::string("(none)")
                   : list.substr(at + 1, list.find('\n', at + 1) - at - 1) + "\n";
    };
    auto count = [&](const std::string& ups) {
        const std::string list = srv.Ask(s, "LIST VAR " + ups);
        std::size_t n = 0;
        for (std::size_t at = list.find("\nVAR "); at != std::string::npos;
             at = list.find("\nVAR ", at + 1))
            ++n;
        return n;
    };
    auto expect_served = [&](const std::string& ups, const std::string& var,
                             const std::string& line, const char* when) {
        EXPECT_EQ(srv.Ask(s, "GET VAR " + ups + " " + var), line) << when;
        EXPECT_EQ(listed(ups, var), line) << when;
        EXPECT_EQ(srv.Ask(s, "GET NUMVARS " + ups),
                  "NUMVARS " + ups + " " + std::to_string(count(ups)) + "\n")
            << when;
    };
    expect_served("jx3-1", "input.voltage", "VAR jx3-1 input.voltage \"221.3\"\n", "first record");

    // A new record with another input voltage.
    std::vector<unsigned char> next = srv.record;
    const jx3model::ReadingRow* v = jx3model::ReadingByName("input.voltage");
    ASSERT_NE(v, nullptr);
    next[jx3model::FieldOf(*v).offset] = 0x9A;  // 2202: 220.2 V
    next[jx3model::FieldOf(*v).offset + 1] = 0x08;
    srv.Published(srv.one, Rec(next, false, 1), srv.t0 + 1s, kWall0 + 1);
    expect_served("jx3-1", "input.voltage", "VAR jx3-1 input.voltage \"220.2\"\n", "new record");
    // (A record without the RT answer's text: its fields are served no more.)
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 jx3.rt.field0"), "ERR VAR-NOT-SUPPORTED\n");
    const std::size_t before = count("jx3-1");

    // The host's own warning: ALARM joins the status, ups.alarm appears.
    srv.reg.SetAlarm("Database writes failing: records held in memory");
    expect_served("jx3-1", "ups.status", "VAR jx3-1 ups.status \"OL ALARM\"\n", "alarm set");
    expect_served("jx3-1", "ups.alarm",
                  "VAR jx3-1 ups.alarm \"Database writes failing: records held in memory\"\n",
                  "alarm set");
    EXPECT_EQ(count("jx3-1"), before + 1);
    srv.reg.SetAlarm("");
    expect_served("jx3-1", "ups.status", "VAR jx3-1 ups.status \"OL\"\n", "alarm cleared");
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 ups.alarm"), "ERR VAR-NOT-SUPPORTED\n");
    EXPECT_EQ(count("jx3-1"), before);

    // Renamed at a reload: its lines carry the new name, the old one is gone.
    jx3engine::UpsInfo renamed = srv.one;
    renamed.name = "hall-a";
    srv.reg.SetUpses({renamed, srv.two});
    expect_served("hall-a", "input.voltage", "VAR hall-a input.voltage \"220.2\"\n", "renamed");
    EXPECT_EQ(srv.Ask(s, "LIST VAR jx3-1"), "ERR UNKNOWN-UPS\n");
}

TEST(Session, ServesOnlyACurrentRecord) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    const std::string ok = "VAR jx3-1 device.type \"ups\"\n";
    const std::string stale = "ERR DATA-STALE\n";
    const std::string ask = "GET VAR jx3-1 device.type";
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 3s), ok);  // three intervals old: still served
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 3001ms), stale);
    EXPECT_EQ(srv.Ask(s, "LIST VAR jx3-1", srv.t0 + 3001ms), stale);
    srv.Published(srv.one, Rec(srv.record), srv.t0 + 4s, kWall0 + 4);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 5s), ok);

    // The port failing makes the record stale at once, and reopening the
    // port alone does not make it current again.
    srv.PortState(srv.one, false);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 4s), stale);
    srv.PortState(srv.one, true);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 4s), stale);
    srv.Published(srv.one, Rec(srv.record), srv.t0 + 6s, kWall0 + 6);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 6s), ok);

    // A record restored from the cache at start counts from the time it was
    // polled: served while that is within three intervals, not at all when
    // that time is unknown or ahead of the clock.
    struct Restored {
        std::time_t saved;  // wall seconds after t0
        bool served_now;    // at t0 + 10 s
        bool served_later;  // at t0 + 11.5 s
    };
    const Restored restored[] = {
        {10, true, true}, {8, true, false}, {7, true, false}, {6, false, false}, {11, false, false},
    };
    for (const Restored& r : restored) {
        srv.Published(srv.one, Rec(srv.record, true, r.saved), srv.t0 + 10s, kWall0 + 10);
        EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 10s), r.served_now ? ok : stale) << r.saved;
        EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 11500ms), r.served_later ? ok : stale) << r.saved;
    }
    jx3engine::PublishedRecord unknown = Rec(srv.record, true);
    unknown.unix_time = 0;
    srv.Published(srv.one, unknown, srv.t0 + 10s, kWall0 + 10);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 10s), stale);

    // What is not a whole record is not taken.
    srv.Published(srv.one, Rec(srv.record), srv.t0 + 8s, kWall0 + 8);
    srv.Published(srv.one, Rec({1, 2, 3}), srv.t0 + 8s, kWall0 + 8);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 8s), ok);
}

// A reload may give the host another interval and battery.charge.low: the
// age limit and the status follow.
TEST(Session, FollowsTheHostsIntervalAndChargeLimit) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    const std::string ask = "GET VAR jx3-1 battery.charge.low";
    // With the bench's interval of 1 s the limit is 3 s, so the record from t0 is too old at 5 s.
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 5s), "ERR DATA-STALE\n");
    // At 2 s the limit becomes 6 s, and the same record is current again without a new round.
    srv.Retune(2.0, 25);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 5s), "VAR jx3-1 battery.charge.low \"25\"\n");
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 6001ms), "ERR DATA-STALE\n");
    // Shortening works on the same record too: at 0.5 s the limit is 1.5 s, and 1.6 s is past it.
    srv.Retune(0.5, 20);
    EXPECT_EQ(srv.Ask(s, ask, srv.t0 + 1600ms), "ERR DATA-STALE\n");
}

// FSD goes to the host only from a primary logged in to that UPS, and is
// then in ups.status for every client.
TEST(Session, OnlyAPrimaryLoggedInToTheUpsSetsFsd) {
    // The list names the UPSes the user may log in to; the last value says whether the user may be
    // primary. So monuser can log in to jx3-1 but not act as its primary.
    User mon{"monuser", nuttest::HashOf("secret"), {"jx3-1"}, false};
    User admin{"admin", nuttest::HashOf("pw"), {"jx3-1", "rack-b"}, true};
    Bench srv({mon, admin});
    struct Case {
        std::vector<std::string> requests;
        std::string last_answer;
    };
    // The checks show in the answers: a missing argument and an unknown UPS are reported even
    // without a login, before the question of rights. The last case is a primary allowed on both
    // UPSes, but logged in to the other one.
    const Case cases[] = {
        {{"FSD jx3-1"}, "ERR ACCESS-DENIED\n"},
        {{"FSD"}, "ERR INVALID-ARGUMENT\n"},
        {{"FSD nope"}, "ERR UNKNOWN-UPS\n"},
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN jx3-1", "FSD jx3-1"},
         "ERR ACCESS-DENIED\n"},
        {{"USERNAME admin", "PASSWORD pw", "LOGIN rack-b", "FSD jx3-1"}, "ERR ACCESS-DENIED\n"},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        Session s(srv.reg, id++, "127.0.0.1");
        std::string last;
        for (const std::string& r : c.requests) {
            last = srv.Ask(s, r);
        }
        EXPECT_EQ(last, c.last_answer) << ::testing::PrintToString(c.requests);
        s.End();
    }
    Session reader(srv.reg, 50, "127.0.0.1");
    // Still plain OL on the bench that all the cases shared, so the refused requests left no
    // trace.
    EXPECT_EQ(srv.Ask(reader, "GET VAR jx3-1 ups.status"), "VAR jx3-1 ups.status \"OL\"\n");
    Session primary(srv.reg, 51, "127.0.0.1");
    for (const char* r : {"USERNAME admin", "PASSWORD pw", "LOGIN jx3-1", "PRIMARY jx3-1"})
        srv.Ask(primary, r);
    EXPECT_EQ(srv.Ask(primary, "FSD jx3-1"), "OK FSD-SET\n");
    // No record is published in between. The request goes through the registry's callback to the
    // host's states, which report the new status back to the registry that both sessions read.
    EXPECT_EQ(srv.Ask(reader, "GET VAR jx3-1 ups.status"), "VAR jx3-1 ups.status \"FSD OL\"\n");
}

TEST(Session, LoginNeedsAUserAllowedOnThatUps) {
    User mon{"monuser", nuttest::HashOf("secret"), {"jx3-1"}, false};
    User admin{"admin", nuttest::HashOf("top \"secret\""), {"jx3-1", "rack-b"}, true};
    Bench srv({mon, admin});
    srv.users_hash = mon.password_hash;

    struct Case {
        std::vector<std::string> requests;
        std::string last_answer;
    };
    const Case cases[] = {
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN jx3-1"}, "OK\n"},
        {{"USERNAME monuser", "PASSWORD wrong", "LOGIN jx3-1"}, "ERR ACCESS-DENIED\n"},
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN rack-b"}, "ERR ACCESS-DENIED\n"},
        {{"USERNAME nobody", "PASSWORD secret", "LOGIN jx3-1"}, "ERR ACCESS-DENIED\n"},
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN nope"}, "ERR UNKNOWN-UPS\n"},
        {{"PASSWORD secret", "LOGIN jx3-1"}, "ERR USERNAME-REQUIRED\n"},
        {{"USERNAME monuser", "LOGIN jx3-1"}, "ERR PASSWORD-REQUIRED\n"},
        {{"USERNAME monuser", "USERNAME admin"}, "ERR ALREADY-SET-USERNAME\n"},
        {{"PASSWORD a", "PASSWORD b"}, "ERR ALREADY-SET-PASSWORD\n"},
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN jx3-1", "LOGIN jx3-1"},
         "ERR ALREADY-LOGGED-IN\n"},
        {{"USERNAME monuser", "PASSWORD secret", "LOGIN jx3-1", "PRIMARY jx3-1"},
         "ERR ACCESS-DENIED\n"},
        // A quoted password with escapes reaches the check as its bytes.
        {{"USERNAME admin", "PASSWORD \"top \\\"secret\\\"\"", "LOGIN rack-b", "PRIMARY rack-b"},
         "OK\n"},
        {{"USERNAME admin", "PASSWORD \"top \\\"secret\\\"\"", "LOGIN rack-b", "MASTER jx3-1"},
         "ERR ACCESS-DENIED\n"},  // logged in to the other UPS
        {{"USERNAME admin", "PASSWORD \"top \\\"secret\\\"\"", "LOGIN jx3-1", "MASTER jx3-1"},
         "OK\n"},
    };
    uint64_t id = 1;
    for (const Case& c : cases) {
        Session s(srv.reg, id++, "127.0.0.1");
        std::string last;
        for (const std::string& r : c.requests) last = srv.Ask(s, r);
        EXPECT_EQ(last, c.last_answer) << ::testing::PrintToString(c.requests);
        s.End();
    }

    // Logins count per UPS and go with their connection.
    Session a(srv.reg, 100, "192.0.2.7");
    Session b(srv.reg, 101, "::1");
    Session o(srv.reg, 102, "127.0.0.1");
    for (Session* s : {&a, &b}) {
        srv.Ask(*s, "USERNAME monuser");
        srv.Ask(*s, "PASSWORD secret");
        EXPECT_EQ(srv.Ask(*s, "LOGIN jx3-1"), "OK\n");
    }
    EXPECT_EQ(srv.Ask(o, "GET NUMLOGINS jx3-1"), "NUMLOGINS jx3-1 2\n");
    EXPECT_EQ(srv.Ask(o, "GET NUMLOGINS rack-b"), "NUMLOGINS rack-b 0\n");
    // Who is logged in, and from where, is told only to a logged-in user
    // of that UPS.
    EXPECT_EQ(srv.Ask(o, "LIST CLIENT jx3-1"), "ERR ACCESS-DENIED\n");
    EXPECT_EQ(srv.Ask(a, "LIST CLIENT rack-b"), "ERR ACCESS-DENIED\n");
    for (const char* r : {"USERNAME admin", "PASSWORD \"top \\\"secret\\\"\"", "LOGIN rack-b"})
        srv.Ask(o, r);
    EXPECT_EQ(srv.Ask(o, "LIST CLIENT jx3-1"),
              "BEGIN LIST CLIENT jx3-1\nCLIENT jx3-1 192.0.2.7\nCLIENT jx3-1 ::1\n"
              "END LIST CLIENT jx3-1\n");
    EXPECT_EQ(srv.Ask(a, "LIST CLIENT jx3-1").rfind("BEGIN LIST CLIENT jx3-1\n", 0), 0u);
    a.End();
    EXPECT_EQ(srv.Ask(o, "GET NUMLOGINS jx3-1"), "NUMLOGINS jx3-1 1\n");
    b.End();
}

// The UPS's text fields may hold '"' and '\\': served escaped, as the
// protocol quotes them, not dropped.
TEST(Session, QuotesAndBackslashesInTextAreEscaped) {
    Bench srv;
    const jx3driver::FieldRow* f = jx3driver::FieldByName("rt_field0_text");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(f->width, 5);
    // RT's text is served as the UPS sent it: the annex's, not the record's copy.
    jx3engine::PublishedRecord rec = Rec(srv.record);
    jx3model::Annex annex;
    annex.rt_text.assign(f->index + 1, "");
    annex.rt_text[f->index] = "a\"b\\c";
    rec.annex = annex;
    srv.Published(srv.one, rec, srv.t0, kWall0);
    Session s(srv.reg, 1, "127.0.0.1");
    const std::string var = "jx3.rt.field" + std::to_string(f->index);
    const std::string want = "VAR jx3-1 " + var + " \"a\\\"b\\\\c\"\n";
    EXPECT_EQ(srv.Ask(s, "GET VAR jx3-1 " + var), want);
    EXPECT_NE(srv.Ask(s, "LIST VAR jx3-1").find(want), std::string::npos);
    // And read back by the protocol's own word splitting, it is the text.
    std::vector<std::string> words;
    ASSERT_TRUE(SplitWords(want.substr(0, want.size() - 1), &words));
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[3], "a\"b\\c");
}

TEST(Session, LoginIsRefusedWithoutUsers) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    srv.Ask(s, "USERNAME monuser");
    srv.Ask(s, "PASSWORD secret");
    // Not through Ask, which would run a pending check itself and hide whether there was one.
    const Reply r = s.Handle("LOGIN jx3-1", srv.t0);
    EXPECT_FALSE(r.login);  // not even checked
    EXPECT_EQ(r.text, "ERR ACCESS-DENIED\n");
}

// With a certificate the server offers STARTTLS once; the connection
// goes over TLS after that answer, the session's state kept.
TEST(Session, StarttlsIsOfferedOnceWhenTheServerHasACertificate) {
    Bench srv;
    Session s(srv.reg, 1, "127.0.0.1");
    s.OfferTls(true);
    srv.Ask(s, "USERNAME monuser");
    const Reply first = s.Handle("STARTTLS", srv.t0);
    EXPECT_EQ(first.text, "OK STARTTLS\n");
    EXPECT_TRUE(first.start_tls);
    const Reply again = s.Handle("STARTTLS", srv.t0);
    EXPECT_EQ(again.text, "ERR ALREADY-SSL-MODE\n");
    EXPECT_FALSE(again.start_tls);
    EXPECT_EQ(srv.Ask(s, "USERNAME other"), "ERR ALREADY-SET-USERNAME\n");
    Session plain(srv.reg, 2, "127.0.0.1");
    const Reply refused = plain.Handle("STARTTLS", srv.t0);
    EXPECT_EQ(refused.text, "ERR FEATURE-NOT-CONFIGURED\n");
    EXPECT_FALSE(refused.start_tls);
}

TEST(Words, SplitsAndQuotesAsTheProtocolSays) {
    struct Case {
        const char* line;
        bool ok;
        std::vector<std::string> words;
    };
    // Inside quotes a backslash takes the next character as it is, so in the second of the failing
    // lines the last quote is part of the word and the quoting stays open. Empty quotes make an
    // empty word, while an empty line has no words and is still valid.
    const Case cases[] = {
        {"GET VAR ups x", true, {"GET", "VAR", "ups", "x"}},
        {"  GET\tVAR   ups ", true, {"GET", "VAR", "ups"}},
        {"PASSWORD \"a b\"", true, {"PASSWORD", "a b"}},
        {"PASSWORD \"a\\\"b\\\\c\"", true, {"PASSWORD", "a\"b\\c"}},
        {"PASSWORD \"\"", true, {"PASSWORD", ""}},
        {"PASSWORD a\\b", true, {"PASSWORD", "a\\b"}},  // a backslash outside quotes is kept
        {"PASSWORD \"abc", false, {}},
        {"PASSWORD \"abc\\\"", false, {}},
        {"", true, {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> w;
        EXPECT_EQ(SplitWords(c.line, &w), c.ok) << c.line;
        // On failure the words are not compared, so callers must not rely on what is left in the
        // vector.
        if (c.ok) {
            EXPECT_EQ(w, c.words) << c.line;
        }
    }
    EXPECT_EQ(Quote("plain"), "\"plain\"");
    EXPECT_EQ(Quote("a \"b\" \\c"), "\"a \\\"b\\\" \\\\c\"");
    // Quoting and splitting are inverses.
    const std::string odd = "x\"\\ \t\"y\\";
    std::vector<std::string> w;
    // The text holds a quote, backslashes, a blank and a tab. It has to come back as one word,
    // although blank and tab separate words outside quotes.
    ASSERT_TRUE(SplitWords("SET " + Quote(odd), &w));
    EXPECT_EQ(w, (std::vector<std::string>{"SET", odd}));
}

TEST(Lines, CutsAtNewlinesAndRefusesLongLines) {
    LineAssembler a;
    std::string line;
    // A request may arrive in pieces: without a newline nothing is handed out, and these six bytes
    // wait for the rest.
    a.Append("LIST U", 6);
    EXPECT_EQ(a.Next(&line), LineAssembler::Status::NeedMore);
    a.Append("PS\r\nVER\n\nNET", 12);
    // The line is joined from both pieces, and the '\r' before the newline is dropped.
    ASSERT_EQ(a.Next(&line), LineAssembler::Status::Line);
    EXPECT_EQ(line, "LIST UPS");
    ASSERT_EQ(a.Next(&line), LineAssembler::Status::Line);
    EXPECT_EQ(line, "VER");
    ASSERT_EQ(a.Next(&line), LineAssembler::Status::Line);
    // Two newlines in a row give an empty line, which is handed out and not skipped.
    EXPECT_EQ(line, "");
    EXPECT_EQ(a.Next(&line), LineAssembler::Status::NeedMore);
    // "NET" stays held as the start of the next line.
    EXPECT_EQ(a.held(), 3u);

    const std::string longest(kMaxLine, 'x');
    LineAssembler b;
    // The joined string is gone after this statement, so Append has to copy the bytes. The line
    // end, '\r' included, does not count against kMaxLine.
    b.Append((longest + "\r\n").data(), longest.size() + 2);
    ASSERT_EQ(b.Next(&line), LineAssembler::Status::Line);
    EXPECT_EQ(line, longest);

    LineAssembler c;  // one byte too many, newline already in
    c.Append((longest + "y\n").data(), longest.size() + 2);
    EXPECT_EQ(c.Next(&line), LineAssembler::Status::TooLong);

    LineAssembler d;  // too long before any newline comes
    d.Append(longest.data(), longest.size());
    // At exactly kMaxLine bytes a newline could still complete a valid line, so this is not
    // refused yet. One more byte settles it, and the refusal does not wait for a newline that may
    // never come.
    EXPECT_EQ(d.Next(&line), LineAssembler::Status::NeedMore);
    d.Append("z", 1);
    EXPECT_EQ(d.Next(&line), LineAssembler::Status::TooLong);
}

}  // namespace
}  // namespace jx3nut

namespace jx3nut {
namespace {

// INSTCMD and SET VAR against hooks in the test's hand: the password is
// checked (once per connection), the user's instcmds and actions decide,
// and tracking follows the command's outcome.
TEST(Session, CommandsNeedTheUsersPasswordAndPermission) {
    User admin{"admin", nuttest::HashOf("pw"), {"jx3-1"}, false};
    admin.instcmds = {"all", "shutdown.return"};
    admin.may_set = true;
    User mon{"mon", nuttest::HashOf("mon"), {"jx3-1"}, false};
    mon.instcmds = {"beeper.toggle"};
    User other{"other", nuttest::HashOf("o"), {"rack-b"}, false};
    other.instcmds = {"all"};
    Bench srv({admin, mon, other});
    std::vector<jx3engine::CommandRequest> asked;
    std::vector<jx3engine::CommandDone> dones;
    jx3engine::CommandDelays delays{30, 180};
    CommandHooks hooks;
    hooks.allowed = true;
    hooks.submit = [&](const jx3engine::CommandRequest& r, jx3engine::CommandDone done) {
        asked.push_back(r);
        dones.push_back(std::move(done));
        jx3engine::CommandSubmitted s;
        s.id = asked.size();
        return s;
    };
    hooks.delays = [&](uint32_t) { return std::optional<jx3engine::CommandDelays>(delays); };
    hooks.set_delay = [&](uint32_t, const std::string& var, const std::string& value,
                          const std::string&, const std::string&) {
        std::string why;
        return jx3engine::ParseDelay(var, value, &delays, &why);
    };
    srv.reg.SetCommands(hooks);

    const struct {
        std::vector<std::string> requests;
        std::string last_answer;
        std::size_t asked;  // commands handed to the host in all, after it
    } cases[] = {
        {{"USERNAME admin", "INSTCMD jx3-1 beeper.toggle"}, "ERR PASSWORD-REQUIRED\n", 0},
        {{"USERNAME admin", "PASSWORD wrong", "INSTCMD jx3-1 beeper.toggle"},
         "ERR ACCESS-DENIED\n",
         0},
        {{"USERNAME other", "PASSWORD o", "INSTCMD jx3-1 beeper.toggle"},
         "ERR ACCESS-DENIED\n",
         0},  // not a user of that UPS
        {{"USERNAME mon", "PASSWORD mon", "INSTCMD jx3-1 test.battery.start.quick"},
         "ERR ACCESS-DENIED\n",
         0},
        {{"USERNAME admin", "PASSWORD pw", "INSTCMD jx3-1 shutdown.stayoff"},
         "ERR ACCESS-DENIED\n",
         0},  // "all" is no shutdown
        {{"USERNAME admin", "PASSWORD pw", "INSTCMD jx3-1 load.off"}, "ERR CMD-NOT-SUPPORTED\n", 0},
        {{"USERNAME mon", "PASSWORD mon", "SET VAR jx3-1 ups.delay.shutdown 60"},
         "ERR ACCESS-DENIED\n",
         0},
        {{"USERNAME admin", "PASSWORD pw", "SET VAR jx3-1 ups.delay.shutdown 61"},
         "ERR INVALID-VALUE\n",
         0},
        {{"USERNAME admin", "PASSWORD pw", "SET VAR jx3-1 input.voltage 230"}, "ERR READONLY\n", 0},
        {{"USERNAME mon", "PASSWORD mon", "INSTCMD jx3-1 beeper.toggle"}, "OK\n", 1},
        {{"USERNAME admin", "PASSWORD pw", "INSTCMD jx3-1 shutdown.return"}, "OK\n", 2},
        {{"USERNAME admin", "PASSWORD pw", "INSTCMD jx3-1 test.battery.start 5"}, "OK\n", 3},
        {{"USERNAME admin", "PASSWORD pw", "SET VAR jx3-1 ups.delay.shutdown 60"}, "OK\n", 3},
    };
    uint64_t id = 100;
    for (const auto& c : cases) {
        Session s(srv.reg, id++, "127.0.0.1");
        std::string last;
        for (const std::string& r : c.requests) last = srv.Ask(s, r);
        EXPECT_EQ(last, c.last_answer) << ::testing::PrintToString(c.requests);
        EXPECT_EQ(asked.size(), c.asked) << ::testing::PrintToString(c.requests);
        s.End();
    }
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[1].who, "admin");
    EXPECT_EQ(asked[1].where, "UPS network client 127.0.0.1");
    EXPECT_TRUE(asked[1].may_shutdown);
    EXPECT_EQ(asked[2].value, "5");
    EXPECT_EQ(delays.shutdown, 60);

    // Tracking: the id answered, PENDING until the UPS took it; one
    // password check serves the connection's later requests.
    Session s(srv.reg, 200, "127.0.0.1");
    srv.Ask(s, "USERNAME admin");
    srv.Ask(s, "PASSWORD pw");
    EXPECT_EQ(srv.Ask(s, "SET TRACKING ON"), "OK\n");
    EXPECT_EQ(srv.Ask(s, "GET TRACKING"), "ON\n");
    const std::string ok = srv.Ask(s, "INSTCMD jx3-1 beeper.toggle");
    ASSERT_EQ(ok.rfind("OK TRACKING ", 0), 0u) << ok;
    const std::string tid = ok.substr(12, ok.size() - 13);
    EXPECT_EQ(tid.size(), 36u);
    EXPECT_EQ(srv.Ask(s, "GET TRACKING " + tid), "PENDING\n");
    jx3engine::CommandEvent e;
    e.outcome = jx3engine::CommandOutcome::Taken;
    dones.back()(e);
    EXPECT_EQ(srv.Ask(s, "GET TRACKING " + tid), "SUCCESS\n");
    const std::string ok2 = srv.Ask(s, "INSTCMD jx3-1 test.battery.start.quick");
    const std::string tid2 = ok2.substr(12, ok2.size() - 13);
    EXPECT_NE(tid2, tid);
    e.outcome = jx3engine::CommandOutcome::RefusedByUps;
    dones.back()(e);
    EXPECT_EQ(srv.Ask(s, "GET TRACKING " + tid2), "ERR FAILED\n");
    // The commands and the delays as the clients list them.
    EXPECT_NE(srv.Ask(s, "LIST CMD jx3-1").find("CMD jx3-1 shutdown.return\n"), std::string::npos);
    EXPECT_EQ(srv.Ask(s, "GET CMDDESC jx3-1 beeper.toggle"),
              "CMDDESC jx3-1 beeper.toggle \"Toggle the UPS beeper\"\n");
    EXPECT_EQ(srv.Ask(s, "LIST RW jx3-1"),
              "BEGIN LIST RW jx3-1\nRW jx3-1 ups.delay.shutdown \"60\"\nRW jx3-1 ups.delay.start "
              "\"180\"\nEND LIST RW jx3-1\n");
    EXPECT_EQ(srv.Ask(s, "GET TYPE jx3-1 ups.delay.start"),
              "TYPE jx3-1 ups.delay.start RW NUMBER\n");
    s.End();
}

}  // namespace
}  // namespace jx3nut
