// The web export in-process: the thinning of history into columns, the
// events read from rows, the query and credential parsing, and the server as
// HTTP clients meet it (routes, methods, bad queries, users, limits).
#include <crypt.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

#include "driver/jx3_50m_data.h"
#include "driver/jx3_50m_fields.h"
#include "engine/store_access.h"
#include "exports/web/tests/web_calls.h"
#include "exports/web/web_api.h"
#include "exports/web/web_export.h"
#include "http/tests/http_client.h"
#include "model/jx3_50m_readings.h"
#include "model/reading_text.h"
#include "store/store.h"
#include "tests/e2e/e2e_support.h"

namespace jx3web {
namespace {

using web_calls::HashOf;

namespace asio = boost::asio;
using http_test::Conn;
using http_test::Parse;

constexpr double kWait = 20.0;  // bound on any one wait

// A whole record with the status, charge and L1 input voltage given; the
// runtime a real unit gives at light load.
std::vector<unsigned char> Rec(bool on_battery, int charge, const std::string& l1 = "221.3") {
    std::vector<unsigned char> r(sizeof(JX3_50M_Data_t), 0);
    auto put = [&](const char* member, const std::string& text) {
        jx3driver::StoreField(jx3driver::kFields[jx3driver::FieldIndex(member)], text.c_str(),
                              text.size(), r.data());
    };
    put("q1_field7_char0", on_battery ? "10000001" : "00000001");
    put("q6_field15", std::to_string(charge));
    put("q6_field14", "02293");
    put("q6_field0_x10", l1);
    return r;
}

std::size_t ReadingIndex(const char* name) {
    return static_cast<std::size_t>(jx3model::ReadingByName(name) - jx3model::kReadings);
}

Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errs;
    std::istringstream in(text);
    // A parse error marks the test failed but does not stop it, so the caller goes on with
    // whatever value was left and its own checks may fail as well.
    if (!Json::parseFromStream(b, in, &v, &errs)) ADD_FAILURE() << errs << "\n" << text;
    return v;
}

TEST(WebThinning, ColumnsHoldMinAndMaxAndPeriodsFollowTheStatus) {
    const std::time_t t0 = *LocalSeconds("2026-03-01 10:00:00");
    Thinner thin(t0, 60, {ReadingIndex("battery.charge"), ReadingIndex("input.L1-N.voltage")},
                 jx3model::LowLevels{});
    // Two rows a minute, 6 minutes: on battery from minute 2 to 4, low at 4.
    const int charges[] = {100, 100, 98, 90, 70, 60, 40, 30, 19, 15, 100, 100};
    for (int i = 0; i < 12; ++i) {
        const bool ob = i >= 4 && i < 10;
        thin.Add(LocalText(t0 + i * 30), Rec(ob, charges[i], i == 3 ? "230.1" : "221.3"));
    }
    // Rows that are no records, or before the range, change nothing.
    thin.Add(LocalText(t0 + 5), std::vector<unsigned char>(10, 0));
    thin.Add(LocalText(t0 - 30), Rec(true, 1));
    const Thinned t = thin.Take();
    ASSERT_EQ(t.columns.size(), 6u);
    const double want_min[] = {100, 90, 60, 30, 15, 100};
    const double want_max[] = {100, 98, 70, 40, 19, 100};
    for (std::size_t c = 0; c < 6; ++c) {
        EXPECT_EQ(t.columns[c].start, t0 + static_cast<std::time_t>(c) * 60);
        EXPECT_EQ(t.columns[c].rows, 2u);
        EXPECT_EQ(t.columns[c].min[0], want_min[c]) << c;
        EXPECT_EQ(t.columns[c].max[0], want_max[c]) << c;
    }
    EXPECT_DOUBLE_EQ(t.columns[1].max[1], 230.1);
    EXPECT_DOUBLE_EQ(t.columns[1].min[1], 221.3);
    using P = std::vector<std::pair<std::time_t, std::time_t>>;
    EXPECT_EQ(t.on_battery, (P{{t0 + 120, t0 + 300}}));
    EXPECT_EQ(t.low_battery, (P{{t0 + 240, t0 + 300}}));

    const std::string text = HistoryJson("rack-a", t0, t0 + 359, 60, t);
    const Json::Value j = ParseJson(text);
    EXPECT_EQ(j["t"].size(), 6u);
    EXPECT_EQ(j["series"]["battery.charge"]["min"][4].asDouble(), 15);
    EXPECT_EQ(j["series"]["battery.charge"]["unit"].asString(), "%");
    EXPECT_NE(text.find("\"max\":[221.3,230.1,221.3,"), std::string::npos)
        << "a reading keeps the decimals it was sent with: " << text;
    EXPECT_EQ(j["on_battery"][0][1].asInt64(), t0 + 300);
}

TEST(WebThinning, AColumnWithoutRowsIsLeftOutAndAGapShows) {
    const std::time_t t0 = *LocalSeconds("2026-03-01 23:59:00");
    Thinner thin(t0, 10, {ReadingIndex("battery.charge")}, jx3model::LowLevels{});
    thin.Add(LocalText(t0), Rec(false, 50));
    thin.Add(LocalText(t0 + 95), Rec(false, 60));  // across midnight, nine columns later
    const Thinned t = thin.Take();
    ASSERT_EQ(t.columns.size(), 2u);
    EXPECT_EQ(t.columns[1].start, t0 + 90);
}

TEST(WebQuery, PairsAndEscapes) {
    // When ok is false the query must be refused as a whole, and want is not looked at. The table
    // covers empty pairs, which are skipped, names without a value, which get an empty one,
    // repeated names, and broken percent escapes.
    struct Case {
        std::string query;
        bool ok;
        std::map<std::string, std::string> want;
    } cases[] = {
        {"", true, {}},
        {"since=1&until=2", true, {{"since", "1"}, {"until", "2"}}},
        {"ups=rack%2Da&x=a+b", true, {{"ups", "rack-a"}, {"x", "a b"}}},
        {"a&&b=", true, {{"a", ""}, {"b", ""}}},
        {"a=1&a=2", false, {}},
        {"a=%4", false, {}},
        {"a=%zz", false, {}},
        {"a=%", false, {}},
    };
    for (const Case& c : cases) {
        const auto got = ParseQuery(c.query);
        // The fatal check comes first so that a wrongly accepted or refused query stops here,
        // before its pairs are compared.
        ASSERT_EQ(got.has_value(), c.ok) << c.query;
        if (got) {
            EXPECT_EQ(*got, c.want) << c.query;
        }
    }
    // In a path segment a plus sign is an ordinary character, while in a query it stands for a
    // space, as "x=a+b" shows above. The two decoders must not be swapped.
    EXPECT_EQ(DecodeSegment("a%20b+c"), "a b+c");
}

TEST(WebAuth, BasicCredentials) {
    using P = std::pair<std::string, std::string>;
    // The scheme name is matched without regard to case, and the first colon divides user from
    // password. An empty user is accepted. Base64 with one padding sign too many, or with one in
    // the middle, is refused and not decoded as far as it goes.
    const std::pair<std::string, std::optional<P>> cases[] = {
        {"Basic dXNlcjpwYXNz", P{"user", "pass"}},
        {"basic dXNlcjpwYXNz", P{"user", "pass"}},
        {"Basic dTpwOnE=", P{"u", "p:q"}},  // a colon in the password stays
        {"Basic OnA=", P{"", "p"}},
        {"Basic dXNlcg==", std::nullopt},  // no colon
        {"Basic dXNlcjpwYXNz=", std::nullopt},
        {"Basic dX=lcjpwYXNz", std::nullopt},
        {"Bearer dXNlcjpwYXNz", std::nullopt},
        {"Basic ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(BasicCredentials(header), want) << header;
}

// The words come from the host's state of the UPS (its freshness and its
// ups.status), never from the export's own reading of the record.
TEST(WebStatus, WordsOfEachState) {
    auto ups = [&](std::vector<unsigned char> rec, bool fresh, const char* status) {
        UpsState s;
        s.record = std::move(rec);
        s.fresh = fresh;
        s.status = status;
        return s;
    };
    // The rows fix an order of precedence: stale beats everything, then low battery, on battery,
    // alarm and on line. An alarm raised by the host therefore shows only while the UPS is on
    // line, and a UPS without a record is stale even if it is marked fresh.
    struct Case {
        UpsState u;
        bool alarms;
        const char* want;
    } cases[] = {
        {ups(Rec(false, 90), true, "OL"), false, "on line"},
        {ups(Rec(false, 90), true, "OL"), true, "alarm"},
        {ups(Rec(false, 90), true, "OL ALARM"), false, "alarm"},  // the UPS's own failure
        {ups(Rec(false, 90), true, "OL BYPASS"), false, "on line"},
        {ups(Rec(true, 90), true, "OB"), true, "on battery"},
        {ups(Rec(true, 20), true, "OB LB"), false, "low battery"},
        {ups(Rec(true, 20), true, "FSD OB LB"), false, "low battery"},
        {ups(Rec(true, 20), false, "OB LB"), false, "stale"},  // old, port lost, ...
        {ups({}, true, ""), false, "stale"},                   // nothing yet
    };
    for (const Case& c : cases) EXPECT_EQ(StatusWords(c.u, c.alarms), c.want) << c.want;
}

TEST(WebOverview, ReadingsStatusAndAlarmsOfEachUps) {
    UpsState a;
    a.info = {1, "rack-a", "/dev/ttyS0", {"Acme", "JX3-50M/40", "SN \"7\""}};
    a.record = Rec(true, 15, "219.9");
    a.record_time = 995;
    a.port_open = true;
    a.fresh = true;
    a.status = "OB LB";
    UpsState b;
    b.info = {2, "rack-b", "/dev/ttyS1"};
    jx3model::AlarmRow alarm;
    alarm.data_id = 1;
    alarm.signal = "hot";
    alarm.field = "q6_field13_x10";  // stored as the record member
    alarm.raised = true;
    alarm.value = 47;
    alarm.threshold = 45;
    alarm.direction = "above";
    const std::string text = OverviewJson({a, b}, {alarm}, 1000, 5.0, jx3model::LowLevels{});
    const Json::Value j = ParseJson(text);
    ASSERT_EQ(j["upses"].size(), 2u);
    const Json::Value& ja = j["upses"][0];
    EXPECT_EQ(ja["state"].asString(), "low battery");
    EXPECT_EQ(ja["status"].asString(), "OB LB");
    EXPECT_EQ(ja["ident"]["mfr"].asString(), "Acme");
    EXPECT_EQ(ja["ident"]["model"].asString(), "JX3-50M/40");
    EXPECT_EQ(ja["ident"]["serial"].asString(), "SN \"7\"");
    EXPECT_EQ(ja["age"].asInt(), 5);
    EXPECT_EQ(ja["readings"]["battery.charge"].asInt(), 15);
    EXPECT_NE(text.find("\"input.L1-N.voltage\":219.9,"), std::string::npos) << text;
    EXPECT_EQ(ja["readings"].size(), jx3model::kReadingCount);
    ASSERT_EQ(ja["alarms"].size(), 1u);
    EXPECT_EQ(ja["alarms"][0]["signal"].asString(), "hot");
    EXPECT_EQ(ja["alarms"][0]["text"].asString(),
              "hot: ups.temperature 47 \u00b0C above 45 \u00b0C");
    const Json::Value& jb = j["upses"][1];
    EXPECT_EQ(jb["state"].asString(), "stale");
    EXPECT_EQ(jb["ident"]["mfr"].asString(), "");  // not configured: said as none
    EXPECT_TRUE(jb["age"].isNull());
    EXPECT_TRUE(jb["readings"]["battery.charge"].isNull()) << "no record: every reading n/a";
    EXPECT_EQ(jb["alarms"].size(), 0u);
    EXPECT_EQ(j["units"]["ups.temperature"].asString(), "°C");
}

// --- the server ----------------------------------------------------------------

// The schema of an older host (version 2), which the host's start brings
// up to date.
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
    "CREATE INDEX history_by_time ON history(saved_unix) WHERE saved_unix IS NOT NULL;"
    "CREATE INDEX history_by_device_time ON history(data_id, saved_unix)"
    " WHERE saved_unix IS NOT NULL;"
    "CREATE TABLE thinned(id INTEGER PRIMARY KEY CHECK(id = 1), upto INTEGER NOT NULL);"
    "CREATE TABLE backfill(id INTEGER PRIMARY KEY CHECK(id = 1), below INTEGER NOT NULL);"
    "PRAGMA user_version = 2;";

// The export on a loop thread of its own, as the host runs it, with two
// UPSes and a database holding rack-a's history, read as the host reads it.
class Served {
  public:
    Served(WebConfig c, const std::string& db)
        : work_(asio::make_work_guard(io_)),
          thread_([this] { io_.run(); }),
          access_(std::make_unique<jx3engine::StoreAccess>(db)) {
        c.history = &access_->history();
        OnLoop([&] {
            web_ = std::make_unique<WebExport>(io_, std::move(c));
            const std::vector<jx3engine::UpsInfo> upses = {{1, "rack-a", "/dev/ttyS0"},
                                                           {2, "rack-b", "/dev/ttyS1"}};
            web_->OnReady(upses);
            for (const auto& u : upses) {
                web_->OnPortState(u, true);
                jx3engine::PublishedRecord rec;
                rec.unix_time = kNow - 1;
                rec.record = Rec(u.data_id == 2, 50);
                web_->OnPublished(u, rec);
            }
            web_->OnPortState(upses[1], false);
            web_->OnPortState(upses[1], true);
            // The host's state once a record came over the port again.
            for (const auto& u : upses) {
                jx3engine::UpsState st;
                st.fresh = true;
                st.status = u.data_id == 2 ? "OB" : "OL";
                web_->OnState(u, st);
            }
        });
    }
    ~Served() {
        OnLoop([this] { web_.reset(); });
        work_.reset();
        thread_.join();
    }
    uint16_t port() {
        uint16_t p = 0;
        OnLoop([&] { p = web_->endpoint().port(); });
        return p;
    }
    static constexpr std::time_t kNow = 1800000000;

  private:
    template <typename F>
    void OnLoop(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<WebExport> web_;
    // Its readers post to io_: they end before it goes.
    std::unique_ptr<jx3engine::StoreAccess> access_;
};

WebConfig Config() {
    WebConfig c;
    c.at = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
    c.now = [] { return Served::kNow; };
    c.hosts = {"x"};  // the name the requests below give
    return c;
}

// An event row as the host writes it.
void StoreEvent(jx3store::Store& store, uint32_t data_id, const std::string& ups, std::time_t at,
                const std::string& kind, const std::string& detail) {
    jx3store::EventRow e;
    e.data_id = data_id;
    e.ups = ups;
    e.at_unix = at;
    e.at = LocalText(at);
    e.kind = kind;
    e.detail = detail;
    store.SaveEvent(e);
}

std::string HistoryDb(const e2e::TempDir& dir) {
    const std::string db = dir / "h.db";
    std::string sql = kSchema;
    // rack-a: a row every 10 s for the last 20 minutes, on battery for the
    // five minutes from minute 10 on.
    for (int i = 0; i < 120; ++i) {
        const std::time_t at = Served::kNow - 1200 + i * 10;
        sql += "INSERT INTO history(data_id, saved_at, record, saved_unix) VALUES (1, '" +
               LocalText(at) + "', X'" + e2e::Hex(Rec(i >= 60 && i < 90, 100 - i / 2)) + "', " +
               std::to_string(at) + ");";
    }
    sql +=
        "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction, level,"
        " at) VALUES (1, 'hot', 'ups.temperature', 'raised', 41, 40, 'above', 1, '" +
        LocalText(Served::kNow - 100) + "');";
    e2e::ExecSql(db, sql);
    // The host's start brings it up to date; rack-b's port was lost and
    // came back since, as the host stored it.
    jx3store::Store store(db);
    StoreEvent(store, 2, "rack-b", Served::kNow - 30, "port lost", "/dev/ttyS1");
    StoreEvent(store, 2, "rack-b", Served::kNow - 20, "port back", "/dev/ttyS1");
    return db;
}

// Sends one request on a connection of its own. An empty result means that sending failed or no
// whole response came within kWait; an HTTP error is still a response and is returned with its
// status. An empty auth sends no Authorization header at all.
std::optional<http_test::Response> Get(uint16_t port, const std::string& target,
                                       const std::string& auth = "") {
    Conn c(port);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    if (!c.Send(req + "\r\n")) return std::nullopt;
    const auto raw = c.ReadResponse(kWait);
    if (!raw) return std::nullopt;
    return Parse(*raw);
}

TEST(WebServer, RoutesAndMethods) {
    e2e::TempDir dir;
    Served s(Config(), HistoryDb(dir));
    const std::pair<std::string, int> cases[] = {
        {"/", 200},
        {"/index.html", 200},
        {"/assets/app.js", 200},
        {"/assets/style.css", 200},
        {"/ups/rack-a", 200},
        {"/ups/rack-%61", 200},
        {"/ups/nobody", 404},
        {"/api/ups", 200},
        {"/api/ups/rack-a/history", 200},
        {"/api/ups/rack-c/history", 404},
        {"/api/ups/rack-a", 404},
        {"/api/events", 200},
        {"/api/events?ups=nobody", 404},
        {"/assets/", 404},
        {"/assets/../index.html", 404},
        {"/metrics", 404},
    };
    for (const auto& [target, status] : cases) {
        const auto r = Get(s.port(), target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, status) << target;
        EXPECT_EQ(http_test::Header(*r, "X-Content-Type-Options"), "nosniff") << target;
    }
    EXPECT_EQ(http_test::Header(*Get(s.port(), "/assets/app.js"), "Content-Type"),
              "text/javascript; charset=utf-8");
    EXPECT_EQ(http_test::Header(*Get(s.port(), "/api/ups"), "Content-Type"), "application/json");
    for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) {
        Conn c(s.port());
        ASSERT_TRUE(c.Send(std::string(method) +
                           " /api/ups HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n"));
        const auto raw = c.ReadResponse(kWait);
        ASSERT_TRUE(raw) << method;
        EXPECT_EQ(Parse(*raw).status, 405) << method;
        EXPECT_EQ(http_test::Header(Parse(*raw), "Allow"), "GET, HEAD");
    }
    // HEAD: the length of the page, no body.
    Conn c(s.port());
    ASSERT_TRUE(c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto head = c.ReadResponse(kWait, true);
    ASSERT_TRUE(head);
    EXPECT_EQ(Parse(*head).status, 200);
    EXPECT_EQ(http_test::Header(Parse(*head), "Content-Length"),
              std::to_string(Get(s.port(), "/")->body.size()));
}

// The rows the host stored, in their order, each under the name its UPS
// has now (it was renamed since some were stored); another UPS's and those
// outside the range are left out.
TEST(WebServer, EventsAreTheStoredRowsOfTheUpsInTheRange) {
    e2e::TempDir dir;
    const std::string db = HistoryDb(dir);
    {
        jx3store::Store store(db);
        const std::time_t t = Served::kNow - 600;
        StoreEvent(store, 2, "old-b", t - 2000, "on battery", "");  // before the range
        StoreEvent(store, 2, "old-b", t, "on battery", "");
        StoreEvent(store, 2, "old-b", t + 1, "forced shutdown set", "by a primary client");
        StoreEvent(store, 1, "rack-a", t + 2, "communication lost", "port failed");
        StoreEvent(store, 2, "rack-b", t + 3, "communication lost", "no record for 15 s");
        StoreEvent(store, 2, "rack-b", t + 3, "communication back", "");
        StoreEvent(store, 2, "rack-b", t + 9, "forced shutdown cleared", "after 60 s on line");
        StoreEvent(store, 7, "gone", t + 9, "on battery", "");  // no UPS polled now
    }
    Served s(Config(), db);
    const auto r =
        Get(s.port(), "/api/events?ups=rack-b&since=" + std::to_string(Served::kNow - 1200) +
                          "&until=" + std::to_string(Served::kNow - 100));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value events = ParseJson(r->body)["events"];
    std::vector<std::string> rows;
    for (const Json::Value& x : events)
        rows.push_back(x["ups"].asString() + " " +
                       std::to_string(x["at"].asInt64() - Served::kNow) + " " +
                       x["kind"].asString() + ": " + x["detail"].asString());
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "rack-b -600 on battery: ",
                        "rack-b -599 forced shutdown set: by a primary client",
                        "rack-b -597 communication lost: no record for 15 s",
                        "rack-b -597 communication back: ",
                        "rack-b -591 forced shutdown cleared: after 60 s on line",
                    }))
        << r->body;
    // Every UPS's: the two lists merged by time.
    const auto all = Get(s.port(), "/api/events?since=" + std::to_string(Served::kNow - 1200));
    ASSERT_TRUE(all);
    const Json::Value merged = ParseJson(all->body);
    std::vector<std::string> kinds;
    for (const Json::Value& x : merged["events"])
        kinds.push_back(x["ups"].asString() + " " + x["kind"].asString());
    EXPECT_EQ(kinds, (std::vector<std::string>{
                         "rack-a on battery", "rack-b on battery", "rack-b forced shutdown set",
                         "rack-a communication lost", "rack-b communication lost",
                         "rack-b communication back", "rack-b forced shutdown cleared",
                         "rack-a back on line", "rack-a alarm raised", "rack-b port lost",
                         "rack-b port back"}))
        << all->body;
}

// The page's address as links to it give it: every interface's address is
// no place to go to, the machine's name is.
TEST(WebOptions, PageUrl) {
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const std::pair<const char*, std::string> cases[] = {
        {"", ""},
        {"8080", "http://127.0.0.1:8080/"},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/"},
        {"[::1]:8080", "http://[::1]:8080/"},
        {"192.0.2.7:80", "http://192.0.2.7:80/"},
        {"0.0.0.0:8080", "http://" + std::string(name) + ":8080/"},
        {"[::]:8080", "http://" + std::string(name) + ":8080/"},
        {"127.0.0.1:0", ""},  // known only once it listens
        {"1.2.3", ""},
    };
    for (const auto& [listen, want] : cases) {
        WebOptions o;
        o.listen = listen;
        EXPECT_EQ(PageUrl(o), want) << listen;
    }
}

TEST(WebServer, HistoryAndEventsOfTheDatabase) {
    e2e::TempDir dir;
    WebConfig c = Config();
    // A title that JSON must escape.
    const std::string title = "rack \"a\" \\ K\u00fcche";
    c.title = title;
    Served s(std::move(c), HistoryDb(dir));
    const std::time_t since = Served::kNow - 1200;
    const auto r = Get(s.port(), "/api/ups/rack-a/history?since=" + std::to_string(since) +
                                     "&until=" + std::to_string(Served::kNow) +
                                     "&step=60&readings=battery.charge");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const Json::Value j = ParseJson(r->body);
    ASSERT_EQ(j["t"].size(), 20u);
    EXPECT_EQ(j["series"].size(), 1u);
    // Six rows a column, the charge falling one every two rows.
    for (Json::ArrayIndex c = 0; c < 20; ++c) {
        EXPECT_EQ(j["rows"][c].asInt(), 6);
        EXPECT_EQ(j["series"]["battery.charge"]["max"][c].asInt(), 100 - static_cast<int>(c) * 3);
        EXPECT_EQ(j["series"]["battery.charge"]["min"][c].asInt(), 98 - static_cast<int>(c) * 3);
    }
    ASSERT_EQ(j["on_battery"].size(), 1u);
    EXPECT_EQ(j["on_battery"][0][0].asInt64(), since + 600);
    EXPECT_EQ(j["on_battery"][0][1].asInt64(), since + 900);

    const auto e = Get(s.port(), "/api/events?ups=rack-a&since=" + std::to_string(since));
    ASSERT_TRUE(e);
    ASSERT_EQ(e->status, 200) << e->body;
    const Json::Value ev = ParseJson(e->body)["events"];
    std::vector<std::string> kinds;
    for (const Json::Value& x : ev) kinds.push_back(x["kind"].asString());
    EXPECT_EQ(kinds, (std::vector<std::string>{"on battery", "back on line", "alarm raised"}));
    // rack-b's port was lost and came back; its history is empty.
    const auto b = Get(s.port(), "/api/events?ups=rack-b&since=" + std::to_string(since));
    ASSERT_TRUE(b);
    kinds.clear();
    const Json::Value bj = ParseJson(b->body);
    for (const Json::Value& x : bj["events"]) kinds.push_back(x["kind"].asString());
    EXPECT_EQ(kinds, (std::vector<std::string>{"port lost", "port back"}));

    const Json::Value o = ParseJson(Get(s.port(), "/api/ups")->body);
    EXPECT_EQ(o["title"].asString(), title);
    EXPECT_EQ(o["upses"][0]["alarms"][0]["signal"].asString(), "hot");
    EXPECT_EQ(o["upses"][1]["state"].asString(), "on battery");
}

// A database of an older host, with history and alarms of two UPSes: the
// events list of rack-a, byte for byte, as it was when the list was worked
// out of the records and alarm rows at each request (on battery, low battery
// each time the charge came down to the level, back on line; raised and
// cleared alarms; records first when an alarm falls in the same second; a
// row that is no record, and rack-b's rows, left out), and the same list
// cut to its newest rows.
TEST(WebServer, EventsOfAnOlderDatabaseAreTheRowsListedBefore) {
    e2e::TempDir dir;
    const char* tz = std::getenv("TZ");
    const std::string old_tz = tz ? tz : "";
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    const std::string db = dir / "old.db";
    std::string sql = kSchema;
    const std::time_t t0 = Served::kNow - 3000;
    auto row = [&](int data_id, std::time_t at, const std::vector<unsigned char>& rec) {
        sql += "INSERT INTO history(data_id, saved_at, record, saved_unix) VALUES (" +
               std::to_string(data_id) + ", '" + LocalText(at) + "', X'" + e2e::Hex(rec) + "', " +
               std::to_string(at) + ");";
    };
    // rack-a, a row every 10 s: found on battery (no event), on line at 2,
    // on battery at 5, low from 9 (and wavering about the level), on line
    // at 14, a short outage from 20 to 22.
    for (int i = 0; i < 30; ++i) {
        const bool ob = i < 2 || (i >= 5 && i < 14) || (i >= 20 && i < 22);
        const int charge = i >= 9 && i < 14 ? (i == 11 ? 25 : 15) : 80;
        row(1, t0 + i * 10, Rec(ob, charge));
        if (i == 7) row(1, t0 + i * 10 + 1, std::vector<unsigned char>(7, 1));
        // rack-b goes on battery in between.
        row(2, t0 + i * 10 + 3, Rec(i >= 10, 90));
    }
    auto alarm = [&](int data_id, const char* state, double value, std::time_t at) {
        sql +=
            "INSERT INTO alarms(data_id, signal, field, state, value, threshold, direction,"
            " level, at) VALUES (" +
            std::to_string(data_id) + ", 'hot', 'ups.temperature', '" + state + "', " +
            jx3model::FixedText(value, 3) + ", 40, 'above', 1, '" + LocalText(at) + "');";
    };
    alarm(1, "raised", 41.256, t0 + 50);  // the second rack-a goes on battery
    alarm(1, "cleared", 39.5, t0 + 120);
    alarm(2, "raised", 44, t0 + 130);
    e2e::ExecSql(db, sql);
    // The host's start brings the file up to date.
    { jx3store::Store upgraded(db); }
    std::string all, cut;
    {
        Served s(Config(), db);
        const std::string range =
            "&since=" + std::to_string(t0 - 60) + "&until=" + std::to_string(Served::kNow);
        const auto r = Get(s.port(), "/api/events?ups=rack-a" + range);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        all = r->body;
        const auto c = Get(s.port(), "/api/events?ups=rack-a&limit=3" + range);
        ASSERT_TRUE(c);
        cut = c->body;
    }
    if (old_tz.empty()) {
        ::unsetenv("TZ");
    } else {
        ::setenv("TZ", old_tz.c_str(), 1);
    }
    ::tzset();
    EXPECT_EQ(
        all,
        "{\"events\":[{\"at\":1799997020,\"time\":\"2027-01-15 07:10:20\",\"ups\":\"rack-a\",\"ki"
        "nd\":\"back on line\",\"detail\":\"\"},{\"at\":1799997050,\"time\":\"2027-01-15 07:10:50"
        "\",\"ups\":\"rack-a\",\"kind\":\"on battery\",\"detail\":\"\"},{\"at\":1799997050,\"time"
        "\":\"2027-01-15 07:10:50\",\"ups\":\"rack-a\",\"kind\":\"alarm raised\",\"detail\":\"hot"
        " (ups.temperature): 41.26 above 40.00\"},{\"at\":1799997090,\"time\":\"2027-01-15 07:11:"
        "30\",\"ups\":\"rack-a\",\"kind\":\"low battery\",\"detail\":\"\"},{\"at\":1799997120,\"t"
        "ime\":\"2027-01-15 07:12:00\",\"ups\":\"rack-a\",\"kind\":\"low battery\",\"detail\":\""
        "\"},{\"at\":1799997120,\"time\":\"2027-01-15 07:12:00\",\"ups\":\"rack-a\",\"kind\":\"al"
        "arm cleared\",\"detail\":\"hot (ups.temperature): 39.50 above 40.00\"},{\"at\":179999714"
        "0,\"time\":\"2027-01-15 07:12:20\",\"ups\":\"rack-a\",\"kind\":\"back on line\",\"detail"
        "\":\"\"},{\"at\":1799997200,\"time\":\"2027-01-15 07:13:20\",\"ups\":\"rack-a\",\"kind\""
        ":\"on battery\",\"detail\":\"\"},{\"at\":1799997220,\"time\":\"2027-01-15 07:13:40\",\"u"
        "ps\":\"rack-a\",\"kind\":\"back on line\",\"detail\":\"\"}],\"truncated\":false}");
    EXPECT_EQ(
        cut,
        "{\"events\":[{\"at\":1799997140,\"time\":\"2027-01-15 07:12:20\",\"ups\":\"rack-a\",\"ki"
        "nd\":\"back on line\",\"detail\":\"\"},{\"at\":1799997200,\"time\":\"2027-01-15 07:13:20"
        "\",\"ups\":\"rack-a\",\"kind\":\"on battery\",\"detail\":\"\"},{\"at\":1799997220,\"time"
        "\":\"2027-01-15 07:13:40\",\"ups\":\"rack-a\",\"kind\":\"back on line\",\"detail\":\"\"}"
        "],\"truncated\":true}");
}

TEST(WebServer, BadQueriesAreRefusedWithTheReason) {
    e2e::TempDir dir;
    Served s(Config(), HistoryDb(dir));
    const std::pair<std::string, std::string> cases[] = {
        {"/api/ups/rack-a/history?since=abc", "since is not"},
        {"/api/ups/rack-a/history?until=-5", "until is not"},
        {"/api/ups/rack-a/history?since=1800000000&until=1700000000", "since is after until"},
        {"/api/ups/rack-a/history?since=1700000000&until=1800000000", "longer than 31 days"},
        {"/api/ups/rack-a/history?step=0", "step is not"},
        {"/api/ups/rack-a/history?since=1799000000&step=1", "at most 10000 columns"},
        {"/api/ups/rack-a/history?readings=battery.charge,nope", "no reading named \"nope\""},
        {"/api/ups/rack-a/history?colour=red", "unknown query name \"colour\""},
        {"/api/ups/rack-a/history?step=1&step=2", "each name once"},
        {"/api/events?limit=0", "limit is not"},
        {"/api/events?limit=5001", "limit is not"},
        {"/api/events?since=%zz", "each name once"},
    };
    for (const auto& [target, why] : cases) {
        const auto r = Get(s.port(), target);
        ASSERT_TRUE(r) << target;
        EXPECT_EQ(r->status, 400) << target;
        EXPECT_NE(r->body.find(why), std::string::npos) << target << ": " << r->body;
    }
}

TEST(WebServer, HistoryOfAMissingDatabaseIsUnavailableNotFatal) {
    e2e::TempDir dir;
    Served s(Config(), dir / "none.db");
    const auto r = Get(s.port(), "/api/ups/rack-a/history");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503) << r->body;
    // The overview goes on without the alarms.
    const auto o = Get(s.port(), "/api/ups");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->status, 200);
}

TEST(WebServer, BeyondLoopbackEveryRequestNeedsAUserWhoSeesOnlyTheirUpses) {
    e2e::TempDir dir;
    WebConfig c = Config();
    c.require_user = true;
    jx3auth::User u;
    u.name = "viewer";
    u.password_hash = HashOf("s3cret");
    u.upses = {"rack-b"};
    c.users = {u};
    Served s(std::move(c), HistoryDb(dir));
    auto basic = [](const std::string& user_pass) {
        static const char* const k =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        std::size_t i = 0;
        for (; i + 2 < user_pass.size(); i += 3) {
            const unsigned v = (static_cast<unsigned char>(user_pass[i]) << 16) |
                               (static_cast<unsigned char>(user_pass[i + 1]) << 8) |
                               static_cast<unsigned char>(user_pass[i + 2]);
            for (int k2 = 18; k2 >= 0; k2 -= 6) out += k[(v >> k2) & 63];
        }
        if (i + 1 == user_pass.size()) {
            const unsigned v = static_cast<unsigned char>(user_pass[i]) << 16;
            out += k[(v >> 18) & 63];
            out += k[(v >> 12) & 63];
            out += "==";
        } else if (i + 2 == user_pass.size()) {
            const unsigned v = (static_cast<unsigned char>(user_pass[i]) << 16) |
                               (static_cast<unsigned char>(user_pass[i + 1]) << 8);
            out += k[(v >> 18) & 63];
            out += k[(v >> 12) & 63];
            out += k[(v >> 6) & 63];
            out += '=';
        }
        return "Basic " + out;
    };
    for (const char* target : {"/", "/assets/app.js", "/api/ups"}) {
        for (const std::string& auth : {std::string(), basic("viewer:wrong"),
                                        basic("nobody:s3cret"), std::string("Basic !")}) {
            const auto r = Get(s.port(), target, auth);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->status, 401) << target << " " << auth;
            EXPECT_EQ(http_test::Header(*r, "WWW-Authenticate"),
                      "Basic realm=\"jx3-host\", charset=\"UTF-8\"");
        }
    }
    const std::string ok = basic("viewer:s3cret");
    // Twice: the second is answered from the checked headers.
    for (int i = 0; i < 2; ++i) {
        const auto r = Get(s.port(), "/api/ups", ok);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200);
        const Json::Value j = ParseJson(r->body);
        ASSERT_EQ(j["upses"].size(), 1u);
        EXPECT_EQ(j["upses"][0]["name"].asString(), "rack-b");
    }
    EXPECT_EQ(Get(s.port(), "/ups/rack-b", ok)->status, 200);
    EXPECT_EQ(Get(s.port(), "/ups/rack-a", ok)->status, 404);
    EXPECT_EQ(Get(s.port(), "/api/ups/rack-a/history", ok)->status, 404);
    EXPECT_EQ(Get(s.port(), "/api/ups/rack-b/history", ok)->status, 200);
    EXPECT_EQ(Get(s.port(), "/api/events?ups=rack-a", ok)->status, 404);
}

TEST(WebServer, LimitsAndBrokenRequestsAsTheSharedServerKeepsThem) {
    e2e::TempDir dir;
    WebConfig c = Config();
    c.limits.timeout = std::chrono::milliseconds(1500);
    Served s(std::move(c), HistoryDb(dir));
    {
        Conn big(s.port());
        ASSERT_TRUE(
            big.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(9000, 'a') + "\r\n\r\n"));
        const auto raw = big.ReadResponse(kWait);
        ASSERT_TRUE(raw);
        EXPECT_EQ(Parse(*raw).status, 431);
        EXPECT_TRUE(big.ClosedWithin(kWait));
    }
    {
        Conn junk(s.port());
        ASSERT_TRUE(junk.Send("\x01\x02 nonsense\r\n\r\n"));
        const auto raw = junk.ReadResponse(kWait);
        ASSERT_TRUE(raw);
        EXPECT_EQ(Parse(*raw).status, 400);
    }
    {
        Conn body(s.port());
        ASSERT_TRUE(
            body.Send("POST /api/ups HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
        const auto raw = body.ReadResponse(kWait);
        ASSERT_TRUE(raw);
        EXPECT_EQ(Parse(*raw).status, 413);
    }
    // A client that sends nothing is closed after the timeout; the page is
    // served meanwhile.
    Conn silent(s.port());
    EXPECT_TRUE(silent.ClosedWithin(kWait));
    const auto r = Get(s.port(), "/api/ups");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

// A page on loopback is still reached by any page the admin's browser
// opens, through a name of the attacker's that resolves to 127.0.0.1: only
// the names and addresses of the page itself are answered.
TEST(WebServer, AnswersOnlyToItsOwnNamesAndAddresses) {
    e2e::TempDir dir;
    WebConfig c = Config();
    c.hosts = {"ups.example.net"};
    Served s(std::move(c), HistoryDb(dir));
    const std::string port = std::to_string(s.port());
    struct Case {
        std::optional<std::string> host;  // nullopt: no Host header
        int status;
    };
    const Case cases[] = {
        {"127.0.0.1:" + port, 200},
        {"127.0.0.1", 200},
        {"localhost:" + port, 200},
        {"LOCALHOST", 200},
        {"127.0.0.2:" + port, 200},  // loopback is one machine
        {"ups.example.net", 200},
        {"UPS.Example.NET.:" + port, 200},
        {"attacker.example", 421},
        {"attacker.example:" + port, 421},
        {"ups.example.net.attacker.example", 421},
        {"127.0.0.1:1", 421},  // another port
        {"192.0.2.1:" + port, 421},
        {"[::1]:" + port, 200},
        {"[::1", 421},
        {"", 421},
        {std::nullopt, 400},
    };
    for (const Case& k : cases) {
        const std::string what = k.host ? "Host: " + *k.host : "no Host";
        Conn conn(s.port());
        std::string req = "GET /api/ups HTTP/1.1\r\nConnection: close\r\n";
        if (k.host) req += "Host: " + *k.host + "\r\n";
        ASSERT_TRUE(conn.Send(req + "\r\n"));
        const auto raw = conn.ReadResponse(kWait);
        ASSERT_TRUE(raw) << what;
        const auto r = Parse(*raw);
        EXPECT_EQ(r.status, k.status) << what;
        if (k.status != 200) {
            EXPECT_EQ(r.body.find("upses"), std::string::npos) << what;
        }
    }
}

TEST(WebServer, AUserIsRequiredWhenAskedFor) {
    WebConfig c = Config();
    c.require_user = true;
    asio::io_context io;
    EXPECT_THROW(WebExport(io, std::move(c)), std::runtime_error);
}

}  // namespace
}  // namespace jx3web
