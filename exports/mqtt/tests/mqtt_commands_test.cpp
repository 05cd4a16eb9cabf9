// Commands through MQTT with --mqtt-commands: a name published to a UPS's
// command topic reaches the simulated unit between rounds, each outcome
// is published, a shutdown or an unknown command is refused without
// touching the line, and Home Assistant gets a button per command but the
// shutdowns.
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "exports/mqtt/tests/mqtt_support.h"

namespace mqtt_test {
namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::TempDir;

constexpr double kWait = 60.0;

std::string PubProgram() {
    std::string sub = JX3_MOSQUITTO_SUB;
    return sub.substr(0, sub.size() - 3) + "pub";
}

std::vector<Json::Value> Results(const std::vector<Message>& m) {
    std::vector<Json::Value> out;
    for (const std::string& p : Payloads(m, "jx3/jx3-1/command_result"))
        out.push_back(e2e::ParseJson(p));
    return out;
}

bool Has(const std::vector<Json::Value>& results, const std::string& command,
         const std::string& outcome) {
    for (const Json::Value& r : results)
        if (r["command"].asString() == command && r["outcome"].asString() == outcome) return true;
    return false;
}

TEST(MqttCommands, APublishedCommandReachesTheUnitAndItsOutcomesArePublished) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#", "homeassistant/#"}, false);
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    const std::string sim_log = dir / "sim.log";
    e2e::Sim sim = e2e::StartSim({"--no-drift", "--log", sim_log});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.5", "--db", dir / "host.db",
                           "--allow-commands", "--mqtt", broker.url(), "--mqtt-commands",
                           "--mqtt-discovery"}));
    // The host's client has subscribed to its command topic.
    ASSERT_TRUE(broker.WaitForLog("jx3/jx3-1/command", kWait)) << broker.Log() << host.Err();
    EXPECT_NE(broker.Log().find("Received SUBSCRIBE from jx3-"), std::string::npos);
    ASSERT_TRUE(sub.WaitFor(
        [](const std::vector<Message>& m) {
            const auto a = Payloads(m, "jx3/jx3-1/availability");
            return !a.empty() && a.back() == "online";
        },
        kWait));
    for (const char* c : {"shutdown.return", "load.off", "beeper.toggle"}) {
        Process pub({PubProgram(), "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q",
                     "1", "-t", "jx3/jx3-1/command", "-m", c});
        ASSERT_EQ(pub.Wait(kWait), 0) << pub.Err();
    }
    ASSERT_TRUE(sub.WaitFor(
        [](const std::vector<Message>& m) { return Has(Results(m), "beeper.toggle", "confirmed"); },
        kWait))
        << host.Err();
    const std::vector<Json::Value> results = Results(sub.messages());
    EXPECT_TRUE(Has(results, "beeper.toggle", "queued"));
    EXPECT_TRUE(Has(results, "beeper.toggle", "taken"));
    EXPECT_TRUE(Has(results, "shutdown.return", "refused"));
    EXPECT_TRUE(Has(results, "load.off", "refused"));
    for (const Json::Value& r : results) {
        if (r["command"].asString() == "shutdown.return") {
            EXPECT_EQ(r["detail"].asString().rfind("ACCESS-DENIED", 0), 0u)
                << r["detail"].asString();
        }
        EXPECT_EQ(r["where"].asString(), "MQTT topic jx3/jx3-1/command");
    }
    // Only the beeper's "Q" reached the line.
    std::vector<std::string> sent;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
        if (a.command != "RT" && a.command != "Q1" && a.command != "Q6") sent.push_back(a.command);
    EXPECT_EQ(sent, std::vector<std::string>{"Q"});

    // A button per command without a value, none for the shutdowns.
    bool toggle = false;
    for (const Message& m : sub.messages()) {
        if (m.topic.find("homeassistant/button/") != 0) continue;
        EXPECT_EQ(m.topic.find("shutdown_return"), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find("shutdown_stayoff"), std::string::npos) << m.topic;
        const Json::Value b = e2e::ParseJson(m.payload);
        EXPECT_EQ(b["command_topic"].asString(), "jx3/jx3-1/command");
        if (b["payload_press"].asString() == "beeper.toggle") toggle = true;
    }
    EXPECT_TRUE(toggle);
}

TEST(MqttCommands, WithoutTheOptionTheCommandTopicIsNotRead) {
    TempDir dir;
    Broker broker(dir);
    const std::string sim_log = dir / "sim.log";
    e2e::Sim sim = e2e::StartSim({"--no-drift", "--log", sim_log});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", sim.port, "--interval", "0.5", "--db", db, "--allow-commands",
                           "--mqtt", broker.url()}));
    ASSERT_TRUE(WaitForSeq(db, 1, kWait));
    Process pub({PubProgram(), "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                 "-t", "jx3/jx3-1/command", "-m", "beeper.toggle"});
    ASSERT_EQ(pub.Wait(kWait), 0);
    const int64_t seq = MaxSeq(db);
    ASSERT_TRUE(WaitForSeq(db, seq + 3, kWait));
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log)) EXPECT_NE(a.command, "Q");
    // The host's clients subscribed to nothing.
    EXPECT_EQ(broker.Log().find("Received SUBSCRIBE from jx3-"), std::string::npos) << broker.Log();
}

// A test begun on the command topic: the state messages carry its result
// as it goes, with the date it began, and Home Assistant's sensor reads it.
TEST(MqttCommands, TheStateCarriesTheSelfTestAndASensorReadsIt) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#", "homeassistant/#"}, false);
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim sim = e2e::StartSim({"--no-drift", "--minute-seconds", "30"});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.5", "--db", dir / "host.db",
                           "--allow-commands", "--mqtt", broker.url(), "--mqtt-commands",
                           "--mqtt-discovery"}));
    auto results = [](const std::vector<Message>& m) {
        std::vector<Json::Value> tests;
        for (const std::string& p : Payloads(m, "jx3/jx3-1/state")) {
            const Json::Value v = e2e::ParseJson(p);
            if (v.isMember("test")) tests.push_back(v["test"]);
        }
        return tests;
    };
    auto has = [&](const std::vector<Message>& m, const std::string& result) {
        for (const Json::Value& t : results(m))
            if (t["result"].asString() == result) return true;
        return false;
    };
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return has(m, "No test initiated"); }, kWait))
        << host.Err();
    for (const Json::Value& t : results(sub.messages())) EXPECT_FALSE(t.isMember("date"));
    const std::time_t before = std::time(nullptr);
    Process pub({PubProgram(), "-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-q", "1",
                 "-t", "jx3/jx3-1/command", "-m", "test.battery.start.quick"});
    ASSERT_EQ(pub.Wait(kWait), 0) << pub.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return has(m, "Done and passed"); }, kWait))
        << host.Err();
    EXPECT_TRUE(has(sub.messages(), "In progress"));
    const Json::Value last = results(sub.messages()).back();
    EXPECT_EQ(last["detail"].asString(), "");
    const std::optional<std::time_t> began = jx3common::LocalSecondsOf(last["date"].asString());
    ASSERT_TRUE(began.has_value()) << last.toStyledString();
    EXPECT_GE(*began, before);
    EXPECT_LE(*began, std::time(nullptr));

    bool found = false;
    for (const Message& m : sub.messages()) {
        if (m.topic.find("/ups_test_result/config") == std::string::npos) continue;
        found = true;
        const Json::Value c = e2e::ParseJson(m.payload);
        EXPECT_EQ(c["state_topic"].asString(), "jx3/jx3-1/state");
        EXPECT_NE(c["value_template"].asString().find("value_json.test.result"), std::string::npos);
        EXPECT_EQ(c["json_attributes_topic"].asString(), "jx3/jx3-1/state");
    }
    EXPECT_TRUE(found);
}

}  // namespace
}  // namespace mqtt_test
