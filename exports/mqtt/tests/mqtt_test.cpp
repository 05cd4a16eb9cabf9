// The MQTT export against a real mosquitto broker: every record arrives with
// its readings, in order per UPS and none missing, across a broker restart,
// a broker down at the start and a host killed with records not yet
// acknowledged; availability, the last will and discovery; 32 UPSes; a
// refused login; the options and settings refused before anything is written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <set>

#include "exports/mqtt/tests/mqtt_support.h"
#include "model/jx3_50m_readings.h"
#include "model/jx3_50m_snapshot.h"
#include "model/reading_text.h"
#include "tls/tests/test_pki.h"

namespace mqtt_test {
namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::TempDir;

constexpr double kWait = 60.0;  // bound on any one wait; none comes near it on a quiet machine

// The first arrivals of each UPS are its history rows, oldest first, with
// none missing up to `upto`, and nothing arrives out of order after them.
void ExpectInOrderNoneMissing(const std::vector<Message>& messages, const std::string& db,
                              int64_t upto) {
    const auto got = FirstArrivals(messages);
    for (const auto& [id, rows] : HistorySeqs(db)) {
        std::vector<int64_t> want;
        for (const int64_t s : rows)
            if (s <= upto) want.push_back(s);
        const auto it = got.find(id);
        ASSERT_NE(it, got.end()) << "nothing arrived for data id " << id;
        ASSERT_GE(it->second.size(), want.size()) << "data id " << id;
        EXPECT_EQ(std::vector<int64_t>(it->second.begin(), it->second.begin() + want.size()), want)
            << "data id " << id;
        for (std::size_t i = 1; i < it->second.size(); ++i)
            EXPECT_LT(it->second[i - 1], it->second[i]) << "data id " << id << " out of order";
    }
}

// A state message holds the row's data id and seq, the record's stamp, its
// readings as the table decodes them, its status and all its bytes.
void ExpectStateOfRow(const Message& m, const e2e::HistoryRow& row) {
    const Json::Value s = e2e::ParseJson(m.payload);
    const std::string base = "jx3/jx3-" + std::to_string(row.data_id);
    EXPECT_TRUE(m.topic == base + "/state" || m.topic == base + "/record") << m.topic;
    EXPECT_EQ(s["data_id"].asUInt(), row.data_id);
    EXPECT_EQ(s["seq"].asInt64(), row.seq);
    EXPECT_EQ(s["time"].asString(), e2e::JsonTime(e2e::StampText(row.record)));
    const std::optional<jx3model::Annex> annex =
        row.annex.empty() ? std::nullopt : jx3model::ParseAnnex(row.annex);
    ASSERT_EQ(annex.has_value(), !row.annex.empty()) << row.annex;
    const jx3model::Snapshot snap =
        jx3model::Decode(row.record.data(), annex ? &*annex : nullptr, jx3model::LowLevels{});
    EXPECT_EQ(s["status"].asString(), snap.status);
    EXPECT_EQ(s["record"].asString(), e2e::Hex(row.record));
    std::size_t present = 0;
    for (const jx3model::ReadingValue& v : snap.readings) present += v.present ? 1 : 0;
    ASSERT_EQ(s["readings"].size(), present);
    for (const jx3model::ReadingRow& r : jx3model::kReadings) {
        if (snap.Present(r.name) == nullptr) {
            EXPECT_FALSE(s["readings"].isMember(r.name)) << r.name;
            continue;
        }
        // Written as the exact decimal, not a float's expansion.
        const std::string text = jx3model::TextOf(r, row.record.data());
        const std::string pair = "\"" + std::string(r.name) + "\":" + text;
        const std::size_t at_pair = m.payload.find(pair);
        ASSERT_NE(at_pair, std::string::npos) << pair;
        EXPECT_NE(std::string(",}").find(m.payload[at_pair + pair.size()]), std::string::npos)
            << pair;
        EXPECT_DOUBLE_EQ(s["readings"][r.name].asDouble(), jx3model::ValueOf(r, row.record.data()));
    }
    // Keys in their documented order.
    std::size_t at = 0;
    for (const char* key :
         {"\"data_id\"", "\"seq\"", "\"time\"", "\"status\"", "\"readings\"", "\"record\""}) {
        const std::size_t next = m.payload.find(key);
        ASSERT_NE(next, std::string::npos) << key;
        EXPECT_GE(next, at) << key;
        at = next;
    }
}

// The availability a consumer sees change: repeats dropped, and the
// "offline" of a UPS before its first record (stale until then) left out.
std::vector<std::string> AvailabilityChanges(const std::vector<Message>& m,
                                             const std::string& ups) {
    std::vector<std::string> out;
    for (const std::string& p : Payloads(m, "jx3/" + ups + "/availability")) {
        if (out.empty() && p == "offline") continue;
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
}

bool EndsOffline(const std::vector<Message>& m, const std::string& ups) {
    const auto a = Payloads(m, "jx3/" + ups + "/availability");
    return !a.empty() && a.back() == "offline";
}

TEST(Mqtt, EveryRecordArrivesWithItsReadingsAvailabilityAndDiscovery) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim a = e2e::StartSim({"--seed", "3"});
    e2e::Sim b = e2e::StartSim({"--seed", "4"});
    const std::string db = dir / "host.db";
    // The first UPS's maker, model and serial from its port's configuration;
    // the second's configuration says none.
    e2e::WriteFile(dir / "host.json",
                   R"({"ports": [{"path": ")" + a.port +
                       R"(", "mfr": "Acme", "model": "JX3-50M/40", "serial": "SN-7"}, {"path": ")" +
                       b.port + R"("}], "settings": {"mqtt": {"clientId": "unit9"}}})");
    const std::string page = "127.0.0.1:" + std::to_string(FreePort());
    Process host(
        HostArgs({"--config", dir / "host.json", "--rounds", "4", "--interval", "0.2", "--db", db,
                  "--mqtt", broker.url(), "--mqtt-discovery", "--http-listen", page}));
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    const auto rows = e2e::ReadHistory(db);
    ASSERT_GE(rows.size(), 8u);

    // A clean stop sends what was committed, then "offline".
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) {
            return AllArrived(m, db, rows.back().seq) && EndsOffline(m, "jx3-1") &&
                   EndsOffline(m, "jx3-2");
        },
        kWait))
        << host.Err();
    ExpectInOrderNoneMissing(sub.messages(), db, rows.back().seq);
    for (const Message& m : sub.messages()) {
        if (m.topic.find("/state") == std::string::npos &&
            m.topic.find("/record") == std::string::npos)
            continue;
        const int64_t seq = e2e::ParseJson(m.payload)["seq"].asInt64();
        const auto row = std::find_if(rows.begin(), rows.end(),
                                      [&](const e2e::HistoryRow& r) { return r.seq == seq; });
        ASSERT_NE(row, rows.end()) << m.payload;
        ExpectStateOfRow(m, *row);
    }
    for (const std::string ups : {"jx3-1", "jx3-2"}) {
        const auto avail = AvailabilityChanges(sub.messages(), ups);
        ASSERT_GE(avail.size(), 2u);
        EXPECT_EQ(avail.front(), "online");
        EXPECT_EQ(avail.back(), "offline");
    }
    // Everything was acknowledged, and the marks say so.
    std::map<uint32_t, int64_t> last;
    for (const auto& r : rows) last[r.data_id] = r.seq;
    EXPECT_EQ(Delivered(db), last);
    // The host's own output is what it was without the export.
    EXPECT_EQ(e2e::RecordLines(host.OutLines()).size(), rows.size());

    // Each state is sent once: the host's state of a record that says what
    // the record's own message said is not sent again.
    std::map<std::string, std::string> last_state;
    for (const Message& m : sub.messages()) {
        if (m.topic.size() < 6 || m.topic.compare(m.topic.size() - 6, 6, "/state") != 0) continue;
        EXPECT_NE(last_state[m.topic], m.payload) << "sent twice on " << m.topic;
        last_state[m.topic] = m.payload;
    }
    EXPECT_EQ(last_state.size(), 2u);

    // Discovery messages are retained: a subscriber that comes later gets
    // one per reading, the status and the self-test result, and three
    // binary sensors, per UPS.
    const std::size_t per_ups = jx3model::kReadingCount + 5;
    Subscriber later(broker, "later", {"homeassistant/#"}, false);
    ASSERT_TRUE(later.WaitFor(
        [&](const std::vector<Message>& m) { return m.size() >= 2 * per_ups; }, kWait));
    // The retained availability is the last one published.
    Subscriber avail(broker, "avail", {"jx3/+/availability"}, false);
    ASSERT_TRUE(avail.WaitFor([&](const std::vector<Message>& m) { return m.size() >= 2; }, kWait));
    for (const Message& m : avail.messages()) EXPECT_EQ(m.payload, "offline") << m.topic;

    struct Want {
        const char* reading;
        const char* device_class;  // "" for none
        const char* unit;
    };
    const Want wants[] = {
        {"input.voltage", "voltage", "V"},
        {"output.frequency", "frequency", "Hz"},
        {"ups.load", "", "%"},
        {"ups.temperature", "temperature", "\u00b0C"},
        {"battery.runtime", "duration", "s"},
        {"battery.charge", "battery", "%"},
        {"input.L2-N.voltage", "voltage", "V"},
    };
    std::set<std::string> unique_ids, topics;
    for (const Message& m : later.messages()) {
        const Json::Value c = e2e::ParseJson(m.payload);
        unique_ids.insert(c["unique_id"].asString());
        topics.insert(m.topic);
        // The node is the unit's client id and the UPS's data id, so that
        // units with the same UPS names do not share entities and a rename
        // of the UPS keeps them.
        const bool first = m.topic.find("/unit9-1/") != std::string::npos;
        const std::string ups = first ? "jx3-1" : "jx3-2";
        const std::string node = first ? "unit9-1" : "unit9-2";
        EXPECT_TRUE(m.topic.rfind("homeassistant/sensor/" + node + "/", 0) == 0 ||
                    m.topic.rfind("homeassistant/binary_sensor/" + node + "/", 0) == 0)
            << m.topic;
        EXPECT_EQ(c["unique_id"].asString().rfind(node + "_", 0), 0u) << m.topic;
        EXPECT_EQ(c["expire_after"].asInt(), 1) << m.topic;  // three rounds of 0.2 s
        const Json::Value& device = c["device"];
        if (first) {
            EXPECT_EQ(device["manufacturer"].asString(), "Acme") << m.topic;
            EXPECT_EQ(device["model"].asString(), "JX3-50M/40") << m.topic;
            EXPECT_EQ(device["serial_number"].asString(), "SN-7") << m.topic;
        } else {
            for (const char* key : {"manufacturer", "model", "serial_number"})
                EXPECT_FALSE(device.isMember(key)) << key << " guessed in " << m.topic;
        }
        EXPECT_FALSE(c["device"]["sw_version"].asString().empty());
        EXPECT_EQ(c["device"]["configuration_url"].asString(), "http://" + page + "/");
        EXPECT_EQ(c["state_topic"].asString(), "jx3/" + ups + "/state") << m.topic;
        EXPECT_EQ(c["availability_topic"].asString(), "jx3/" + ups + "/availability") << m.topic;
        EXPECT_EQ(c["device"]["name"].asString(), ups);
    }
    EXPECT_EQ(unique_ids.size(), 2 * per_ups);
    EXPECT_EQ(topics.size(), 2 * per_ups);
    for (const Want& w : wants) {
        const std::string object = [&] {
            std::string o = w.reading;
            for (char& ch : o)
                if (ch == '.') ch = '_';
            return o;
        }();
        const std::string topic = "homeassistant/sensor/unit9-2/" + object + "/config";
        const auto p = Payloads(later.messages(), topic);
        ASSERT_EQ(p.size(), 1u) << topic;
        const Json::Value c = e2e::ParseJson(p[0]);
        EXPECT_EQ(c["device_class"].asString(), w.device_class) << topic;
        EXPECT_EQ(c["unit_of_measurement"].asString(), w.unit) << topic;
        EXPECT_EQ(c["value_template"].asString(),
                  "{{ value_json.readings['" + std::string(w.reading) + "'] }}");
    }
}

// A unit with only phase 1 wired, on battery with its low-battery bit: the
// readings it did not give are left out of the state, the status is its own.
TEST(Mqtt, StateLeavesOutWhatTheUpsDidNotGive) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
  "Q1": ["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "11000001"],
  "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
         "---", "027.1", "---.-", "-05.0", "02293", "100", "82", "00000000", "00000000", "11"]})");
    e2e::Sim a = e2e::StartSim({"--scenario", dir / "scenario.json"});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", a.port, "--rounds", "2", "--interval", "0.2", "--db", db,
                           "--mqtt", broker.url()}));
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    const auto rows = e2e::ReadHistory(db);
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return States(m).size() >= 2; }, kWait))
        << host.Err();
    for (const Message& m : sub.messages()) {
        // The first record may have been held (on /record) by the time
        // the connection was up.
        if (m.topic.find("/state") == std::string::npos &&
            m.topic.find("/record") == std::string::npos)
            continue;
        const Json::Value s = e2e::ParseJson(m.payload);
        EXPECT_EQ(s["status"].asString(), "OB LB");
        EXPECT_EQ(s["beeper"].asString(), "enabled");
        for (const char* absent : {"input.L2-N.voltage", "input.L3-N.voltage",
                                   "output.L2.power.percent", "battery.voltage.negative"})
            EXPECT_FALSE(s["readings"].isMember(absent)) << absent << ": " << m.payload;
        EXPECT_EQ(s["readings"]["ups.temperature"].asDouble(), -5.0) << m.payload;
        EXPECT_EQ(s["readings"]["battery.runtime"].asInt(), 2293) << m.payload;
        const int64_t seq = s["seq"].asInt64();
        ASSERT_TRUE(seq == rows[0].seq || seq == rows[1].seq) << m.payload;
        ExpectStateOfRow(m, rows[seq == rows[0].seq ? 0 : 1]);
    }
}

TEST(Mqtt, BrokerRestartedMidRunEverySeqArrivesInOrder) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim a = e2e::StartSim({"--seed", "5"});
    e2e::Sim b = e2e::StartSim({"--seed", "6"});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", a.port, "--port", b.port, "--interval", "0.1", "--db", db,
                           "--mqtt", broker.url()}));
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return States(m).size() >= 4; }, kWait))
        << host.Err();

    broker.Stop();
    // Records go on being stored while the broker is away.
    const int64_t at_stop = MaxSeq(db);
    ASSERT_TRUE(WaitForSeq(db, at_stop + 8, kWait)) << host.Err();
    broker.Start();
    const int64_t target = MaxSeq(db) + 4;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << broker.Log();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    ExpectInOrderNoneMissing(sub.messages(), db, target);
    // One line per change of the link, not one per retry.
    EXPECT_EQ(e2e::LinesWith(host.Err(), "lost the connection").size(), 1u) << host.Err();
    EXPECT_LE(e2e::LinesWith(host.Err(), "cannot reach the broker").size(), 1u) << host.Err();
    EXPECT_EQ(e2e::LinesWith(host.Err(), "mqtt: connected").size(), 2u) << host.Err();
}

// While the host cannot write its database (another writer holds the lock)
// its records wait in memory without rows; once they are written they are
// delivered in their turn, none missing.
TEST(Mqtt, RecordsHeldWhileTheDatabaseFailsArriveOnceTheyAreStored) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    Process host(
        HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", broker.url()}));
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return States(m).size() >= 3; }, kWait))
        << host.Err();

    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 5000);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(other);
    ASSERT_TRUE(host.WaitForStderr("database write failed", kWait)) << host.Err();
    // Records come on without rows meanwhile.
    for (int n = 0; n < 8;) {
        const auto line = host.ReadLine(kWait);
        ASSERT_TRUE(line) << host.Err();
        if (line->find("\"record\"") != std::string::npos) ++n;
    }
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    ASSERT_TRUE(host.WaitForStderr("database writes again", kWait)) << host.Err();

    const int64_t target = MaxSeq(db) + 3;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << broker.Log();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    ExpectInOrderNoneMissing(sub.messages(), db, target);
}

TEST(Mqtt, BrokerDownAtStartThenUp) {
    TempDir dir;
    Broker broker(dir);
    // The subscriber's session is made first; the broker keeps it over the
    // restart and queues what comes meanwhile.
    {
        Subscriber first(broker, "sub", {"jx3/+/state", "jx3/+/record"});
        ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
        broker.Stop();
    }
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    Process host(
        HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", broker.url()}));
    ASSERT_TRUE(host.WaitForStderr("cannot reach the broker", kWait)) << host.Err();
    ASSERT_TRUE(WaitForSeq(db, 6, kWait)) << host.Err();
    broker.Start();
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    const int64_t target = MaxSeq(db) + 3;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << broker.Log();
    ExpectInOrderNoneMissing(sub.messages(), db, target);
    EXPECT_EQ(FirstArrivals(sub.messages())[1].front(), 1) << "the oldest record comes first";
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    EXPECT_EQ(e2e::LinesWith(host.Err(), "cannot reach the broker").size(), 1u) << host.Err();
}

TEST(Mqtt, HostKilledWithUnacknowledgedRowsSendsThemAfterRestartAndItsWillArrives) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    // One message a second against ten records: a backlog builds up.
    const double rate = 1.0;
    const auto started = std::chrono::steady_clock::now();
    auto first = std::make_unique<Process>(
        HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", broker.url(),
                  "--mqtt-rate", "1", "--mqtt-inflight", "1", "--mqtt-keepalive", "5"}));
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return States(m).size() >= 2; }, kWait))
        << first->Err();
    ASSERT_TRUE(WaitForSeq(db, static_cast<int64_t>(States(sub.messages()).size()) + 15, kWait));
    first->Kill(SIGKILL);
    ASSERT_EQ(first->Wait(kWait), 128 + SIGKILL);
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The broker sends the will when the connection drops.
    ASSERT_TRUE(
        sub.WaitFor([](const std::vector<Message>& m) { return EndsOffline(m, "jx3-1"); }, kWait))
        << broker.Log();
    const std::size_t sent_first = States(sub.messages()).size();
    EXPECT_LE(static_cast<double>(sent_first), rate * ran + 2.0) << "faster than --mqtt-rate";
    const int64_t killed_at = MaxSeq(db);
    const int64_t mark = Delivered(db)[1];
    ASSERT_LT(mark + 10, killed_at) << "no backlog to resend";

    Process second(
        HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", broker.url()}));
    const int64_t target = killed_at + 3;
    if (!WaitForSeq(db, target, kWait)) {
        second.Kill(SIGTERM);
        second.Wait(kWait);
        FAIL() << "the restarted host stored no record up to " << target << "; it said:\n"
               << second.Err();
    }
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << second.Err();
    second.Kill(SIGTERM);
    ASSERT_EQ(second.Wait(kWait), 0) << second.Err();
    ExpectInOrderNoneMissing(sub.messages(), db, target);
    const auto avail = AvailabilityChanges(sub.messages(), "jx3-1");
    ASSERT_GE(avail.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(avail.begin(), avail.begin() + 3),
              (std::vector<std::string>{"online", "offline", "online"}));
}

// A UPS taken out of the configuration leaves no retained message behind:
// its discovery, state and availability are emptied at the next start,
// its mark goes, and the UPS still polled keeps all of its own. Also for a
// mark written before names were kept (NULL): the default name is tried.
TEST(Mqtt, ARetiredUpsLeavesNoRetainedTopics) {
    struct Case {
        const char* what;
        const char* name_json;  // the removed UPS's name in its port's configuration
        const char* name;       // its topics' level
        bool forget_name;       // its mark's name set to NULL, as an older database has it
        const char* log;
    };
    const Case cases[] = {
        {"named", R"(, "name": "garage")", "garage", false,
         "mqtt: UPS garage (data id 1) is no longer polled: its retained topics are cleared"},
        {"no name kept", "", "jx3-1", true,
         "mqtt: UPS (data id 1) is no longer polled: its retained topics are cleared, its state "
         "and availability as jx3-1 (its name was not kept)"},
    };
    // A sensor per reading, the status and self-test sensors, three binary sensors.
    const std::size_t per_ups = jx3model::kReadingCount + 5;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        Broker broker(dir);
        e2e::Sim a = e2e::StartSim({"--seed", "3"});
        e2e::Sim b = e2e::StartSim({"--seed", "4"});
        const std::string db = dir / "host.db";
        const std::string kept_port = R"({"path": ")" + b.port + R"(", "data_id": 2})";
        e2e::WriteFile(dir / "both.json", R"({"ports": [{"path": ")" + a.port +
                                              R"(", "data_id": 1)" + c.name_json + "}, " +
                                              kept_port + "]}");
        e2e::WriteFile(dir / "one.json", R"({"ports": [)" + kept_port + "]}");
        auto run = [&](const std::string& config) {
            Process host(HostArgs({"--config", config, "--rounds", "3", "--interval", "0.2", "--db",
                                   db, "--mqtt", broker.url(), "--mqtt-discovery"}));
            EXPECT_EQ(host.Wait(kWait), 0) << host.Err();
            return host.Err();
        };
        // Retained messages as a new subscriber gets them, once it has
        // those of the kept UPS (discovery, state and availability).
        auto retained = [&](const std::string& id) {
            Subscriber sub(broker, id, {"#"}, false);
            EXPECT_TRUE(sub.WaitFor(
                [&](const std::vector<Message>& m) {
                    std::size_t kept = 0;
                    for (const Message& x : m)
                        kept += x.topic.find("-2/") != std::string::npos ? 1 : 0;
                    return kept >= per_ups + 2;
                },
                kWait));
            return sub.messages();
        };
        auto of_removed = [&](const std::vector<Message>& m) {
            std::vector<std::string> out;
            for (const Message& x : m)
                if (x.topic.find(std::string("/") + c.name + "/") != std::string::npos ||
                    x.topic.find("-1/") != std::string::npos)
                    out.push_back(x.topic);
            return out;
        };

        run(dir / "both.json");
        // Both UPSes' topics are on the broker.
        EXPECT_EQ(of_removed(retained("before")).size(), per_ups + 2);
        if (c.forget_name) {
            sqlite3* h = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
            EXPECT_EQ(sqlite3_exec(h, "UPDATE mqtt_delivered SET name = NULL WHERE data_id = 1",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(h);
        }
        ASSERT_EQ(Delivered(db).count(1), 1u);

        const std::string said = run(dir / "one.json");
        EXPECT_NE(said.find(c.log), std::string::npos) << said;
        const std::vector<Message> after = retained("after");
        EXPECT_EQ(of_removed(after), std::vector<std::string>{});
        std::size_t kept = 0;
        for (const Message& x : after) {
            if (x.topic.find("-2/") == std::string::npos) continue;
            ++kept;
            EXPECT_FALSE(x.payload.empty()) << x.topic;
        }
        EXPECT_EQ(kept, per_ups + 2);
        // Its mark is gone once the broker had it all; the kept one's stays.
        EXPECT_EQ(Delivered(db).count(1), 0u);
        EXPECT_EQ(Delivered(db).count(2), 1u);

        // A start after that has nothing left to clear and says nothing of it.
        const std::string again = run(dir / "one.json");
        EXPECT_EQ(again.find("is no longer polled"), std::string::npos) << again;
    }
}

TEST(Mqtt, ThirtyTwoUpsesOnOneHost) {
    TempDir dir;
    Broker broker(dir);
    Subscriber sub(broker, "sub", {"jx3/#"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    constexpr int kUpses = 32;
    std::vector<e2e::Sim> sims;
    std::vector<std::string> args;
    for (int k = 0; k < kUpses; ++k) {
        sims.push_back(e2e::StartSim({"--seed", std::to_string(k + 1)}));
        args.insert(args.end(), {"--port", sims.back().port});
    }
    const std::string db = dir / "host.db";
    args.insert(args.end(), {"--rounds", "3", "--interval", "0.5", "--round-timeout", "0.45",
                             "--db", db, "--mqtt", broker.url(), "--data-id", "101"});
    Process host(HostArgs(args));
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    const int64_t last = MaxSeq(db);
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) {
            if (!AllArrived(m, db, last)) return false;
            for (int k = 0; k < kUpses; ++k)
                if (!EndsOffline(m, "jx3-" + std::to_string(101 + k))) return false;
            return true;
        },
        kWait))
        << host.Err();
    ExpectInOrderNoneMissing(sub.messages(), db, last);
    const auto got = FirstArrivals(sub.messages());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kUpses));
    for (const auto& [id, seqs] : got) {
        EXPECT_GE(seqs.size(), 3u) << id;
        const auto avail = AvailabilityChanges(sub.messages(), "jx3-" + std::to_string(id));
        ASSERT_FALSE(avail.empty()) << id;
        EXPECT_EQ(avail.front(), "online");
    }
    EXPECT_EQ(Delivered(db).size(), static_cast<std::size_t>(kUpses));
    // The link's state is logged once, not once per connection.
    EXPECT_EQ(e2e::LinesWith(host.Err(), "mqtt: connected").size(), 1u);
}

// A rate short of what the UPSes produce is shared evenly between them, not
// spent on the first in device order, and is kept to.
TEST(Mqtt, ALowRateIsSharedFairlyBetweenTheUpses) {
    TempDir dir;
    Broker broker(dir);
    // Records held back by the budget come on the held-records topic.
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    e2e::Sim a = e2e::StartSim({"--seed", "7"});
    e2e::Sim b = e2e::StartSim({"--seed", "8"});
    const std::string db = dir / "host.db";
    // Twenty records a second against two messages a second.
    const double rate = 2.0;
    const auto started = std::chrono::steady_clock::now();
    Process host(HostArgs({"--port", a.port, "--port", b.port, "--interval", "0.1", "--db", db,
                           "--mqtt", broker.url(), "--mqtt-rate", "2"}));
    constexpr std::size_t kTotal = 24;
    ASSERT_TRUE(sub.WaitFor(
        [](const std::vector<Message>& m) { return States(m).size() >= kTotal; }, kWait))
        << host.Err();
    const double ran =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    EXPECT_LE(static_cast<double>(kTotal), rate * ran + 4.0) << "faster than --mqtt-rate";
    std::map<uint32_t, std::size_t> share;
    const auto states = States(sub.messages());
    for (std::size_t i = 0; i < kTotal; ++i) ++share[states[i]["data_id"].asUInt()];
    // Half each, give or take the start (one connection may be up first).
    EXPECT_GE(share[1], kTotal / 2 - 2) << share[1] << " to " << share[2];
    EXPECT_GE(share[2], kTotal / 2 - 2) << share[1] << " to " << share[2];
    EXPECT_NE(host.Err().find("--mqtt-rate 2 is below the 20 records per second"),
              std::string::npos)
        << host.Err();
}

// The default budget follows the UPSes and the interval: 32 UPSes at half a
// second (64 records a second, more than a fixed 50 a second would carry)
// do not fall behind, and none of them is left out.
TEST(Mqtt, ManyUpsesAtTheDefaultBudgetDoNotFallBehind) {
    TempDir dir;
    Broker broker(dir);
    // Records held back by the budget come on the held-records topic.
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    constexpr int kUpses = 32;
    std::vector<e2e::Sim> sims;
    std::vector<std::string> args;
    for (int k = 0; k < kUpses; ++k) {
        sims.push_back(e2e::StartSim({"--seed", std::to_string(k + 1)}));
        args.insert(args.end(), {"--port", sims.back().port});
    }
    const std::string db = dir / "host.db";
    args.insert(args.end(), {"--interval", "0.5", "--round-timeout", "0.45", "--db", db, "--mqtt",
                             broker.url()});
    Process host(HostArgs(args));
    // At two points of the run, what was committed by then is on the broker
    // two seconds later, all but a round or so, for every UPS. At 50 messages
    // a second, 25 rounds leave 350 records behind.
    for (const int rounds : {12, 25}) {
        SCOPED_TRACE(rounds);
        // Read on meanwhile: the subscriber must not stall on a full pipe.
        const int64_t seq = int64_t{kUpses} * rounds;
        ASSERT_TRUE(
            sub.WaitFor([&](const std::vector<Message>&) { return MaxSeq(db) >= seq; }, kWait * 2))
            << host.Err();
        const auto committed = HistorySeqs(db);
        sub.WaitFor([](const std::vector<Message>&) { return false; }, 2.0);
        const auto got = FirstArrivals(sub.messages());
        ASSERT_EQ(committed.size(), static_cast<std::size_t>(kUpses));
        std::size_t behind = 0;
        for (const auto& [id, rows] : committed) {
            const auto it = got.find(id);
            const std::size_t arrived = it == got.end() ? 0 : it->second.size();
            const std::size_t missing = rows.size() > arrived ? rows.size() - arrived : 0;
            EXPECT_LE(missing, 4u) << "data id " << id << ": " << arrived << " of " << rows.size();
            behind += missing;
        }
        EXPECT_LE(behind, static_cast<std::size_t>(2 * kUpses));
    }
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    EXPECT_EQ(e2e::LinesWith(host.Err(), "is below the").size(), 0u) << host.Err();
    const int64_t last = MaxSeq(db);
    ASSERT_TRUE(
        sub.WaitFor([&](const std::vector<Message>& m) { return AllArrived(m, db, last); }, kWait));
    ExpectInOrderNoneMissing(sub.messages(), db, last);
}

TEST(Mqtt, RefusedLoginIsLoggedOnceAndPollingGoesOn) {
    TempDir dir;
    const std::string passwd = dir / "passwd";
    Process make({JX3_MOSQUITTO_PASSWD, "-c", "-b", passwd, "ups", "Pw-right-7781"});
    ASSERT_EQ(make.Wait(kWait), 0) << make.Err();
    Broker broker(dir, passwd);
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    const std::string pwfile = dir / "mqtt.pass";
    e2e::WriteFile(pwfile, "Pw-wrong-1234\n");
    ::chmod(pwfile.c_str(), 0600);
    e2e::WriteFile(
        dir / "settings.json",
        "{\"mqtt\": {\"clientId\": \"unit7\", \"username\": \"ups\", \"passwordFile\": \"" +
            pwfile + "\"}}");
    {
        Process host(HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--settings",
                               dir / "settings.json", "--mqtt", broker.url()}));
        // Several attempts refused by the broker, while the rounds go on.
        ASSERT_TRUE(broker.WaitForCount("not authorised", 3, kWait)) << broker.Log();
        ASSERT_TRUE(WaitForSeq(db, 10, kWait)) << host.Err();
        host.Kill(SIGTERM);
        ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
        const auto refused = e2e::LinesWith(host.Err(), "refused the login");
        ASSERT_EQ(refused.size(), 1u) << host.Err();
        EXPECT_NE(refused[0].find("user \"ups\""), std::string::npos) << refused[0];
        EXPECT_EQ(host.Err().find("Pw-wrong"), std::string::npos) << "the password was logged";
        EXPECT_EQ(e2e::LinesWith(host.Err(), "warning: the MQTT password file").size(), 0u);
    }
    // With the right password the same records get through, and the
    // client id comes from the settings.
    e2e::WriteFile(pwfile, "Pw-right-7781\n");
    Subscriber sub(broker, "sub", {"jx3/+/state", "jx3/+/record"}, true, {"ups", "Pw-right-7781"});
    ASSERT_TRUE(broker.WaitForLog("Sending SUBACK to sub", kWait)) << broker.Log();
    Process host(HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--settings",
                           dir / "settings.json", "--mqtt", broker.url()}));
    const int64_t target = MaxSeq(db) + 2;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << broker.Log();
    EXPECT_TRUE(broker.WaitForLog("as unit7-jx3-1", kWait));
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
}

// A CA and a broker certificate for 127.0.0.1, made with openssl; `name`
// tells the files apart.
void MakeCa(const TempDir& dir, const std::string& name) {
    const std::string ca = dir / (name + "-ca");
    const std::string ext = dir / "san.ext";
    e2e::WriteFile(ext, "subjectAltName=IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps = {
        {JX3_OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2", "-subj",
         "/CN=" + name + " test CA"},
        {JX3_OPENSSL, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", dir / (name + "-server.key"), "-out", dir / (name + "-server.csr"), "-subj",
         "/CN=127.0.0.1"},
        {JX3_OPENSSL, "x509", "-req", "-in", dir / (name + "-server.csr"), "-CA", ca + ".pem",
         "-CAkey", ca + ".key", "-CAcreateserial", "-out", dir / (name + "-server.pem"), "-days",
         "2", "-extfile", ext},
    };
    for (const auto& argv : steps) {
        Process p(argv);
        ASSERT_EQ(p.Wait(kWait), 0) << p.Err();
    }
}

TEST(Mqtt, TlsBrokerIsCheckedAgainstTheGivenCa) {
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(MakeCa(dir, "site"));
    ASSERT_NO_FATAL_FAILURE(MakeCa(dir, "other"));
    // The broker takes plain connections from the test's subscriber on one
    // listener and TLS from the host on another.
    const int tls_port = FreePort();
    Broker tls(dir, "", true,
               "listener " + std::to_string(tls_port) + " 127.0.0.1\ncertfile " +
                   (dir / "site-server.pem") + "\nkeyfile " + (dir / "site-server.key") + "\n");
    Subscriber sub(tls, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(tls.WaitForLog("Sending SUBACK to sub", kWait)) << tls.Log();
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    const std::string url = "mqtts://127.0.0.1:" + std::to_string(tls_port);
    {
        // A broker whose certificate does not chain to the CA is not talked to.
        Process host(HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", url,
                               "--mqtt-ca", dir / "other-ca.pem"}));
        ASSERT_TRUE(WaitForSeq(db, 5, kWait)) << host.Err();
        ASSERT_TRUE(tls.WaitForCount("OpenSSL Error", 1, kWait)) << tls.Log() << host.Err();
        host.Kill(SIGTERM);
        ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
        EXPECT_EQ(e2e::LinesWith(host.Err(), "mqtt: connected").size(), 0u) << host.Err();
        // Said once, with the reason, however often it was tried.
        const auto lines = e2e::LinesWith(host.Err(), "cannot reach the broker");
        ASSERT_EQ(lines.size(), 1u) << host.Err();
        EXPECT_NE(lines[0].find("TLS error"), std::string::npos) << lines[0];
        EXPECT_EQ(Delivered(db)[1], 0);
    }
    Process host(HostArgs({"--port", sim.port, "--interval", "0.1", "--db", db, "--mqtt", url,
                           "--mqtt-ca", dir / "site-ca.pem"}));
    const int64_t target = MaxSeq(db) + 2;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << tls.Log();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
}

// A broker that asks every client for a certificate of the site's
// authority: the host shows its own with --mqtt-tls-cert, and without it is
// not let in.
TEST(Mqtt, ABrokerAskingForAClientCertificateGetsTheHosts) {
    TempDir dir;
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    const int tls_port = FreePort();
    Broker tls(dir, "", true,
               "listener " + std::to_string(tls_port) + " 127.0.0.1\ncafile " + pki.ca +
                   "\ncertfile " + pki.server_cert + "\nkeyfile " + pki.server_key +
                   "\nrequire_certificate true\nuse_identity_as_username true\n");
    Subscriber sub(tls, "sub", {"jx3/+/state", "jx3/+/record"});
    ASSERT_TRUE(tls.WaitForLog("Sending SUBACK to sub", kWait)) << tls.Log();
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    const std::vector<std::string> base = {
        "--port",    sim.port, "--interval", "0.1",
        "--db",      db,       "--mqtt",     "mqtts://127.0.0.1:" + std::to_string(tls_port),
        "--mqtt-ca", pki.ca};
    {
        Process host(HostArgs(base));
        ASSERT_TRUE(WaitForSeq(db, 5, kWait)) << host.Err();
        ASSERT_TRUE(tls.WaitForCount("OpenSSL Error", 1, kWait)) << tls.Log() << host.Err();
        host.Kill(SIGTERM);
        ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
        EXPECT_EQ(e2e::LinesWith(host.Err(), "mqtt: connected").size(), 0u) << host.Err();
        EXPECT_EQ(Delivered(db)[1], 0);
    }
    std::vector<std::string> with_cert = base;
    with_cert.insert(with_cert.end(),
                     {"--mqtt-tls-cert", pki.client_cert, "--mqtt-tls-key", pki.client_key});
    Process host(HostArgs(with_cert));
    const int64_t target = MaxSeq(db) + 2;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    ASSERT_TRUE(sub.WaitFor(
        [&](const std::vector<Message>& m) { return AllArrived(m, db, target); }, kWait))
        << host.Err() << tls.Log();
    // The broker took the certificate's name for the client's.
    EXPECT_NE(tls.Log().find("u'jx3-host'"), std::string::npos) << tls.Log();
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
}

TEST(Mqtt, BadOptionsAndSettingsAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    e2e::WriteFile(dir / "pw", "secret\n");
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string settings;  // "" for none
        std::string message;
    };
    const std::string pw = dir / "pw";
    const std::vector<Case> cases = {
        {"scheme", {"--mqtt", "http://127.0.0.1:1883"}, "", "not mqtt://HOST[:PORT]"},
        {"port", {"--mqtt", "mqtt://127.0.0.1:70000"}, "", "the port is not 1 to 65535"},
        {"credentials in the url",
         {"--mqtt", "mqtt://user:secret@127.0.0.1"},
         "",
         "--mqtt mqtt://...@127.0.0.1: credentials go in the settings"},
        // The port in the options' number grammar, as every other number.
        {"port leading zero",
         {"--mqtt", "mqtt://127.0.0.1:01883"},
         "",
         "the port is not 1 to 65535"},
        {"port signed", {"--mqtt", "mqtt://127.0.0.1:+1883"}, "", "the port is not 1 to 65535"},
        {"port missing", {"--mqtt", "mqtts://[::1]:"}, "", "the port is not 1 to 65535"},
        {"bracket unclosed", {"--mqtt", "mqtt://[::1:1883"}, "", "no ']'"},
        {"no host", {"--mqtt", "mqtt://:1883"}, "", "no host name"},
        {"wildcard prefix",
         {"--mqtt", "mqtt://127.0.0.1", "--mqtt-prefix", "a/#"},
         "",
         "--mqtt-prefix"},
        {"ca without tls", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-ca", pw}, "", "mqtts://"},
        {"client certificate without tls",
         {"--mqtt", "mqtt://127.0.0.1", "--mqtt-tls-cert", pki.client_cert, "--mqtt-tls-key",
          pki.client_key},
         "",
         "--mqtt-tls-cert is for mqtts:// brokers"},
        {"client certificate without its key",
         {"--mqtt", "mqtts://127.0.0.1", "--mqtt-tls-cert", pki.client_cert},
         "",
         "--mqtt-tls-cert needs --mqtt-tls-key"},
        {"client key of another certificate",
         {"--mqtt", "mqtts://127.0.0.1", "--mqtt-tls-cert", pki.client_cert, "--mqtt-tls-key",
          pki.server_key},
         "",
         "is not the key of the certificate " + pki.client_cert},
        {"password in the clear",
         {"--mqtt", "mqtt://127.0.0.1"},
         R"({"mqtt": {"username": "u", "password": "secret"}})",
         "mqtt.passwordFile"},
        {"missing password file",
         {"--mqtt", "mqtt://127.0.0.1"},
         R"({"mqtt": {"username": "u", "passwordFile": ")" + (dir / "nope") + R"("}})",
         "cannot read mqtt.passwordFile"},
        {"password without user",
         {"--mqtt", "mqtt://127.0.0.1"},
         R"({"mqtt": {"passwordFile": ")" + pw + R"("}})",
         "needs mqtt.username"},
        {"unknown key",
         {"--mqtt", "mqtt://127.0.0.1"},
         R"({"mqtt": {"user": "u"}})",
         "mqtt.user is unknown"},
        {"not an object", {"--mqtt", "mqtt://127.0.0.1"}, R"({"mqtt": 3})", "not an object"},
        {"rate", {"--mqtt", "mqtt://127.0.0.1", "--mqtt-rate", "0"}, "", "--mqtt-rate"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string db = dir / "never.db";
        std::vector<std::string> args = {"--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        if (!c.settings.empty()) {
            e2e::WriteFile(dir / "settings.json", c.settings);
            args.insert(args.end(), {"--settings", dir / "settings.json"});
        }
        Process host(HostArgs(args));
        EXPECT_EQ(host.Wait(kWait), 2) << host.Err();
        EXPECT_NE(host.Err().find(c.message), std::string::npos) << host.Err();
        EXPECT_EQ(host.Err().find("secret"), std::string::npos) << "a password was echoed";
        EXPECT_FALSE(e2e::Exists(db));
    }
}

}  // namespace
}  // namespace mqtt_test
