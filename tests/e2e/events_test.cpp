// The events table as the host fills it while it polls a simulated UPS
// that goes on battery and low, raises and clears an alarm, takes and
// refuses commands from the real upscmd, stops answering and loses its
// port: a row of each, in the order it happened, with the texts the
// events list shows.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "exports/nut/tests/nut_e2e.h"
#include "exports/nut/tests/nut_test_support.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

using nuttest::kLong;
using nuttest::Ran;
using nuttest::RunProgram;
using nuttest::Scenario;
using nuttest::WaitUntil;
using nuttest::WriteAtomically;

constexpr const char* kUpsc = "/bin/upsc";
constexpr const char* kUpscmd = "/bin/upscmd";

struct Event {
    int64_t data_id = 0;
    std::string ups, at, kind, detail;
    int64_t at_unix = 0;
};

// The rows as another reader sees them while the host writes.
std::vector<Event> Events(const std::string& db) {
    std::vector<Event> out;
    sqlite3* h = nullptr;
    if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(h);
        return out;
    }
    sqlite3_busy_timeout(h, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(h,
                           "SELECT data_id, ups, at, at_unix, kind, detail FROM events"
                           " ORDER BY seq",
                           -1, &st, nullptr) == SQLITE_OK) {
        auto text = [&](int col) {
            const unsigned char* t = sqlite3_column_text(st, col);
            return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
        };
        while (sqlite3_step(st) == SQLITE_ROW)
            out.push_back({sqlite3_column_int64(st, 0), text(1), text(2), text(4), text(5),
                           sqlite3_column_int64(st, 3)});
    }
    sqlite3_finalize(st);
    sqlite3_close(h);
    return out;
}

std::vector<std::string> Kinds(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.kind);
    return out;
}

// Whether `want` appear in `kinds` in this order (others may come between).
bool InOrder(const std::vector<std::string>& kinds, const std::vector<std::string>& want) {
    auto at = kinds.begin();
    for (const std::string& w : want) {
        at = std::find(at, kinds.end(), w);
        if (at == kinds.end()) return false;
        ++at;
    }
    return true;
}

std::string Listed(const std::vector<Event>& events) {
    std::string out;
    for (const Event& e : events)
        out += std::to_string(e.data_id) + " " + e.ups + " " + e.at + " " + e.kind + ": " +
               e.detail + "\n";
    return out;
}

TEST(Events, EachKindIsARowAsItHappens) {
    for (const char* p : {kUpsc, kUpscmd})
        ASSERT_EQ(::access(p, X_OK), 0) << p << " missing: install nut-client (scripts/deps.sh)";
    TempDir dir;
    const std::string db = dir / "h.db";
    const std::string scenario = dir / "scenario.json";
    const std::string link = dir / "ups";
    WriteFile(scenario, Scenario("00000001", "100"));
    auto start_sim = [&] {
        auto sim = std::make_unique<Process>(std::vector<std::string>{
            SimPath(), "--scenario", scenario, "--link", link, "--commands", "ack"});
        EXPECT_TRUE(sim->ReadLine(kLong)) << sim->Err();  // the pty is there
        return sim;
    };
    std::unique_ptr<Process> sim = start_sim();
    // An alarm while the charge is below half; a user who may send every
    // command.
    WriteFile(dir / "settings.json",
              R"({"thresholdSetting": {"charge_half": {"Field": "q6_field15", "Threshold": 50,)"
              R"( "Direction": "below", "Level": 1}}, "upsNames": {"1": "rack-1"},)"
              R"( "nutUsers": [{"name": "admin", "passwordHash": ")" +
                  nuttest::HashOf("pw") + R"(", "upses": ["rack-1"], "instcmds": ["all"]}]})");
    nuttest::Host host = nuttest::StartHost(
        dir, {"--port", link, "--interval", nuttest::kServedInterval, "--db", db, "--settings",
              dir / "settings.json", "--allow-commands", "--http-listen", "127.0.0.1:0"});
    ASSERT_TRUE(host.WaitRecords(1)) << host.process->Err();
    const std::string ups = host.at("rack-1");
    auto status = [&] {
        Ran r = RunProgram({kUpsc, ups, "ups.status"});
        while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    };
    auto has = [&](const std::string& kind) {
        return WaitUntil([&] {
            const std::vector<std::string> k = Kinds(Events(db));
            return std::find(k.begin(), k.end(), kind) != k.end();
        });
    };
    ASSERT_EQ(status(), "OL");
    // The first opening of the port and the first record are no events.
    EXPECT_TRUE(Events(db).empty()) << Listed(Events(db));

    const std::pair<std::string, std::string> steps[] = {
        {"10000001", "60"}, {"10000001", "20"}, {"00000001", "100"}};
    const char* const shown[] = {"OB", "OB LB", "OL"};
    for (int i = 0; i < 3; ++i) {
        WriteAtomically(scenario, Scenario(steps[i].first, steps[i].second));
        sim->Kill(SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return status().find(shown[i]) == 0; }))
            << shown[i] << ": " << status() << "\n"
            << host.process->Err();
    }
    ASSERT_TRUE(has("alarm cleared")) << Listed(Events(db));

    // A command taken by the UPS; one refused while the UPS is stale.
    Ran toggle = RunProgram({kUpscmd, "-u", "admin", "-p", "pw", "-w", ups, "beeper.toggle"});
    EXPECT_EQ(toggle.status, 0) << toggle.out << toggle.err;
    ASSERT_TRUE(has("command taken")) << Listed(Events(db));
    sim->Kill(SIGSTOP);
    ASSERT_TRUE(has("communication lost")) << Listed(Events(db));
    Ran stale = RunProgram({kUpscmd, "-u", "admin", "-p", "pw", ups, "beeper.toggle"});
    EXPECT_NE(stale.status, 0) << stale.out;
    ASSERT_TRUE(has("command refused")) << Listed(Events(db));
    sim->Kill(SIGCONT);
    ASSERT_TRUE(has("communication back")) << Listed(Events(db));

    // The port goes, and comes back with a new simulator on the same link.
    sim->Kill(SIGTERM);
    EXPECT_EQ(sim->Wait(kLong), 0);
    ASSERT_TRUE(has("port lost")) << Listed(Events(db));
    sim = start_sim();
    ASSERT_TRUE(has("port back")) << Listed(Events(db));

    // The page's list is those rows, oldest first, under the UPS's name (a
    // row or two more may come meanwhile: the list is where the rows begin).
    const std::string marker = "web: serving http://127.0.0.1:";
    ASSERT_TRUE(host.process->WaitForStderr(marker, kLong)) << host.process->Err();
    const std::string& err = host.process->Err();
    const auto web_port =
        static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
    const std::vector<Event> stored = Events(db);
    const auto r = http_test::Get(
        web_port, "/api/events?ups=rack-1&since=" + std::to_string(stored.front().at_unix - 60),
        kLong);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value listed = ParseJson(r->body)["events"];
    std::vector<Event> by_time = Events(db);
    std::stable_sort(by_time.begin(), by_time.end(),
                     [](const Event& a, const Event& b) { return a.at_unix < b.at_unix; });
    ASSERT_GE(listed.size(), stored.size()) << r->body;
    ASSERT_LE(listed.size(), by_time.size()) << r->body;
    for (Json::ArrayIndex i = 0; i < listed.size(); ++i) {
        const Event& e = by_time[i];
        EXPECT_EQ(listed[i]["at"].asInt64(), e.at_unix) << i;
        EXPECT_EQ(listed[i]["time"].asString(), e.at) << i;
        EXPECT_EQ(listed[i]["ups"].asString(), "rack-1") << i;
        EXPECT_EQ(listed[i]["kind"].asString(), e.kind) << i;
        EXPECT_EQ(listed[i]["detail"].asString(), e.detail) << i;
    }
    host.process->Kill(SIGTERM);
    EXPECT_EQ(host.process->Wait(kLong), 0) << host.process->Err();

    const std::vector<Event> events = Events(db);
    const std::vector<std::string> kinds = Kinds(events);
    EXPECT_TRUE(InOrder(kinds, {"on battery", "low battery", "back on line", "command queued",
                                "command taken", "command confirmed", "communication lost",
                                "command refused", "communication back", "port lost", "port back"}))
        << Listed(events);
    // The alarm comes with the record that crossed the level, the state's
    // events once it is published: the same pass, in either order.
    EXPECT_TRUE(InOrder(kinds, {"on battery", "alarm raised", "alarm cleared", "command queued"}))
        << Listed(events);
    // Each once: a record that repeats the state is no event.
    for (const char* once :
         {"on battery", "low battery", "back on line", "alarm raised", "alarm cleared",
          "command queued", "command refused", "port lost", "port back"})
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), once), 1) << once << "\n"
                                                                   << Listed(events);
    for (const Event& e : events) {
        EXPECT_EQ(e.data_id, 1) << Listed(events);
        EXPECT_EQ(e.ups, "rack-1");
        // The local time text of the same moment as the seconds.
        EXPECT_EQ(LocalSeconds(e.at), e.at_unix) << e.at;
        // What each kind says beside it: all of it, or how it begins.
        const std::pair<const char*, std::string> details[] = {
            {"alarm raised", "charge_half (q6_field15): 20.00 below 50.00"},
            {"alarm cleared", "charge_half (q6_field15): 100.00 below 50.00"},
            {"port lost", link},
            {"port back", link},
            {"command queued", "beeper.toggle by admin at "},
            {"command taken", "beeper.toggle by admin at "},
            {"command refused", "beeper.toggle by admin at "},
        };
        for (const auto& [kind, detail] : details) {
            if (e.kind != kind) continue;
            EXPECT_EQ(e.detail.substr(0, detail.size()), detail) << kind;
        }
        if (e.kind == "command refused") {
            EXPECT_NE(e.detail.find("stale"), std::string::npos) << e.detail;
        }
    }
}

// A host stopped and started again goes on from the power it stored: an
// outage it restarts in is no new "on battery" or "low battery", and the
// line back while it was stopped is a "back on line" at the start.
TEST(Events, ARestartGoesOnFromThePowerStored) {
    TempDir dir;
    const std::string db = dir / "h.db";
    const std::string scenario = dir / "scenario.json";
    const std::pair<const char*, const char*> runs[] = {
        {"10000001", "20"}, {"10000001", "20"}, {"00000001", "100"}, {"00000001", "100"}};
    const std::vector<std::vector<std::string>> want = {
        {"on battery", "low battery"},
        {"on battery", "low battery"},
        {"on battery", "low battery", "back on line"},
        {"on battery", "low battery", "back on line"},
    };
    for (std::size_t i = 0; i < 4; ++i) {
        WriteFile(scenario, Scenario(runs[i].first, runs[i].second));
        Sim sim = StartSim({"--scenario", scenario});
        Process host(HostArgs({"--port", sim.port, "--rounds", "3", "--interval", "0.2", "--db", db,
                               "--no-plugin-output"}));
        ASSERT_EQ(host.Wait(kLong), 0) << host.Err();
        EXPECT_EQ(Kinds(Events(db)), want[i]) << "run " << i + 1 << "\n" << Listed(Events(db));
    }
}

}  // namespace
}  // namespace e2e
