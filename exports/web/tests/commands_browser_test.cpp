// The commands box of a UPS's page in headless Chromium, against jx3-host
// polling the simulator: a person logs in with the form, clicks a button,
// and reads what became of the command; a shutdown asks first, and only a
// confirmed one reaches the unit. What the page shows is checked against
// the API and the simulator's log.
#include <gtest/gtest.h>
#include <json/writer.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exports/web/tests/browser.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"

namespace webtest {
namespace {

using e2e::TempDir;

constexpr double kStart = 60.0;  // for a program or a page to come up on a busy machine

std::string HashOf(const std::string& password) {
    // Made once by the test with openssl's own command, as an admin would.
    e2e::SpawnOptions o;
    e2e::Process p({"/usr/bin/openssl", "passwd", "-6", password}, o);
    const auto line = p.ReadLine(kStart);
    p.Wait(kStart);
    return line.value_or("");
}

std::string Quoted(const std::string& selector) {
    return "document.querySelector('" + selector + "')";
}

class PageCommandsBrowsed : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(::access(kChromium, X_OK), 0)
            << kChromium << " missing: install chromium (scripts/deps.sh)";
        ASSERT_EQ(::access("/usr/bin/openssl", X_OK), 0) << "openssl missing (scripts/deps.sh)";
    }

    // The simulator taking commands with minutes of 6 s, and the host with
    // the page on loopback; "admin" may send every command and
    // shutdown.return, "mon" none.
    void Start(const std::vector<std::string>& extra) {
        e2e::WriteFile(dir / "scenario.json", e2e::FixedScenario("221.3"));
        sim_log = dir / "sim.log";
        sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", sim_log, "--commands",
                             "ack", "--minute-seconds", "6", "--link", dir / "ups"});
        const std::string hash = HashOf("pw");
        ASSERT_EQ(hash.rfind("$6$", 0), 0u) << hash;
        e2e::WriteFile(dir / "settings.json",
                       R"({"nutUsers": [{"name": "admin", "passwordHash": ")" + hash +
                           R"(", "upses": ["jx3-1"], "instcmds": ["all", "shutdown.return"]},)"
                           R"( {"name": "mon", "passwordHash": ")" +
                           hash + R"(", "upses": ["jx3-1"]}]})");
        std::vector<std::string> args = {
            "--port",        dir / "ups",   "--interval",        "1",
            "--db",          dir / "h.db",  "--settings",        dir / "settings.json",
            "--http-listen", "127.0.0.1:0", "--no-plugin-output"};
        args.insert(args.end(), extra.begin(), extra.end());
        e2e::SpawnOptions o;
        o.stdout_path = "/dev/null";
        host = std::make_unique<e2e::Process>(e2e::HostArgs(args), o);
        const std::string marker = "web: serving http://127.0.0.1:";
        ASSERT_TRUE(host->WaitForStderr(marker, kStart)) << host->Err();
        const std::string& err = host->Err();
        port = static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
        browser = std::make_unique<Browser>(dir / "profile", 1280, 900);
        browser->Navigate("http://127.0.0.1:" + std::to_string(port) + "/ups/jx3-1");
        // The page is drawn once its plots are.
        ASSERT_TRUE(browser->WaitFor("document.body.dataset.ready === '1'", kStart))
            << browser->Log();
    }

    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
            if (a.command != "RT" && a.command != "Q1" && a.command != "Q6")
                out.push_back(a.command);
        return out;
    }
    Json::Value Api(const std::string& target) {
        const auto r = http_test::Get(port, target, kStart);
        if (!r || r->status != 200) return Json::Value();
        return e2e::ParseJson(r->body);
    }
    std::string Text(const std::string& selector) {
        const Json::Value v = browser->Eval(Quoted(selector) + "?.textContent ?? ''");
        return v.asString();
    }
    void Click(const std::string& selector) {
        ASSERT_TRUE(browser
                        ->Eval("(() => { const e = " + Quoted(selector) +
                               "; if (!e) return false; e.click(); return true; })()")
                        .asBool())
            << selector << " is not on the page";
    }
    void LogIn(const std::string& user, const std::string& pw) {
        ASSERT_TRUE(browser->WaitFor("!!" + Quoted("#login"), kStart)) << browser->Log();
        browser->Eval(Quoted("#login-user") + ".value = '" + user + "'");
        browser->Eval(Quoted("#login-password") + ".value = '" + pw + "'");
        Click("#login button[type=submit]");
    }
    std::vector<std::string> Buttons() {
        const Json::Value v = browser->Eval(
            "[...document.querySelectorAll('#commands button[data-command]')].map(b => "
            "b.dataset.command)");
        std::vector<std::string> out;
        for (const Json::Value& x : v) out.push_back(x.asString());
        return out;
    }
    // The outcome line once the command it names is final.
    std::string FinalOutcome() {
        EXPECT_TRUE(browser->WaitFor(Quoted("#cmd-outcome") + ".dataset.final === '1'", kStart))
            << Text("#cmd-outcome");
        return browser->Eval(Quoted("#cmd-outcome") + ".dataset.outcome").asString();
    }

    TempDir dir;
    e2e::Sim sim;
    std::string sim_log;
    std::unique_ptr<e2e::Process> host;
    uint16_t port = 0;
    std::unique_ptr<Browser> browser;
};

TEST_F(PageCommandsBrowsed, ALoggedInUserClicksACommandAndAShutdownAsksFirst) {
    Start({"--allow-commands"});
    // Open on loopback without a login: the page, not its buttons.
    EXPECT_EQ(Buttons(), std::vector<std::string>{});
    LogIn("admin", "wrong");
    ASSERT_TRUE(browser->WaitFor(Quoted("#login-error") + ".textContent !== ''", kStart));
    EXPECT_EQ(Text("#login-error"), "wrong user or password");
    LogIn("admin", "pw");
    ASSERT_TRUE(browser->WaitFor("!!" + Quoted("[data-command=\"beeper.toggle\"]"), kStart))
        << Text("#commands");
    // Every command admin may send, shutdown.stayoff not: "all" leaves the
    // shutdowns out.
    EXPECT_EQ(Buttons(),
              (std::vector<std::string>{"test.battery.start.quick", "test.battery.start.deep",
                                        "test.battery.start", "test.battery.stop", "beeper.toggle",
                                        "beeper.enable", "beeper.disable", "shutdown.return",
                                        "shutdown.stop"}));

    // The beeper: the unit's answer and then its status bit.
    Click("[data-command=\"beeper.toggle\"]");
    EXPECT_EQ(FinalOutcome(), "confirmed") << Text("#cmd-outcome");
    const std::string id = browser->Eval(Quoted("#cmd-outcome") + ".dataset.id").asString();
    const Json::Value status = Api("/api/commands/" + id);
    EXPECT_EQ(status["outcome"].asString(), "confirmed") << status;
    EXPECT_EQ(status["command"].asString(), "beeper.toggle");
    EXPECT_EQ(Text("#cmd-outcome"),
              "beeper.toggle (command " + id + "): confirmed, " +
                  status["outcomes"][status["outcomes"].size() - 1]["detail"].asString());
    EXPECT_EQ(Sent(), std::vector<std::string>{"Q"});
    // Its rows in the events table, as the API lists them.
    EXPECT_TRUE(browser->WaitFor("!!" + Quoted("tr[data-kind=\"command confirmed\"]"), kStart));
    EXPECT_NE(Text("tr[data-kind=\"command confirmed\"]").find("beeper.toggle by admin at web"),
              std::string::npos);
    if (const char* shots = std::getenv("JX3_WEB_SHOTS"))
        e2e::WriteFile(std::string(shots) + "/web-commands.png", browser->Screenshot());

    // A shutdown asks first, naming the UPS and the delays the host sends.
    const Json::Value delays = Api("/api/ups/jx3-1/commands")["delays"];
    ASSERT_TRUE(delays.isObject());
    Click("[data-command=\"shutdown.return\"]");
    ASSERT_TRUE(browser->WaitFor(Quoted("dialog#confirm") + "?.open === true", kStart));
    EXPECT_EQ(Text("dialog#confirm .question"),
              "Shut down jx3-1? The UPS turns its load off in " +
                  std::to_string(delays["shutdown"].asInt()) + " s and turns it back on " +
                  std::to_string(delays["start"].asInt()) + " s after that.");
    // Cancelled: nothing is sent.
    Click("dialog#confirm [data-answer=\"cancel\"]");
    ASSERT_TRUE(browser->WaitFor("!" + Quoted("dialog#confirm"), kStart));
    EXPECT_EQ(browser->Eval(Quoted("#cmd-outcome") + ".dataset.outcome").asString(), "cancelled");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(Sent(), std::vector<std::string>{"Q"});
    EXPECT_EQ(host->Err().find("shutdown.return"), std::string::npos);
    // Confirmed: sent with those delays, and its bit shows it.
    Click("[data-command=\"shutdown.return\"]");
    ASSERT_TRUE(browser->WaitFor(Quoted("dialog#confirm") + "?.open === true", kStart));
    Click("dialog#confirm [data-answer=\"confirm\"]");
    EXPECT_EQ(FinalOutcome(), "confirmed") << Text("#cmd-outcome");
    EXPECT_EQ(Sent(), (std::vector<std::string>{"Q", "S.5R0003"}));

    // A user whose instcmds list nothing gets no button.
    Click("#logout");
    LogIn("mon", "pw");
    ASSERT_TRUE(browser->WaitFor(Quoted("#commands") + ".dataset.user === 'mon'", kStart));
    EXPECT_EQ(Buttons(), std::vector<std::string>{});
    EXPECT_EQ(Text("#commands .note"), "mon may send no commands to jx3-1.");
}

TEST_F(PageCommandsBrowsed, AHostThatTakesNoCommandsShowsNoBox) {
    Start({});
    // The box is drawn once the session and the commands are read.
    ASSERT_TRUE(browser->WaitFor(Quoted("#commands") + ".dataset.user === ''", kStart));
    EXPECT_TRUE(browser->Eval(Quoted("#commands") + ".hidden").asBool());
    EXPECT_FALSE(browser->Eval("!!" + Quoted("#login")).asBool());
    EXPECT_EQ(Buttons(), std::vector<std::string>{});
}

}  // namespace
}  // namespace webtest
