// The page in a real browser: headless Chromium loads it from jx3-host
// polling simulated UPSes, and the test reads the DOM the page built. The
// overview must follow a UPS going to battery and to low battery without a
// reload; the plot page must draw a history the test wrote.
//
// Screenshots are taken of both; with JX3_WEB_SHOTS=DIR they are kept there
// (the docs' pictures are made so).
#include "exports/web/tests/browser.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <set>
#include <thread>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "exports/web/web_api.h"
#include "http/tests/http_client.h"
#include "model/jx3_50m_readings.h"
#include "tests/e2e/e2e_support.h"

namespace webtest {
namespace {

using e2e::Process;
using e2e::TempDir;

constexpr double kStart = 60.0;  // for a program or a page to come up on a busy machine
// The host's interval in these tests. The page must show a change within
// two of them after the host published it.
constexpr double kInterval = 3.0;

std::string Scenario(const std::string& q1_status, const std::string& charge) {
    return R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["221.3", "219.8", "220.4", "23", "49.9", "2.27", "28.5", ")" +
           q1_status + R"("],
 "Q6": ["221.3", "222.1", "220.6", "50.0", "220.2", "219.7", "220.9", "49.9", "23", "25", "21",
        "217.9", "216.6", "31.5", "2293", ")" +
           charge + R"(", "L0"]})";
}

void WriteAtomically(const std::string& path, const std::string& content) {
    e2e::WriteFile(path + ".new", content);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
}

void KeepShot(const std::string& png, const std::string& name) {
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(1, 3), "PNG");
    if (const char* dir = std::getenv("JX3_WEB_SHOTS"))
        e2e::WriteFile(std::string(dir) + "/" + name, png);
}

// The host with the page on a port of its own choosing, read from its log.
struct Host {
    std::unique_ptr<Process> process;
    uint16_t port = 0;
};

Host StartHost(std::vector<std::string> args) {
    args.insert(args.end(),
                {"--interval", "3", "--http-listen", "127.0.0.1:0", "--no-plugin-output"});
    e2e::SpawnOptions o;
    o.stdout_path = "/dev/null";  // the record lines are not read here
    Host h;
    h.process = std::make_unique<Process>(e2e::HostArgs(args), o);
    const std::string marker = "web: serving http://127.0.0.1:";
    if (!h.process->WaitForStderr(marker, kStart)) {
        ADD_FAILURE() << h.process->Err();
        return h;
    }
    const std::string& err = h.process->Err();
    h.port = static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
    return h;
}

// The host's own view: whether /api/ups says this state for the UPS now.
bool HostSays(uint16_t port, const std::string& ups, const std::string& state) {
    const auto r = http_test::Get(port, "/api/ups", 10);
    if (!r || r->status != 200) return false;
    const Json::Value j = e2e::ParseJson(r->body);
    for (const Json::Value& u : j["upses"])
        if (u["name"].asString() == ups) return u["state"].asString() == state;
    return false;
}

bool WaitUntil(const std::function<bool()>& f, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

std::string TileState(const std::string& ups) {
    return "document.querySelector('[data-ups=\"" + ups + "\"]')?.dataset.state";
}

class Browsed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kChromium, X_OK), 0)
            << kChromium << " missing: install chromium (scripts/deps.sh)";
    }
};

TEST_F(Browsed, OverviewFollowsAUpsToBatteryAndLowBatteryLive) {
    TempDir dir;
    const std::string scenario = dir / "a.json";
    e2e::WriteFile(scenario, Scenario("00000001", "90"));
    // The host polls the UPS through a link the simulator removes when it
    // goes: its pseudo-terminal's number may be another test's a moment
    // later.
    e2e::Sim a = e2e::StartSim({"--scenario", scenario, "--link", dir / "a"});
    e2e::Sim b = e2e::StartSim({});
    Host host = StartHost({"--port", dir / "a", "--port", b.port, "--db", dir / "h.db"});
    ASSERT_NE(host.port, 0);
    ASSERT_TRUE(WaitUntil([&] { return HostSays(host.port, "jx3-1", "on line"); }, kStart))
        << host.process->Err();

    Browser browser(dir / "profile", 1280, 800);
    browser.Navigate("http://127.0.0.1:" + std::to_string(host.port) + "/");
    ASSERT_TRUE(browser.WaitFor(
        TileState("jx3-1") + " === 'on line' && " + TileState("jx3-2") + " === 'on line'", kStart))
        << browser.Log();
    // Every reading of the tile came from the record: the simulator's fixed
    // answers, as the tile shows them.
    EXPECT_EQ(browser
                  .Eval("document.querySelector('[data-ups=\"jx3-1\"] "
                        "[data-reading=\"input.L2-N.voltage\"]').textContent")
                  .asString(),
              "222.1 V");
    EXPECT_EQ(browser
                  .Eval("document.querySelector('[data-ups=\"jx3-1\"] "
                        "[data-reading=\"input.frequency\"]').textContent")
                  .asString(),
              "50.0 Hz")
        << "a reading keeps the decimals it was sent with";
    EXPECT_EQ(browser
                  .Eval("document.querySelector('[data-ups=\"jx3-1\"] .charge text')"
                        ".textContent")
                  .asString(),
              "90 %");
    const int updates_before = std::stoi(browser.Eval("document.body.dataset.updates").asString());

    // The page is not reloaded: the same document takes each change.
    ASSERT_TRUE(browser.Eval("window.jx3Marker = 1; true").asBool());
    const std::pair<const char*, const char*> steps[] = {{"10000001", "60"}, {"10000001", "20"}};
    const char* const want[] = {"on battery", "low battery"};
    for (int i = 0; i < 2; ++i) {
        WriteAtomically(scenario, Scenario(steps[i].first, steps[i].second));
        a.process->Kill(SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return HostSays(host.port, "jx3-1", want[i]); }, kStart))
            << host.process->Err();
        // Published by the host: on the page within two intervals.
        EXPECT_TRUE(browser.WaitFor(TileState("jx3-1") + " === '" + want[i] + "'", 2 * kInterval))
            << want[i] << ": the page shows "
            << browser.Eval(TileState("jx3-1") + " || 'nothing'").asString();
    }
    EXPECT_EQ(browser.Eval(TileState("jx3-2")).asString(), "on line");
    EXPECT_EQ(browser.Eval("window.jx3Marker").asInt(), 1) << "the page was reloaded";
    EXPECT_GT(std::stoi(browser.Eval("document.body.dataset.updates").asString()), updates_before);
    EXPECT_EQ(browser
                  .Eval("document.querySelector('[data-ups=\"jx3-1\"] .charge text')"
                        ".textContent")
                  .asString(),
              "20 %");
    KeepShot(browser.Screenshot(), "web-overview.png");

    // The UPS's port goes: the tile turns stale (by the record's age or by
    // the lost port, whichever the host sees first), then says the port is
    // lost.
    a.process->Kill(SIGTERM);
    EXPECT_TRUE(browser.WaitFor(TileState("jx3-1") + " === 'stale' && document.querySelector("
                                                     "'[data-ups=\"jx3-1\"] .age').textContent"
                                                     ".includes('port lost')",
                                kStart))
        << browser.Eval("document.querySelector('[data-ups=\"jx3-1\"]').textContent").asString();
}

// The full schema of the host's database, so that the host takes the file
// the test filled.
const char* const kSchema =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL, saved_unix INTEGER);"
    "CREATE INDEX history_by_device ON history(data_id, seq);"
    "CREATE TABLE cache(data_id INTEGER PRIMARY KEY, data_type INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL, record BLOB NOT NULL);"
    "CREATE TABLE alarms(seq INTEGER PRIMARY KEY, data_id INTEGER NOT NULL, signal TEXT NOT NULL,"
    " field TEXT NOT NULL, state TEXT NOT NULL CHECK(state IN ('raised', 'cleared')),"
    " value REAL NOT NULL, threshold REAL NOT NULL,"
    " direction TEXT NOT NULL CHECK(direction IN ('above', 'below')),"
    " level INTEGER NOT NULL, at TEXT NOT NULL);"
    "CREATE INDEX alarms_by_signal ON alarms(data_id, signal, seq);"
    // The host's second schema step, taken: history times in seconds.
    "CREATE INDEX history_by_time ON history(saved_unix) WHERE saved_unix IS NOT NULL;"
    "CREATE INDEX history_by_device_time ON history(data_id, saved_unix)"
    " WHERE saved_unix IS NOT NULL;"
    "CREATE TABLE thinned(id INTEGER PRIMARY KEY CHECK(id = 1), upto INTEGER NOT NULL);"
    "CREATE TABLE backfill(id INTEGER PRIMARY KEY CHECK(id = 1), below INTEGER NOT NULL);"
    "PRAGMA user_version = 2;";

std::vector<unsigned char> Rec(bool on_battery, int charge, const std::string& l1) {
    std::vector<unsigned char> r(sizeof(JX3_50M_Data_t), 0);
    auto put = [&](const char* member, const std::string& text) {
        jx3::StoreField(jx3::kFields[jx3::FieldIndex(member)], text.c_str(), text.size(), r.data());
    };
    put("q1_field7_char0", on_battery ? "10000001" : "00000001");
    put("q6_field15", std::to_string(charge));
    put("q6_field14", "2293");  // the real unit's runtime at light load
    put("q6_field0_x10", l1);
    return r;
}

TEST_F(Browsed, PlotPageDrawsAKnownHistory) {
    TempDir dir;
    const std::string db = dir / "h.db";
    // An hour of history two hours ago, a row every 30 s: charge falling
    // from 100, on battery for the 20 minutes from minute 20, an alarm
    // raised at minute 45.
    const std::time_t since = std::time(nullptr) / 60 * 60 - 7200;
    const std::time_t until = since + 3599;
    std::string sql = kSchema;
    std::vector<std::time_t> times;
    for (int i = 0; i < 120; ++i) {
        const std::time_t at = since + i * 30;
        times.push_back(at);
        sql += "INSERT INTO history(data_id, saved_at, record, saved_unix) VALUES (1, '" +
               jx3web::LocalText(at) + "', X'" +
               e2e::Hex(Rec(i >= 40 && i < 80, 100 - i / 2, i % 2 ? "221.0" : "219.0")) + "', " +
               std::to_string(at) + ");";
    }
    sql +=
        "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction, level,"
        " at) VALUES (1, 'hot', 'ups.temperature', 'raised', 41, 40, 'above', 1, '" +
        jx3web::LocalText(since + 2700) + "');";
    e2e::ExecSql(db, sql);

    e2e::Sim sim = e2e::StartSim({});
    Host host = StartHost({"--port", sim.port, "--db", db});
    ASSERT_NE(host.port, 0);

    Browser browser(dir / "profile", 1280, 1500);
    browser.Navigate("http://127.0.0.1:" + std::to_string(host.port) + "/ups/jx3-1?since=" +
                     std::to_string(since) + "&until=" + std::to_string(until));
    ASSERT_TRUE(browser.WaitFor("document.body.dataset.ready === '1'", kStart))
        << browser.Log() << browser.Eval("document.body.innerText").asString();

    // The step the page asked for, from its own status line.
    const std::string status =
        browser.Eval("document.getElementById('updated').textContent").asString();
    const std::size_t of = status.find(" columns of ");
    ASSERT_NE(of, std::string::npos) << status;
    const long step = std::stol(status.substr(of + 12));
    ASSERT_GE(step, 1);
    std::set<long> columns;
    for (const std::time_t t : times) columns.insert(static_cast<long>((t - since) / step));
    const std::string plot = "document.querySelector('svg[data-plot=\"Battery charge\"]')";
    EXPECT_EQ(browser.Eval(plot + ".dataset.columns").asString(), std::to_string(columns.size()));
    EXPECT_EQ(browser.Eval(plot + ".dataset.points").asString(), std::to_string(columns.size()));
    // One point of the mid line per column, no gap in an even history.
    EXPECT_EQ(browser
                  .Eval(plot + ".querySelector('path[data-series=\"battery.charge\"]')"
                               ".getAttribute('d').split(/[ML]/).length - 1")
                  .asInt(),
              static_cast<int>(columns.size()));
    EXPECT_EQ(browser
                  .Eval(plot + ".querySelector('path[data-series=\"battery.charge\"]')"
                               ".getAttribute('d').split('M').length - 1")
                  .asInt(),
              1);
    // The y axis spans the charges written (100 down to 41), padded.
    const double top = std::stod(
        browser.Eval(plot + ".querySelectorAll('text[text-anchor=\"end\"]')[4].textContent")
            .asString());
    const double bottom = std::stod(
        browser.Eval(plot + ".querySelector('text[text-anchor=\"end\"]').textContent").asString());
    EXPECT_GT(top, 100.0);
    EXPECT_LT(top, 106.0);
    EXPECT_LT(bottom, 41.0);
    EXPECT_GT(bottom, 35.0);
    // The on-battery period marked on each plot's time axis, a third of the
    // width from a third in; the alarm as a line.
    EXPECT_EQ(browser.Eval("document.querySelectorAll('svg.plot rect.ob').length").asInt(), 7);
    const double x = browser.Eval(plot + ".querySelector('rect.ob').x.baseVal.value").asDouble();
    const double w =
        browser.Eval(plot + ".querySelector('rect.ob').width.baseVal.value").asDouble();
    const double plot_w = browser.Eval(plot + ".viewBox.baseVal.width").asDouble() - 54;
    EXPECT_NEAR((x - 46) / plot_w, 1.0 / 3, 0.02);
    EXPECT_NEAR(w / plot_w, 1.0 / 3, 0.02);
    EXPECT_EQ(browser.Eval(plot + ".querySelectorAll('line.alarm').length").asInt(), 1);
    // The events table, newest first.
    EXPECT_EQ(browser
                  .Eval("[...document.querySelectorAll('table.events tr[data-kind]')]"
                        ".map(r => r.dataset.kind).join(',')")
                  .asString(),
              "alarm raised,back on line,on battery");
    KeepShot(browser.Screenshot(), "web-plots.png");
}

}  // namespace
}  // namespace webtest

namespace webtest {
namespace {

// The option as the host takes it: a bad address, or one beyond loopback
// with no user to ask for or without TLS, is bad input before anything is
// written.
TEST(WebOption, BadAddressesAndAUserBeyondLoopback) {
    TempDir dir;
    // SHA-512-crypt of "pw" (cost 1000, salt "salt").
    e2e::WriteFile(
        dir / "settings.json",
        R"({"nutUsers": [{"name": "viewer", "upses": ["jx3-1"], "passwordHash":
                   "$6$rounds=1000$salt$)"
        R"(d7eV9s8slZkQfSpeUNlCmopaL.Tpt4XY61764aINp2KRzpE5Z1iZ0R2WyFPpdxHBQpj2PwPDM2H3NdKLRu/Ax/"}]})");
    const std::pair<std::vector<std::string>, std::string> bad[] = {
        {{"--http-listen", "1.2.3"}, "--http-listen"},
        {{"--http-listen", "127.0.0.1:99999"}, "--http-listen"},
        {{"--http-listen", "0.0.0.0:0"}, "nutUsers"},
        // With a user but in the clear (served over TLS: https_test.cpp).
        {{"--http-listen", "0.0.0.0:0", "--settings", dir / "settings.json"},
         "beyond loopback without TLS"},
    };
    for (const auto& [args, why] : bad) {
        std::vector<std::string> a = args;
        a.insert(a.end(), {"--db", dir / "bad.db", "--rounds", "1"});
        Process host(e2e::HostArgs(a));
        EXPECT_EQ(host.Wait(kStart), 2) << host.Err();
        EXPECT_NE(host.Err().find(why), std::string::npos) << host.Err();
        EXPECT_FALSE(e2e::Exists(dir / "bad.db"));
    }
}

}  // namespace
}  // namespace webtest
