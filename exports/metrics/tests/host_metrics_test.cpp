// The host's metrics as their consumers meet them: promtool checks the page
// of a running host, a real Prometheus server scrapes it and answers with
// the input voltage the simulator sent, the counters follow what happens to
// rounds and ports, and bad listen addresses are bad input.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>
#include <thread>

#include "driver/jx3_50m_data.h"
#include "exports/metrics/exposition.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"

namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::Sim;
using e2e::StartSim;
using e2e::TempDir;
using Clock = std::chrono::steady_clock;

constexpr double kEnd = 60.0;  // bound on any one wait; Prometheus needs a few seconds to start

// A program on PATH, or "".
std::string FindTool(const std::string& name) {
    // Falls back to the usual system directories when PATH is not set. The first directory that
    // has an executable of this name wins.
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    std::size_t from = 0;
    while (from <= dirs.size()) {
        // After the last colon find gives npos, which min turns into the length, so the last
        // directory is tried too. For "/a:/b" the pieces are 0 to 2 and 3 to 5; then from is 6,
        // past the length of 5, and the loop ends.
        const std::size_t to = std::min(dirs.find(':', from), dirs.size());
        const std::string candidate = dirs.substr(from, to - from) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        from = to + 1;
    }
    return "";
}

// The Prometheus tools run on the build machine; only a cross build may go
// without them (they come with Debian's prometheus package, see deps.sh).
#define REQUIRE_TOOL(var, name)                                                          \
    const std::string var = FindTool(name);                                              \
    if (var.empty()) {                                                                   \
        if (JX3_METRICS_TOOLS_OPTIONAL) GTEST_SKIP() << name " is not installed";        \
        FAIL() << name " is not installed (Debian package prometheus; scripts/deps.sh)"; \
    }

// The port the host says it serves metrics on.
uint16_t MetricsPort(Process& host) {
    // 0 stands for no port, after a timeout or a line that does not match. Callers must check for
    // it before they connect. The tests ask for port 0, so the log is the only place that tells
    // the real one.
    if (!host.WaitForStderr("metrics: serving http://", kEnd)) return 0;
    // Group 1 is the address, an IPv6 one in brackets or a dotted IPv4 one, and group 2 is the
    // port.
    static const std::regex at(R"(metrics: serving http://(\[[^\]]*\]|[0-9.]+):([0-9]+)/metrics)");
    std::smatch m;
    const std::string err = host.Err();
    if (!std::regex_search(err, m, at)) return 0;
    return static_cast<uint16_t>(std::stoul(m[2].str()));
}

std::string Scrape(uint16_t port) {
    // No answer gives an empty page, on which every SampleOf is empty. Another status than 200
    // fails the test but still returns the body.
    const auto r = http_test::Get(port, "/metrics", kEnd);
    if (!r) return "";
    EXPECT_EQ(r->status, 200) << r->head;
    return r->body;
}

// The sample of a series on the page, or "" when it has none.
std::string SampleOf(const std::string& page, const std::string& series) {
    // The line feed ties the series to the start of a line, and the space after it ties the end,
    // so a series whose text merely begins the same does not match. The page gets a line feed in
    // front for its first line's sake.
    const std::string key = "\n" + series + " ";
    const std::size_t at = ("\n" + page).find(key);
    if (at == std::string::npos) return "";
    // at counts in the text with the extra line feed in front, hence the minus 1. For the page "a
    // 5\n" and the series "a" the key has 3 characters and at is 0, so the value starts at 2, the
    // 5.
    const std::size_t from = at + key.size() - 1;
    return page.substr(from, page.find('\n', from) - from);
}

// promtool's verdict on a page: its exit status and what it printed.
std::pair<int, std::string> Promtool(const std::string& promtool, const TempDir& dir,
                                     const std::string& page) {
    const std::string file = dir / "page.txt";
    e2e::WriteFile(file, page);
    // The paths go in as $0 and $1, so they need no quoting inside the command. With exec the exit
    // status is promtool's own, and 2>&1 brings its complaints into the output that is collected
    // below.
    Process p({"/bin/sh", "-c", "exec \"$0\" check metrics < \"$1\" 2>&1", promtool, file});
    const int status = p.Wait(kEnd);
    std::string out;
    for (const std::string& l : p.OutLines()) out += l + "\n";
    return {status, out};
}

TEST(Promtool, AcceptsAPageWithEveryFamilyAndEscapedLabels) {
    REQUIRE_TOOL(promtool, "promtool");
    TempDir dir;
    std::vector<unsigned char> rec(sizeof(JX3_50M_Data_t), 0);
    rec[jx3driver::kFields[jx3driver::FieldIndex(jx3model::kStatusMember)].offset] = '1';
    jx3engine::ThresholdAlarm hot;
    hot.signal = "temp \"hot\"";
    hot.raised = true;
    const jx3metrics::UpsNow live{true, "FSD OB LB ALARM", {hot}, 30};
    // The record as the host decodes it for its exports, with its levels.
    jx3model::LowLevels low;
    low.charge = 30;
    const jx3model::Snapshot decoded = jx3model::Decode(rec.data(), nullptr, low);
    const std::string page = jx3metrics::Render(
        {
            jx3metrics::UpsMetrics{
                "hall \"B\" \\ rack\n2", {1, 1, 0, 0, 0, 0}, rec, 1797591576, decoded, live},
            jx3metrics::UpsMetrics{"jx3-2", {4, 0, 2, 1, 1, 3}, {}, 0, std::nullopt, {}},
            jx3metrics::UpsMetrics{
                "jx3-3", {}, rec, 1797591500, decoded, jx3metrics::UpsNow{false, "OL", {hot}, 20}},
        },
        1797591580, {jx3metrics::ServerCounters{"nut", 61, 500}});
    for (const char* family :
         {"ups_on_battery", "ups_status", "ups_alarm", "ups_up", "ups_record_age_seconds",
          "ups_battery_charge_low_ratio", "jx3_build_info"})
        EXPECT_NE(page.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
    ASSERT_NE(page.find("jx3host_login_failures_total"), std::string::npos);
    const auto [status, out] = Promtool(promtool, dir, page);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << page;
}

// What a proxy in front could take for another request's start, as the
// running host answers it: 400 and the connection closed; the next client
// is served.
TEST(HostMetrics, RequestsWhoseEndIsInDoubtGet400AndAClose) {
    TempDir dir;
    Process host(HostArgs({"--interval", "0.5", "--db", dir / "host.db", "--metrics-listen",
                           "127.0.0.1:0", "--nut-listen", "127.0.0.1:0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    // The header block is left open here; each case adds its own length headers and the blank line
    // that ends it.
    const std::string head = "POST /metrics HTTP/1.1\r\nHost: x\r\n";
    // Reads as the last chunk of a body followed by a complete second request. A server that took
    // the POST to end early would answer the GET inside it.
    const std::string smuggled = "0\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::pair<const char*, std::string> cases[] = {
        {"gzip", head + "Transfer-Encoding: gzip\r\n\r\n" + smuggled},
        {"identity", head + "Transfer-Encoding: identity\r\n\r\n" + smuggled},
        {"chunked, gzip", head + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled},
        {"chunked and a length",
         head + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + smuggled},
        {"GET with a body", "GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"},
    };
    for (const auto& [what, request] : cases) {
        SCOPED_TRACE(what);
        // A new connection for each case, as the host closes the one before it.
        http_test::Conn c(port);
        ASSERT_TRUE(c.Send(request));
        const auto raw = c.ReadResponse(kEnd);
        ASSERT_TRUE(raw) << "no answer";
        EXPECT_EQ(http_test::Parse(*raw).status, 400) << *raw;
        // After the 400 the connection must not be used again, because nobody can tell where the
        // next request starts.
        EXPECT_TRUE(c.ClosedWithin(kEnd)) << "kept open";
        // Whatever arrived after the first answer is searched, and a 200 in it would be the answer
        // to the embedded GET.
        EXPECT_EQ(c.pending_.find("HTTP/1.1 200"), std::string::npos) << "the rest was served";
    }
    // The page counts for the UPS network server.
    EXPECT_EQ(SampleOf(Scrape(port), "jx3host_login_failures_total{server=\"nut\"}"), "0");
}

TEST(HostMetrics, PageOfARunningHostPassesPromtoolAndStalledClientsDoNotStopPolling) {
    REQUIRE_TOOL(promtool, "promtool");
    TempDir dir;
    // A fixed scenario, so that the page can be compared with exact values further down.
    e2e::WriteFile(dir / "fixed.json", e2e::FixedScenario("231.4"));
    Sim sim = StartSim({"--scenario", dir / "fixed.json"});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.3", "--db", dir / "host.db",
                           "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    // The host's first output line means that a record was published, so the page has readings
    // from here on.
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();

    // Clients that connect and stall, one silent, one mid-request: the host
    // goes on polling and others are served.
    http_test::Conn silent(port);
    http_test::Conn half(port);
    // The blank line that ends the headers is missing, so the host has to wait for the rest of
    // this request.
    ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    // Three more records while both clients hang: a server that blocked on either of them would
    // stop the polling, which runs on the same loop.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();

    const std::string page = Scrape(port);
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(SampleOf(page, R"(ups_input_voltage_volts{ups="jx3-1"})"), "231.4") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_input_fault_voltage_volts{ups="jx3-1"})"), "221") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L2-N"})"), "222");
    // The UPS gives its loads in percent; 0.21 on the page is 21 %.
    EXPECT_EQ(SampleOf(page, R"(ups_output_phase_load_ratio{ups="jx3-1",phase="L3"})"), "0.21");
    EXPECT_EQ(SampleOf(page, R"(ups_load_ratio{ups="jx3-1"})"), "0.23");
    EXPECT_EQ(SampleOf(page, R"(ups_battery_charge_ratio{ups="jx3-1"})"), "1");
    EXPECT_EQ(SampleOf(page, R"(ups_temperature_celsius{ups="jx3-1"})"), "31.5");
    EXPECT_EQ(SampleOf(page, R"(ups_on_battery{ups="jx3-1"})"), "0");
    const std::string stamp = SampleOf(page, R"(ups_last_record_timestamp_seconds{ups="jx3-1"})");
    ASSERT_FALSE(stamp.empty()) << page;
    // The clock is read after the scrape, and 30 seconds leave room for a slow machine.
    EXPECT_LE(std::abs(std::stoll(stamp) - static_cast<long long>(now)), 30) << stamp;
    // One line was read before the clients stalled and three after that, so at least 4 rounds were
    // published.
    EXPECT_GE(std::stoull(SampleOf(page, R"(ups_rounds_published_total{ups="jx3-1"})")), 4u);
    EXPECT_EQ(SampleOf(page, R"(ups_port_reopens_total{ups="jx3-1"})"), "0");

    const auto [status, out] = Promtool(promtool, dir, page);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "") << page;

    // The stalled clients are still connected here: they must neither delay the exit nor be left
    // open by it.
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
    EXPECT_TRUE(silent.ClosedWithin(kEnd));
    EXPECT_TRUE(half.ClosedWithin(kEnd));
}

// A Prometheus server of its own, on a loopback port, data in `dir`.
class PrometheusServer {
  public:
    // Starts Prometheus and returns once it is ready. When it does not get ready, port() is 0 and
    // Err() holds what it logged, so a test must check the port first.
    PrometheusServer(const std::string& prometheus, const TempDir& dir, uint16_t target) {
        // With one target scraped every second, a query finds a sample soon after the start.
        e2e::WriteFile(dir / "prometheus.yml",
                       "global:\n"
                       "  scrape_interval: 1s\n"
                       "  scrape_timeout: 1s\n"
                       "scrape_configs:\n"
                       "  - job_name: jx3\n"
                       "    static_configs:\n"
                       "      - targets: ['127.0.0.1:" +
                           std::to_string(target) + "']\n");
        // The free port may be taken between the look and Prometheus's
        // bind; another one is tried then.
        const auto deadline = Clock::now() + std::chrono::duration<double>(kEnd);
        // Bounded twice, by five attempts and by the deadline that they share.
        for (int attempt = 0; attempt < 5 && Clock::now() < deadline; ++attempt) {
            port_ = http_test::FreePort();
            // Assigning the new process destroys the one of the failed attempt before.
            process_ = std::make_unique<Process>(std::vector<std::string>{
                prometheus, "--config.file=" + (dir / "prometheus.yml"),
                "--storage.tsdb.path=" + (dir / "tsdb"),
                "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
            while (Clock::now() < deadline) {
                try {
                    // Prometheus answers 200 here only once it can serve queries; until then
                    // another status, like a refused connection, means asking again.
                    const auto r = http_test::Get(port_, "/-/ready", 5);
                    if (r && r->status == 200) return;
                } catch (const std::runtime_error&) {
                    // not listening yet
                }
                // Also serves as the pause between two looks, up to 0.2 seconds. The break leaves
                // only the inner loop, so the next attempt picks another port.
                if (process_->WaitForStderr("address already in use", 0.2)) break;
            }
        }
        // Reached only without a ready server; a port left over from the last attempt would look
        // like success.
        port_ = 0;
    }
    uint16_t port() const { return port_; }
    std::string Err() const { return process_ ? process_->Err() : ""; }

    // The query's result vector once it has `count` series (an instant
    // query), or a null value when the time passes first.
    Json::Value Query(const std::string& query, std::size_t count) {
        const auto deadline = Clock::now() + std::chrono::duration<double>(kEnd);
        while (Clock::now() < deadline) {
            // The query goes into the URL as it is, so it must not hold characters that need
            // encoding, such as braces or quotes. The tests pass bare metric names.
            const auto r = http_test::Get(port_, "/api/v1/query?query=" + query, 10);
            if (r && r->status == 200) {
                const Json::Value doc = e2e::ParseJson(r->body);
                // Prometheus also reports success for a query that found nothing yet, so the
                // number of series decides. count is a minimum; callers that need an exact number
                // compare the size themselves.
                if (doc["status"].asString() == "success" && doc["data"]["result"].size() >= count)
                    return doc["data"]["result"];
            }
            // The log is not expected to hold this byte, so the call lasts its full 0.25 seconds
            // and sets the pace of the loop.
            process_->WaitForStderr("\x01", 0.25);  // keeps its log pipe drained meanwhile
        }
        return Json::Value();
    }

  private:
    uint16_t port_ = 0;
    std::unique_ptr<Process> process_;
};

TEST(HostMetrics, PrometheusScrapesTheInputVoltageTheSimulatorSent) {
    REQUIRE_TOOL(prometheus, "prometheus");
    TempDir dir;
    e2e::WriteFile(dir / "fixed.json", e2e::FixedScenario("231.4"));
    Sim sim = StartSim({"--scenario", dir / "fixed.json", "--log", dir / "sim.log"});
    Process host(HostArgs({"--port", sim.port, "--interval", "0.5", "--db", dir / "host.db",
                           "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    // Waits for the first record, so that the very first scrape can already carry the voltage.
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();

    PrometheusServer prom(prometheus, dir, port);
    ASSERT_NE(prom.port(), 0) << "Prometheus did not start:\n" << prom.Err();

    const Json::Value result = prom.Query("ups_input_voltage_volts", 1);
    // A null value, from a query that ran out of time, is not an array and stops the test here,
    // before it is indexed.
    ASSERT_TRUE(result.isArray()) << "no sample scraped:\n" << prom.Err() << host.Err();
    ASSERT_EQ(result.size(), 1u);
    // The ups label comes from the host's page, the job label from the configuration that the
    // server was started with.
    EXPECT_EQ(result[0]["metric"]["ups"].asString(), "jx3-1");
    EXPECT_EQ(result[0]["metric"]["job"].asString(), "jx3");

    // What the simulator sent as Q1 field 0, by its own log.
    std::string sent;
    for (const e2e::SimAnswer& a : e2e::ReadSimLog(dir / "sim.log"))
        if (a.command == "Q1" && a.answer.size() > 1) {
            // Skips the answer's first character and takes the text up to the first space. In
            // "(231.4 221.0" the space is at 6, so 5 characters are taken from index 1, giving
            // 231.4.
            sent = a.answer.substr(1, a.answer.find(' ') - 1);
            break;
        }
    EXPECT_EQ(sent, "231.4");
    // Prometheus gives a sample as a pair of time and value, the value as text, so it can be
    // compared with the simulator's own text without rounding.
    EXPECT_EQ(result[0]["value"][1].asString(), sent);

    // One series for each of the three phases.
    const Json::Value phases = prom.Query("ups_output_phase_load_ratio", 3);
    ASSERT_TRUE(phases.isArray()) << prom.Err();
    EXPECT_EQ(phases.size(), 3u);
    // Prometheus makes this series itself for each target: 1 means that its last scrape worked.
    const Json::Value up = prom.Query("up", 1);
    ASSERT_TRUE(up.isArray());
    EXPECT_EQ(up[0]["value"][1].asString(), "1");

    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

// A reading the UPS did not give ("---.-") or that did not fit its field has
// no sample; a negative one is shown with its sign.
TEST(HostMetrics, ReadingsTheUpsDidNotGiveHaveNoSample) {
    TempDir dir;
    e2e::WriteFile(dir / "scenario.json", R"({"drift": false,
  "Q1": ["225.8", "225.8", "226.3", "014", "49.9", "2.25", "26.5", "10000000"],
  "Q6": ["225.4", "---.-", "---.-", "49.9", "226.3", "---.-", "---.-", "49.9", "013", "---",
         "---", "027.1", "---.-", "-05.0", "70000", "---", "82", "00000000", "00000000", "11"]})");
    Sim sim = StartSim({"--scenario", dir / "scenario.json"});
    Process host(HostArgs(
        {"--port", sim.port, "--interval", "0.2", "--db", dir / "h.db", "--metrics-listen", "0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    // The first record is shown once the second round has said the same.
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    const std::string page = Scrape(port);
    EXPECT_EQ(SampleOf(page, R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L1-N"})"), "225.4")
        << page;
    for (const char* absent : {R"(ups_input_phase_voltage_volts{ups="jx3-1",phase="L2-N"})",
                               R"(ups_output_phase_load_ratio{ups="jx3-1",phase="L3"})",
                               R"(ups_battery_negative_voltage_volts{ups="jx3-1"})",
                               R"(ups_battery_charge_ratio{ups="jx3-1"})",
                               R"(ups_battery_runtime_seconds{ups="jx3-1"})"})
        EXPECT_EQ(SampleOf(page, absent), "") << absent << "\n" << page;
    EXPECT_EQ(SampleOf(page, R"(ups_temperature_celsius{ups="jx3-1"})"), "-5") << page;
    EXPECT_EQ(SampleOf(page, R"(ups_on_battery{ups="jx3-1"})"), "1") << page;
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

TEST(HostMetrics, AStaleRestoredRecordShowsItsAgeNotItsReadingsAndTimedOutRoundsAreCounted) {
    TempDir dir;
    const std::string db = dir / "host.db";
    {
        // The block ends the simulator and the first host before the second one starts, so that
        // only the database carries the record over.
        Sim sim = StartSim({});
        Process first(
            HostArgs({"--port", sim.port, "--rounds", "1", "--interval", "0.2", "--db", db}));
        ASSERT_EQ(first.Wait(kEnd), 0) << first.Err();
    }
    // Now the UPS never answers: only the record from the cache is there.
    Sim mute = StartSim({"--silent-every", "1"});
    // The timeout is shorter than the interval, so a round without an answer is over before the
    // next one is due.
    Process host(HostArgs({"--port", mute.port, "--interval", "0.3", "--round-timeout", "0.2",
                           "--db", db, "--metrics-listen", "0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    ASSERT_TRUE(host.ReadLine(kEnd)) << "the cached record was not restored:\n" << host.Err();
    // The log says it once (then summarises); the counter counts each.
    const auto deadline = Clock::now() + std::chrono::duration<double>(kEnd);
    std::string page;
    auto timed_out_so_far = [&] {
        // Fills the outer page, and an empty sample counts as 0 because stoull would throw on it.
        page = Scrape(port);
        const std::string n = SampleOf(page, R"(ups_rounds_timed_out_total{ups="jx3-1"})");
        return n.empty() ? 0ull : std::stoull(n);
    };
    while (timed_out_so_far() < 3 && Clock::now() < deadline) host.WaitForStderr("\x01", 0.1);
    EXPECT_EQ(e2e::LinesWith(host.Err(), "timed out").size(), 1u) << host.Err();

    // The restored record turns stale three intervals after it was polled
    // (its saved time has whole seconds): then its time and age are shown,
    // its readings are not.
    page = Scrape(port);
    // Still the deadline of the loop above: both waits together have kEnd. Three intervals are 0.9
    // seconds here, so this usually takes few turns.
    while (SampleOf(page, R"(ups_up{ups="jx3-1"})") != "0" && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        page = Scrape(port);
    }
    // The name alone is searched for, so the HELP and TYPE lines must be gone as well as the
    // sample.
    EXPECT_EQ(page.find("ups_input_voltage_volts"), std::string::npos) << page;
    EXPECT_EQ(page.find("ups_on_battery"), std::string::npos) << page;
    EXPECT_EQ(page.find("ups_status{"), std::string::npos) << page;
    EXPECT_EQ(SampleOf(page, R"(ups_up{ups="jx3-1"})"), "0") << page;
    EXPECT_FALSE(SampleOf(page, R"(ups_last_record_timestamp_seconds{ups="jx3-1"})").empty());
    const std::string age = SampleOf(page, R"(ups_record_age_seconds{ups="jx3-1"})");
    ASSERT_FALSE(age.empty()) << page;
    EXPECT_GE(std::stoll(age), 0);
    // Restoring a record from the database is not a round, so it does not count as published.
    EXPECT_EQ(SampleOf(page, R"(ups_rounds_published_total{ups="jx3-1"})"), "0") << page;
    const std::string timed_out = SampleOf(page, R"(ups_rounds_timed_out_total{ups="jx3-1"})");
    ASSERT_FALSE(timed_out.empty()) << page;
    EXPECT_GE(std::stoull(timed_out), 3u);
    // Both counts come from the same page. Taken from two scrapes, a round between them could
    // upset the comparison.
    EXPECT_GE(std::stoull(SampleOf(page, R"(ups_rounds_started_total{ups="jx3-1"})")),
              std::stoull(timed_out));
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

TEST(HostMetrics, APortThatFailedAndOpensAgainIsAReopen) {
    TempDir dir;
    // The host is given this link and not the simulator's own device, so a second simulator can
    // take the first one's place under the same name.
    const std::string link = dir / "ttyUPS";
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto first = std::make_unique<Sim>(StartSim({"--link", link}));
    Process host(HostArgs({"--port", link, "--interval", "0.2", "--db", dir / "host.db",
                           "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t port = MetricsPort(host);
    ASSERT_NE(port, 0) << host.Err();
    ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    // The first open of a run follows no failure, so it is not counted.
    EXPECT_EQ(SampleOf(Scrape(port), R"(ups_port_reopens_total{ups="jx3-1"})"), "0");

    first->process->Kill(SIGTERM);
    ASSERT_EQ(first->process->Wait(kEnd), 0);
    first.reset();
    // Once this is logged, the host has seen the port fail and has tried in vain to open it again.
    ASSERT_TRUE(host.WaitForStderr("cannot open the port", kEnd)) << host.Err();
    // Failed attempts to open are not reopens; only the open that works is.
    EXPECT_EQ(SampleOf(Scrape(port), R"(ups_port_reopens_total{ups="jx3-1"})"), "0");

    Sim second = StartSim({"--link", link});
    // Lines may have come in before the second simulator started, so only one beyond this count
    // shows that a record was read over the port opened again.
    const std::size_t before = host.OutLines().size();
    while (host.OutLines().size() == before) ASSERT_TRUE(host.ReadLine(kEnd)) << host.Err();
    const std::string page = Scrape(port);
    // One outage gives exactly 1, however many attempts failed during it.
    EXPECT_EQ(SampleOf(page, R"(ups_port_reopens_total{ups="jx3-1"})"), "1") << page;
    EXPECT_FALSE(SampleOf(page, R"(ups_input_voltage_volts{ups="jx3-1"})").empty());
    host.Kill(SIGTERM);
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

TEST(HostMetrics, ListenAddresses) {
    // Taken: a socket of the test's own listens there.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    // The port stays 0 in the zeroed address, so bind picks a free one, and getsockname below
    // tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The socket has to listen, not just be bound, for the host's own attempt to fail for certain.
    ASSERT_EQ(::listen(taken, 1), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string taken_at = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    struct Bad {
        std::string value;
        std::string says;
    };
    // Each value is paired with a part of the message it must give. 65536 is one above the highest
    // port, and "::1:80" lacks the brackets of an IPv6 address, so it is judged as an IPv4 one.
    // The last value is well formed and fails only when it is bound.
    const Bad bad[] = {
        {"nonsense", "--metrics-listen"},
        {"127.0.0.1:", "--metrics-listen"},
        {"127.0.0.1:65536", "65535"},
        {"1.2.3.4.5:80", "not an IPv4 address"},
        {"::1:80", "not an IPv4"},
        {"[::1:80", "--metrics-listen"},
        {"[zz]:80", "not an IPv6"},
        {"127.0.0.1:-1", "--metrics-listen"},
        {taken_at, "cannot listen for metrics on " + taken_at},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.value);
        TempDir dir;
        Process host(HostArgs({"--metrics-listen", b.value, "--db", dir / "host.db"}));
        // Bad input ends the host with status 2 before it polls anything, also when the address is
        // merely taken.
        EXPECT_EQ(host.Wait(kEnd), 2) << host.Err();
        const auto errors = e2e::LinesWith(host.Err(), "jx3-host: error: ");
        ASSERT_EQ(errors.size(), 1u) << host.Err();
        EXPECT_NE(errors[0].find(b.says), std::string::npos) << errors[0];
        // The address must therefore be parsed and bound before the database is created.
        EXPECT_FALSE(e2e::Exists(dir / "host.db")) << "bad input wrote the database";
    }
    ::close(taken);

    struct Good {
        std::string value;
        std::string serving;
        bool warns;
    };
    const Good good[] = {
        {"0", "serving http://127.0.0.1:", false},
        {":0", "serving http://127.0.0.1:", false},
        {"localhost:0", "serving http://127.0.0.1:", false},
        {"[::1]:0", "serving http://[::1]:", false},
        {"0.0.0.0:0", "serving http://0.0.0.0:", true},
    };
    for (const Good& g : good) {
        SCOPED_TRACE(g.value);
        TempDir dir;
        // With a single round the host ends by itself, so its exit status can be waited for
        // without a signal.
        Process host(HostArgs({"--metrics-listen", g.value, "--rounds", "1", "--interval", "0.2",
                               "--db", dir / "host.db"}));
        EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
        EXPECT_EQ(e2e::LinesWith(host.Err(), g.serving).size(), 1u) << host.Err();
        EXPECT_EQ(e2e::LinesWith(host.Err(), "warning: metrics on").size(), g.warns ? 1u : 0u)
            << host.Err();
    }
}

}  // namespace
