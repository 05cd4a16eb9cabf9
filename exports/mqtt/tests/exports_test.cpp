// What the exports say of a UPS, side by side against their real peers: the
// MQTT state (mosquitto and a persistent subscriber), the UPS network server
// (upsc) and the metrics page, all fed by the host's one state of the UPS.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <set>
#include <thread>

#include "exports/mqtt/tests/mqtt_support.h"
#include "http/tests/http_client.h"

namespace mqtt_test {
namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kWait = 60.0;  // bound on any one wait; none comes near it on a quiet machine

// The simulator's answers, fixed: `q1_status` is Q1's status bits (the
// first: on battery), `charge` Q6's battery charge.
std::string Scenario(const std::string& q1_status, const std::string& charge) {
    return R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", ")" +
           q1_status + R"("],
 "Q6": ["221.3", "222.1", "220.6", "50.1", "220.2", "219.7", "220.9", "49.9", "23", "25", "21",
        "217.9", "216.6", "31.5", "2293", ")" +
           charge + R"(", "L0", "00000000", "00000000", "11"]})";
}

void Rewrite(const std::string& path, const std::string& content) {
    e2e::WriteFile(path + ".new", content);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
}

bool Until(const std::function<bool()>& done, double timeout_s = kWait) {
    const auto end = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// The port a host's log says a listener was bound to, after `mark`.
uint16_t PortAfter(Process& host, const std::string& mark) {
    if (!host.WaitForStderr(mark, kWait)) return 0;
    static const std::regex port(R"(^([0-9]+))");
    const std::string err = host.Err();
    const std::string rest = err.substr(err.find(mark) + mark.size());
    std::smatch m;
    if (!std::regex_search(rest, m, port)) return 0;
    return static_cast<uint16_t>(std::stoul(m[1].str()));
}

// What upsc says of one variable: its value, or its error ("Error: ...").
std::string Upsc(uint16_t nut_port, const std::string& var) {
    Process p({"/bin/upsc", "jx3-1@127.0.0.1:" + std::to_string(nut_port), var});
    p.Wait(kWait);
    const auto out = p.OutLines();
    if (!out.empty()) return out.front();
    std::string err = p.Err();
    while (!err.empty() && err.back() == '\n') err.pop_back();
    return err.substr(err.rfind('\n') + 1);  // after upsc's own notes
}

std::string Page(uint16_t metrics_port) {
    const auto r = http_test::Get(metrics_port, "/metrics", kWait);
    return r ? r->body : "";
}

std::string SampleOf(const std::string& page, const std::string& series) {
    const std::string key = "\n" + series + " ";
    const std::size_t at = ("\n" + page).find(key);
    if (at == std::string::npos) return "";
    const std::size_t from = at + key.size() - 1;
    return page.substr(from, page.find('\n', from) - from);
}

std::string LastOn(const std::vector<Message>& m, const std::string& topic) {
    const auto p = Payloads(m, topic);
    return p.empty() ? "" : p.back();
}

std::string LastStatus(const std::vector<Message>& m) {
    const std::string p = LastOn(m, "jx3/jx3-1/state");
    return p.empty() ? "" : e2e::ParseJson(p)["status"].asString();
}

// A reload that raises battery.charge.low turns a record at 25 % on battery
// into low battery in every export at once, and a threshold alarm the host
// raised is in every export's status and alarms.
TEST(Exports, AReloadedChargeLimitAndARaisedAlarmAreTheSameInEveryExport) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario("10000001", "25"));
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    const std::string settings = dir / "settings.json";
    auto settings_with = [](int charge_low) {
        return R"({"batteryChargeLow": )" + std::to_string(charge_low) +
               R"(, "thresholdSetting": {"vin_high": {"Field": "input.voltage", "Threshold": 200}}})";
    };
    e2e::WriteFile(settings, settings_with(20));
    Process host(HostArgs({"--port", sim.port, "--interval", "1", "--db", dir / "host.db",
                           "--settings", settings, "--mqtt", broker.url(), "--nut-listen",
                           "127.0.0.1:0", "--metrics-listen", "0"}));
    const uint16_t nut = PortAfter(host, "UPS network server listening on 127.0.0.1:");
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(nut, 0) << host.Err();
    ASSERT_NE(metrics, 0) << host.Err();

    // On battery at 25 % above the limit of 20 %; input 221.3 V above its
    // threshold of 200 V.
    ASSERT_TRUE(sub.WaitFor(
        [](const std::vector<Message>& m) { return LastStatus(m) == "OB ALARM"; }, kWait))
        << host.Err();
    const Json::Value state = e2e::ParseJson(LastOn(sub.messages(), "jx3/jx3-1/state"));
    EXPECT_EQ(state["alarm"].asString(), "vin_high: input.voltage 221.3 V above 200 V");
    EXPECT_EQ(Upsc(nut, "ups.status"), "OB ALARM");
    EXPECT_EQ(Upsc(nut, "ups.alarm"), "vin_high: input.voltage 221.3 V above 200 V");
    EXPECT_EQ(Upsc(nut, "battery.charge.low"), "20");
    std::string page = Page(metrics);
    EXPECT_EQ(SampleOf(page, R"(ups_status{ups="jx3-1",flag="OB"})"), "1") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_status{ups="jx3-1",flag="LB"})"), "0") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_status{ups="jx3-1",flag="ALARM"})"), "1") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_alarm{ups="jx3-1",alarm="vin_high"})"), "1") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_battery_charge_low_ratio{ups="jx3-1"})"), "0.2") << page;

    Rewrite(settings, settings_with(30));
    host.Kill(SIGHUP);
    ASSERT_TRUE(host.WaitForStderr("reloaded", kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [](const std::vector<Message>& m) { return LastStatus(m) == "OB LB ALARM"; }, kWait))
        << host.Err();
    EXPECT_EQ(Upsc(nut, "ups.status"), "OB LB ALARM");
    EXPECT_EQ(Upsc(nut, "battery.charge.low"), "30");
    page = Page(metrics);
    EXPECT_EQ(SampleOf(page, R"(ups_status{ups="jx3-1",flag="LB"})"), "1") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_battery_charge_low_ratio{ups="jx3-1"})"), "0.3") << page;
    // The record lines after the reload say so too.
    const std::size_t lines = host.OutLines().size();
    ASSERT_TRUE(Until([&] { return host.ReadLine(0.5) && host.OutLines().size() > lines + 1; }));
    EXPECT_EQ(e2e::ParseJson(host.OutLines().back())["status"].asString(), "OB LB");
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kWait), 0) << host.Err();
}

// After an outage of the broker the held records come first, in order, on
// a topic of their own, each with its seq and time; the state topic gets
// only what is newest, so an old record never looks like now.
TEST(Exports, HeldRecordsComeOnTheirOwnTopicAndTheStateIsOnlyTheNewest) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    const std::string scenario = dir / "scenario.json";
    e2e::WriteFile(scenario, Scenario("00000001", "100"));
    e2e::Sim sim = e2e::StartSim({"--scenario", scenario});
    const std::string db = dir / "host.db";
    Process host(
        HostArgs({"--port", sim.port, "--interval", "0.2", "--db", db, "--mqtt", broker.url()}));
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return States(m).size() >= 2; }, kWait))
        << host.Err();

    // While the broker is away the UPS goes on battery and back.
    broker.Stop();
    const int64_t at_stop = MaxSeq(db);
    Rewrite(scenario, Scenario("10000001", "90"));
    sim.process->Kill(SIGHUP);
    ASSERT_TRUE(WaitForSeq(db, at_stop + 5, kWait)) << host.Err();
    Rewrite(scenario, Scenario("00000001", "95"));
    sim.process->Kill(SIGHUP);
    ASSERT_TRUE(WaitForSeq(db, MaxSeq(db) + 5, kWait)) << host.Err();
    broker.Start();
    const int64_t target = MaxSeq(db) + 3;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << broker.Log();

    // Every record arrived once in order; a state message never carries a
    // record older than a held one that came before it.
    int64_t last = 0;
    int64_t newest_held = 0;
    std::size_t held = 0;
    bool held_on_battery = false;
    std::set<int64_t> seen;
    for (const Message& m : sub.messages()) {
        const Json::Value j = e2e::ParseJson(m.payload);
        const int64_t seq = j["seq"].asInt64();
        ASSERT_FALSE(j["time"].asString().empty()) << m.payload;
        if (!seen.insert(seq).second) continue;  // sent again after the outage
        EXPECT_GT(seq, last) << m.topic;
        last = seq;
        if (m.topic == "jx3/jx3-1/record") {
            ++held;
            newest_held = seq;
            held_on_battery = held_on_battery || j["status"].asString() == "OB";
        } else {
            ASSERT_EQ(m.topic, "jx3/jx3-1/state");
            EXPECT_GT(seq, newest_held) << "an old record on the state topic";
        }
    }
    EXPECT_GE(held, 8u) << "the outage's records were not held";
    EXPECT_TRUE(held_on_battery) << "the time on battery is in the held records";

    // What a consumer that comes now is given as the state: the newest.
    // On a slow machine the export may still be sending the outage's
    // records; the state moves on once it has caught up with the rounds.
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) {
            for (const Message& x : m)
                if (x.topic == "jx3/jx3-1/state" &&
                    e2e::ParseJson(x.payload)["seq"].asInt64() > target)
                    return true;
            return false;
        },
        kWait))
        << host.Err();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    Subscriber later(broker, "later", {"jx3/+/state"}, false);
    ASSERT_TRUE(later.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }, kWait));
    const Json::Value retained = e2e::ParseJson(later.messages().front().payload);
    EXPECT_EQ(retained["seq"].asInt64(), MaxSeq(db));
    EXPECT_EQ(retained["status"].asString(), "OL");
}

// A UPS that stops answering, or whose port goes, is stale in every
// export: MQTT availability, the metrics page and upsc; its next record
// makes it current in all of them again.
TEST(Exports, AStaleUpsIsStaleInEveryExport) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    const std::string scenario = dir / "scenario.json";
    const std::string link = dir / "ups";
    e2e::WriteFile(scenario, Scenario("00000001", "100"));
    auto start_sim = [&] {
        return std::make_unique<Process>(
            std::vector<std::string>{e2e::SimPath(), "--scenario", scenario, "--link", link});
    };
    std::unique_ptr<Process> sim = start_sim();
    ASSERT_TRUE(sim->ReadLine(kWait)) << sim->Err();  // the pty is there
    Process host(HostArgs({"--port", link, "--interval", "0.3", "--db", dir / "host.db", "--mqtt",
                           broker.url(), "--mqtt-discovery", "--nut-listen", "127.0.0.1:0",
                           "--metrics-listen", "0"}));
    const uint16_t nut = PortAfter(host, "UPS network server listening on 127.0.0.1:");
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(nut, 0) << host.Err();
    ASSERT_NE(metrics, 0) << host.Err();

    const std::string avail = "jx3/jx3-1/availability";
    auto everywhere = [&](bool current) {
        return Until([&] {
            const std::string page = Page(metrics);
            const bool up = SampleOf(page, R"(ups_up{ups="jx3-1"})") == "1";
            const bool readings = page.find("ups_input_voltage_volts{") != std::string::npos;
            const bool served = Upsc(nut, "ups.status") == "OL";
            const bool online = LastOn(sub.messages(), avail) == "online";
            sub.WaitFor([](const std::vector<Message>&) { return false; }, 0.1);
            return current ? up && readings && served && online
                           : !up && !readings && !served && !online;
        });
    };
    ASSERT_TRUE(everywhere(true)) << host.Err();

    // Stopped, the simulator answers nothing: the rounds time out, and
    // three intervals on, the UPS is stale.
    sim->Kill(SIGSTOP);
    ASSERT_TRUE(everywhere(false)) << host.Err();
    EXPECT_EQ(Upsc(nut, "ups.status"), "Error: Data stale");
    const std::string page = Page(metrics);
    EXPECT_EQ(SampleOf(page, R"(ups_up{ups="jx3-1"})"), "0") << page;
    EXPECT_FALSE(SampleOf(page, R"(ups_record_age_seconds{ups="jx3-1"})").empty()) << page;
    EXPECT_EQ(page.find("ups_on_battery{"), std::string::npos) << page;
    sim->Kill(SIGCONT);
    ASSERT_TRUE(everywhere(true)) << host.Err();

    // The port goes: stale at once; back with its next record.
    sim->Kill(SIGTERM);
    EXPECT_EQ(sim->Wait(kWait), 0);
    ASSERT_TRUE(everywhere(false)) << host.Err();
    sim = start_sim();
    ASSERT_TRUE(everywhere(true)) << host.Err();

    // Discovery tells Home Assistant the same: a state older than three
    // intervals has expired.
    Subscriber config(broker, "config", {"homeassistant/#"}, false);
    ASSERT_TRUE(config.WaitFor([](const std::vector<Message>& m) { return !m.empty(); }, kWait));
    for (const Message& m : config.messages())
        EXPECT_EQ(e2e::ParseJson(m.payload)["expire_after"].asInt(), 1) << m.topic;
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kWait), 0) << host.Err();
}

// One flipped bit of the Q1 status on every third answer ("on line" read as
// "on battery"): every state MQTT publishes, and what upsc and the metrics
// serve meanwhile, stays on line; the second look drops each flip.
TEST(Exports, AFlippedStatusBitReachesNoExport) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::WriteFile(dir / "scenario.json", Scenario("00000001", "90"));
    // The status field's first bit, utility fail, is the byte after these.
    const std::string before_status = "(221.3 219.8 220.4 23 49.9 2.27 28.5 ";
    e2e::Sim sim =
        e2e::StartSim({"--scenario", dir / "scenario.json", "--faults-on", "Q1", "--flip-every",
                       "3", "--flip-at", std::to_string(before_status.size()) + ".0"});
    Process host(
        HostArgs({"--port", sim.port, "--interval", "0.3", "--db", dir / "host.db", "--mqtt",
                  broker.url(), "--nut-listen", "127.0.0.1:0", "--metrics-listen", "0"}));
    const uint16_t nut = PortAfter(host, "UPS network server listening on 127.0.0.1:");
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(nut, 0) << host.Err();
    ASSERT_NE(metrics, 0) << host.Err();
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return LastStatus(m) == "OL"; }, kWait))
        << host.Err();
    std::set<std::string> served, on_battery;
    for (int i = 0; i < 30; ++i) {
        served.insert(Upsc(nut, "ups.status"));
        on_battery.insert(SampleOf(Page(metrics), R"(ups_on_battery{ups="jx3-1"})"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(host.WaitForStderr("was not said again", kWait)) << host.Err();
    std::set<std::string> published;
    for (const std::string& p : Payloads(sub.messages(), "jx3/jx3-1/state"))
        published.insert(e2e::ParseJson(p)["status"].asString());
    EXPECT_EQ(published, std::set<std::string>{"OL"});
    EXPECT_EQ(served, std::set<std::string>{"OL"});
    EXPECT_EQ(on_battery, std::set<std::string>{"0"});
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kWait), 0) << host.Err();
}

}  // namespace
}  // namespace mqtt_test
