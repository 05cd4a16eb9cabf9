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

#include <cctype>
#include <chrono>
#include <cstdio>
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

// "HH:MM" of a 24-hour clock.
bool IsClock(const std::string& t) {
    return t.size() == 5 && std::isdigit(static_cast<unsigned char>(t[0])) &&
           std::isdigit(static_cast<unsigned char>(t[1])) && t[2] == ':' &&
           std::isdigit(static_cast<unsigned char>(t[3])) &&
           std::isdigit(static_cast<unsigned char>(t[4])) && std::stoi(t.substr(0, 2)) < 24 &&
           std::stoi(t.substr(3)) < 60;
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
        jx3driver::StoreField(jx3driver::kFields[jx3driver::FieldIndex(member)], text.c_str(),
                              text.size(), r.data());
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
    // A charge's axis is 0 to 100 whatever the charges written (100 down
    // to 41); the input voltages (219 to 221 V on L1, none on L2 and L3)
    // draw from 0, never below it.
    const auto axis = [&](const std::string& title) {
        const Json::Value v = browser.Eval("[...document.querySelectorAll('svg[data-plot=\"" +
                                           title + "\"] text.ytick')].map(t => t.textContent)");
        std::vector<std::string> out;
        for (const Json::Value& t : v) out.push_back(t.asString());
        return out;
    };
    const std::vector<std::string> charge = axis("Battery charge");
    ASSERT_GE(charge.size(), 3u);
    EXPECT_EQ(charge.front(), "0");
    EXPECT_EQ(charge.back(), "100");
    const std::vector<std::string> input = axis("Input voltage");
    ASSERT_GE(input.size(), 3u);
    EXPECT_EQ(input.front(), "0");
    EXPECT_GE(std::stod(input.back()), 221.0);
    EXPECT_LE(std::stod(input.back()), 260.0);
    // On every plot: labels rising and told apart, the times 24-hour.
    const Json::Value every = browser.Eval(R"(
        [...document.querySelectorAll('svg.plot')].map(svg => ({
          plot: svg.dataset.plot,
          values: [...svg.querySelectorAll('text.ytick')].map(t => t.textContent),
          times: [...svg.querySelectorAll('text[text-anchor="middle"]')].map(t => t.textContent)
        })))");
    ASSERT_EQ(every.size(), 7u);
    for (const Json::Value& p : every) {
        const std::string title = p["plot"].asString();
        ASSERT_GE(p["values"].size(), 2u) << title;
        for (Json::ArrayIndex k = 1; k < p["values"].size(); ++k)
            EXPECT_LT(std::stod(p["values"][k - 1].asString()),
                      std::stod(p["values"][k].asString()))
                << title << ": " << p["values"][k - 1].asString() << " then "
                << p["values"][k].asString();
        ASSERT_GE(p["times"].size(), 2u) << title;
        std::set<std::string> seen;
        for (const Json::Value& t : p["times"]) {
            EXPECT_TRUE(seen.insert(t.asString()).second)
                << title << ": " << t.asString() << " twice";
            EXPECT_TRUE(IsClock(t.asString())) << title << ": " << t.asString();
        }
    }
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

    // The range in the events table's format, 24-hour; a range typed in is
    // drawn: the last half hour, on battery for its first ten minutes.
    EXPECT_EQ(browser.Eval("document.getElementById('from').value").asString(),
              jx3web::LocalText(since).substr(0, 16));
    EXPECT_EQ(browser.Eval("document.getElementById('to').value").asString(),
              jx3web::LocalText(until).substr(0, 16));
    const std::time_t half = since + 1800;
    ASSERT_TRUE(browser
                    .Eval("document.body.dataset.ready = '';"
                          "document.getElementById('from').value = '" +
                          jx3web::LocalText(half).substr(0, 16) +
                          "';"
                          "document.getElementById('to').value = '" +
                          jx3web::LocalText(half + 1800).substr(0, 16) +
                          "';"
                          "[...document.querySelectorAll('.ranges button')]"
                          ".find(b => b.textContent === 'show').click(); true")
                    .asBool());
    ASSERT_TRUE(browser.WaitFor("document.body.dataset.ready === '1'", kStart))
        << browser.Eval("document.body.innerText").asString();
    const double x2 = browser.Eval(plot + ".querySelector('rect.ob').x.baseVal.value").asDouble();
    const double w2 =
        browser.Eval(plot + ".querySelector('rect.ob').width.baseVal.value").asDouble();
    EXPECT_NEAR((x2 - 46) / plot_w, 0.0, 0.02);
    EXPECT_NEAR(w2 / plot_w, 1.0 / 3, 0.02);
}

// A second UPS whose every reading differs from Scenario's, so that a tile
// showing another's reading, or another field's, is told apart.
std::string OtherScenario() {
    return R"({"drift": false,
 "RT": ["JXPWR", "JX350", "V2.1", "3/3", "50", "0.90", "220", "50.0", "32", "76"],
 "Q1": ["231.4", "229.9", "230.5", "31", "50.1", "2.26", "29.5", "00000001"],
 "Q6": ["231.4", "232.2", "233.3", "50.1", "230.4", "229.5", "228.6", "50.2", "45", "55", "65",
        "218.1", "216.2", "38.4", "1260", "75", "L0"]})";
}

// A runtime as the page writes it.
std::string Duration(long s) {
    if (s < 120) return std::to_string(s) + " s";
    if (s < 7200) return std::to_string(s / 60) + " min";
    if (s < 172800)
        return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
    return std::to_string(s / 86400) + " d";
}

// What a tile shows of a reading the API gives: the value with the API's
// decimals and unit, a runtime as a duration.
std::string Shown(const Json::Value& api, const std::string& name) {
    const Json::Value& v = api["readings"][name];
    if (v.isNull()) return "n/a";
    if (api["units"][name].asString() == "s") return Duration(v.asInt64());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", api["decimals"][name].asInt(), v.asDouble());
    return std::string(buf) + " " + api["units"][name].asString();
}

// Every field of every tile on the page against the host's /api/ups: a
// field must name its reading, the API must have that reading, and the
// text shown must be the API's value; a load bar is as long as its load.
void ExpectTilesShowTheApi(Browser& browser, uint16_t port) {
    const auto r = http_test::Get(port, "/api/ups", 10);
    ASSERT_TRUE(r && r->status == 200);
    const Json::Value api = e2e::ParseJson(r->body);
    const Json::Value tiles = browser.Eval(R"(
        [...document.querySelectorAll('section.tile')].map(t => ({
          ups: t.dataset.ups,
          fields: [...t.querySelectorAll('table.readings td, .gauge, .bar')].map(e => ({
            name: e.dataset.reading || "",
            text: e.matches('.gauge') ? e.querySelector('svg text').textContent
                : e.matches('.bar') ? e.querySelector('.v').textContent : e.textContent,
            fill: e.matches('.bar') ? e.querySelector('.fill').getBoundingClientRect().width /
                                      e.querySelector('.track').getBoundingClientRect().width : -1
          }))
        })))");
    ASSERT_EQ(tiles.size(), api["upses"].size());
    // What each tile is meant to show.
    const std::set<std::string> fields = {
        "battery.charge",          "battery.runtime",         "output.L1.power.percent",
        "output.L2.power.percent", "output.L3.power.percent", "input.L1-N.voltage",
        "input.L2-N.voltage",      "input.L3-N.voltage",      "output.L1-N.voltage",
        "output.L2-N.voltage",     "output.L3-N.voltage",     "input.frequency",
        "ups.temperature"};
    for (Json::ArrayIndex i = 0; i < tiles.size(); ++i) {
        const Json::Value& tile = tiles[i];
        const std::string ups = tile["ups"].asString();
        Json::Value u;
        for (const Json::Value& a : api["upses"])
            if (a["name"].asString() == ups) u = a;
        ASSERT_TRUE(u.isObject()) << "a tile of " << ups << ", which the API does not list";
        u["units"] = api["units"];
        u["decimals"] = api["decimals"];
        std::set<std::string> shown;
        for (const Json::Value& f : tile["fields"]) {
            const std::string name = f["name"].asString();
            const std::string text = f["text"].asString();
            ASSERT_FALSE(name.empty())
                << ups << ": a field names no reading (shows " << text << ")";
            shown.insert(name);
            ASSERT_TRUE(u["readings"].isMember(name))
                << ups << ": the tile reads " << name << ", which the API does not send";
            ASSERT_FALSE(u["readings"][name].isNull()) << ups << ": " << name;
            EXPECT_EQ(text, Shown(u, name)) << ups << ": " << name;
            if (f["fill"].asDouble() >= 0) {
                EXPECT_NEAR(f["fill"].asDouble(), u["readings"][name].asDouble() / 100, 0.02)
                    << ups << ": the bar of " << name;
            }
        }
        EXPECT_EQ(shown, fields) << ups;
    }
}

std::string HostName() {
    char name[256] = {};
    EXPECT_EQ(::gethostname(name, sizeof name - 1), 0);
    return name;
}

TEST_F(Browsed, EveryTileFieldShowsTheApisReading) {
    TempDir dir;
    e2e::WriteFile(dir / "a.json", Scenario("00000001", "90"));
    e2e::WriteFile(dir / "b.json", OtherScenario());
    e2e::Sim a = e2e::StartSim({"--scenario", dir / "a.json"});
    e2e::Sim b = e2e::StartSim({"--scenario", dir / "b.json"});
    Host host = StartHost({"--port", a.port, "--port", b.port, "--db", dir / "h.db"});
    ASSERT_NE(host.port, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return HostSays(host.port, "jx3-1", "on line") &&
                   HostSays(host.port, "jx3-2", "on line");
        },
        kStart))
        << host.process->Err();

    Browser browser(dir / "profile", 1280, 800);
    browser.Navigate("http://127.0.0.1:" + std::to_string(host.port) + "/");
    ASSERT_TRUE(browser.WaitFor(
        TileState("jx3-1") + " === 'on line' && " + TileState("jx3-2") + " === 'on line'", kStart))
        << browser.Log();
    ExpectTilesShowTheApi(browser, host.port);

    // Which unit this is: by default the machine's host name, in the header
    // and the window's title; the update time on the 24-hour clock.
    EXPECT_EQ(browser.Eval("document.getElementById('home').textContent").asString(), HostName());
    EXPECT_EQ(browser.Eval("document.title").asString(), HostName());
    const std::string updated =
        browser.Eval("document.getElementById('updated').textContent").asString();
    ASSERT_EQ(updated.size(), 16u) << updated;
    EXPECT_EQ(updated.substr(0, 8), "updated ");
    EXPECT_TRUE(IsClock(updated.substr(8, 5))) << updated;
    // Each tile links to its UPS's plots.
    EXPECT_EQ(browser
                  .Eval("[...document.querySelectorAll('section.tile')].map(t => t.dataset.ups + "
                        "' ' + t.querySelector('a.plots').getAttribute('href')).join(',')")
                  .asString(),
              "jx3-1 /ups/jx3-1,jx3-2 /ups/jx3-2");
}

// The cache's row of a UPS last read three days ago, whose port is gone:
// its 99 % charge must not look current.
TEST_F(Browsed, AStaleUpsIsGreyedWithItsAge) {
    TempDir dir;
    const std::string db = dir / "h.db";
    const std::time_t saved = std::time(nullptr) - 3 * 86400 - 3600;
    e2e::ExecSql(db, std::string(kSchema) + "INSERT INTO cache VALUES(1, 5035, '" +
                         jx3web::LocalText(saved) + "', X'" + e2e::Hex(Rec(false, 99, "230.0")) +
                         "');");
    e2e::WriteFile(dir / "b.json", Scenario("00000001", "90"));
    e2e::Sim b = e2e::StartSim({"--scenario", dir / "b.json"});
    // The page's title from the configuration file, under the option's name.
    e2e::WriteFile(dir / "host.json", R"({"ports": [{"path": ")" + dir / "gone" +
                                          R"("}, {"path": ")" + b.port +
                                          R"("}], "web-title": "rack 3, UPS room"})");
    Host host = StartHost({"--config", dir / "host.json", "--db", db});
    ASSERT_NE(host.port, 0);
    ASSERT_TRUE(WaitUntil(
        [&] {
            return HostSays(host.port, "jx3-1", "stale") && HostSays(host.port, "jx3-2", "on line");
        },
        kStart))
        << host.process->Err();

    Browser browser(dir / "profile", 1280, 800);
    browser.Navigate("http://127.0.0.1:" + std::to_string(host.port) + "/");
    ASSERT_TRUE(browser.WaitFor(
        TileState("jx3-1") + " === 'stale' && " + TileState("jx3-2") + " === 'on line'", kStart))
        << browser.Log();
    // Its last readings are still shown as they were, greyed.
    ExpectTilesShowTheApi(browser, host.port);
    const auto look = [&](const std::string& ups) {
        return browser.Eval(
            "(() => { const t = document.querySelector('[data-ups=\"" + ups +
            "\"]'); return { charge: t.querySelector('.charge path:nth-of-type(2)')"
            ".getAttribute('stroke'), filters: ['.gauges', '.bars', 'table.readings'].map(s => "
            "getComputedStyle(t.querySelector(s)).filter), age: t.querySelector('.stale-age')"
            "?.textContent ?? null }; })()");
    };
    const Json::Value stale = look("jx3-1");
    const Json::Value fresh = look("jx3-2");
    EXPECT_EQ(stale["charge"].asString(), "#b0bec5") << "a stale full charge drawn in colour";
    EXPECT_EQ(fresh["charge"].asString(), "#2e7d32");
    for (Json::ArrayIndex k = 0; k < 3; ++k) {
        EXPECT_NE(stale["filters"][k].asString().find("grayscale(1)"), std::string::npos)
            << stale["filters"][k].asString();
        EXPECT_EQ(fresh["filters"][k].asString(), "none");
    }
    // Its age, from the API's, where it catches the eye; the current UPS has none.
    const auto r = http_test::Get(host.port, "/api/ups", 10);
    ASSERT_TRUE(r && r->status == 200);
    const Json::Value api = e2e::ParseJson(r->body);
    ASSERT_EQ(api["upses"][0]["name"].asString(), "jx3-1");
    EXPECT_EQ(stale["age"].asString(),
              "last read " + Duration(api["upses"][0]["age"].asInt64()) + " ago");
    EXPECT_EQ(stale["age"].asString(), "last read 3 d ago");
    EXPECT_TRUE(fresh["age"].isNull());
    EXPECT_NE(browser.Eval("document.querySelector('[data-ups=\"jx3-1\"] .age').textContent")
                  .asString()
                  .find("3 d old (kept from before the start), port lost"),
              std::string::npos);

    // The title given, on the overview and on a UPS's plots, reached by its link.
    EXPECT_EQ(api["title"].asString(), "rack 3, UPS room");
    EXPECT_EQ(browser.Eval("document.getElementById('home').textContent").asString(),
              "rack 3, UPS room");
    KeepShot(browser.Screenshot(), "web-stale.png");
    ASSERT_TRUE(browser.Eval("document.querySelector('[data-ups=\"jx3-2\"] a.plots').click(), true")
                    .asBool());
    ASSERT_TRUE(
        browser.WaitFor("location.pathname === '/ups/jx3-2' && "
                        "document.body.dataset.ready === '1' && "
                        "document.getElementById('home').textContent !== 'UPSes'",
                        kStart))
        << browser.Eval("location.href + ' ' + document.body.innerText").asString();
    EXPECT_EQ(browser.Eval("document.getElementById('where').textContent").asString(), "jx3-2");
    EXPECT_EQ(browser.Eval("document.title").asString(), "jx3-2 — rack 3, UPS room");
}

// The page's pure parts, run in the page: value axes and time labels.
TEST_F(Browsed, PlotAxesHaveSensibleRangesAndDistinctLabels) {
    TempDir dir;
    Host host = StartHost({"--port", dir / "gone", "--db", dir / "h.db"});
    ASSERT_NE(host.port, 0);
    Browser browser(dir / "profile", 1280, 800);
    browser.Navigate("http://127.0.0.1:" + std::to_string(host.port) + "/");
    ASSERT_TRUE(browser.WaitFor("!!window.jx3Page", kStart)) << browser.Log();

    // Each case: the readings' range, the plot, and the bounds the axis
    // must keep within (lo from lo_min to lo_max, hi from hi_min to hi_max).
    const Json::Value failures = browser.Eval(R"((() => {
      const P = jx3Page, plot = (t) => P.PLOTS.find((p) => p.title === t);
      const cases = [
        // [readings lo, hi, plot, lo_min, lo_max, hi_min, hi_max]
        [41, 100, "Battery charge", 0, 0, 100, 100],
        [100, 100, "Battery charge", 0, 0, 100, 100],
        [0, 0, "Battery charge", 0, 0, 100, 100],
        [20, 25, "Load", 0, 0, 100, 100],
        [20, 125, "Load", 0, 0, 125, 200],
        [0, 230, "Input voltage", 0, 0, 230, 260],
        [219, 221, "Input voltage", 205, 219, 221, 235],
        [0, 0, "Output voltage", 0, 0, 0, 5],
        [49.9, 50.0, "Frequency", 48, 49.9, 50.0, 52],
        [50, 50, "Frequency", 48, 49.99, 50.01, 52],
        [27.1, 28.5, "Battery voltage", 20, 27.1, 28.5, 35],
        [-5, 3, "Temperature", -10, -5.01, 3.01, 10],
        [-270, -260, "Battery voltage", -300, -270, -260, 0],
      ];
      const out = [];
      const check = (lo, hi, p, bounds) => {
        const a = P.valueAxis(lo, hi, p, 5);
        const texts = a.ticks.map((t) => t.text);
        if (!texts.length) return out.push(`${lo}..${hi}: no ticks`);
        const why = [];
        if (a.lo > lo || a.hi < hi) why.push("does not hold the readings");
        if (bounds && (a.lo < bounds[0] || a.lo > bounds[1] || a.hi < bounds[2] || a.hi > bounds[3]))
          why.push("out of bounds");
        if (new Set(texts).size !== texts.length) why.push("labels repeat");
        if (texts.length < 3 || texts.length > 12) why.push("ticks: " + texts.length);
        if (a.ticks[0].v !== a.lo || a.ticks[a.ticks.length - 1].v !== a.hi) why.push("ends off ticks");
        if (texts.some((t, k) => k && Number(t) <= Number(texts[k - 1]))) why.push("labels not rising");
        if (lo >= 0 && a.lo < 0) why.push("below zero");
        if (why.length) out.push(`${lo}..${hi} ${p ? p.title : ""}: ${why.join(", ")} [${texts.join(" ")}]`);
      };
      for (const [lo, hi, t, ...b] of cases) check(lo, hi, plot(t), b);
      // Spans from a thousandth to ten thousand, around many levels.
      for (let e = -3; e <= 4; e++)
        for (const m of [1, 1.3, 2.7, 4.9, 7.5])
          for (const base of [0, 0.07, 1, 49.95, 219.3, 1000, -40]) {
            const span = m * Math.pow(10, e);
            check(base, base + span, null, null);
          }
      return out;
    })())");
    ASSERT_TRUE(failures.isArray());
    for (const Json::Value& f : failures) ADD_FAILURE() << f.asString();

    // Time labels: the 24-hour clock, a day as year-month-day, each label
    // once over the page's ranges and a plot's widths.
    const Json::Value times = browser.Eval(R"((() => {
      const P = jx3Page;
      const afternoon = new Date(2027, 0, 3, 13, 5, 0).getTime() / 1000;
      const out = { one: P.tickText(afternoon, 300), six: P.tickText(afternoon, 6 * 3600),
                    days: P.tickText(afternoon, 86400), repeats: [], bad: [] };
      // A typed time: the same format back to seconds, anything else none.
      const typed = [["2027-01-03 13:05", afternoon], ["2027-01-03 13:5", null],
                     ["2027-02-30 10:00", null], ["2027-01-03 24:00", null], ["13:05", null],
                     ["01/03/2027, 01:05 PM", null]];
      const wrong = typed.filter(([t, want]) => P.localSeconds(t) !== want);
      out.typed = wrong.length ? wrong.map(([t]) => t + ": " + P.localSeconds(t)).join(", ") : "ok";
      for (const span of [3600, 86400, 7 * 86400])
        for (const width of [400, 600, 1000, 1400]) {
          const since = afternoon - span;
          const { ticks, step } = P.timeTicks(since, afternoon, Math.floor(width / 90));
          const texts = ticks.map((t) => P.tickText(t, step));
          if (new Set(texts).size !== texts.length) out.repeats.push(span + "/" + width + ": " + texts.join(" "));
          for (const t of texts)
            if (!/^(\d{2}:\d{2}|\d{2}-\d{2} \d{2}:\d{2}|\d{4}-\d{2}-\d{2})$/.test(t)) out.bad.push(t);
        }
      return out;
    })())");
    EXPECT_EQ(times["one"].asString(), "13:05");
    EXPECT_EQ(times["typed"].asString(), "ok");
    EXPECT_EQ(times["six"].asString(), "01-03 13:05");
    EXPECT_EQ(times["days"].asString(), "2027-01-03");
    for (const Json::Value& f : times["repeats"])
        ADD_FAILURE() << "labels repeat: " << f.asString();
    for (const Json::Value& f : times["bad"])
        ADD_FAILURE() << "not a 24-hour label: " << f.asString();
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
