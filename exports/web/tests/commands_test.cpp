// The page's commands against jx3-host polling the simulator: a command
// sent with a form login, this page's Origin and the session's token
// reaches the unit and its effect is read back; every request short of
// that is refused with its reason and the line stays untouched.
#include <crypt.h>
#include <gtest/gtest.h>
#include <json/writer.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "exports/web/tests/web_calls.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"
#include "tls/tests/test_pki.h"

namespace {

using web_calls::Answer;
using web_calls::HashOf;
using web_calls::Send;

using e2e::TempDir;

constexpr double kStart = 60.0;  // for a program to come up on a busy machine
constexpr double kWait = 20.0;   // for one answer

bool WaitUntil(const std::function<bool()>& f, double timeout_s) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout_s * 1000));
    while (!f()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

// A user logged in with the form: the session's cookie and token.
struct Login {
    std::string cookie;  // "jx3_session_PORT=..."
    std::string token;
};

class PageCommands : public ::testing::Test {
  protected:
    // The simulator (commands taken as `mode`, minutes of 6 s) and the host
    // polling it with the page on loopback; users "admin" (every command,
    // shutdown.return by name) and "mon" (no command).
    void Start(const std::vector<std::string>& extra, const std::string& mode = "ack",
               const std::string& scheme = "http") {
        e2e::WriteFile(dir / "scenario.json", e2e::FixedScenario("221.3"));
        sim_log = dir / "sim.log";
        sim = e2e::StartSim({"--scenario", dir / "scenario.json", "--log", sim_log, "--commands",
                             mode, "--minute-seconds", "6", "--link", dir / "ups"});
        e2e::WriteFile(dir / "settings.json",
                       R"({"nutUsers": [{"name": "admin", "passwordHash": ")" + HashOf("pw") +
                           R"(", "upses": ["jx3-1"], "instcmds": ["all", "shutdown.return"]},)"
                           R"( {"name": "mon", "passwordHash": ")" +
                           HashOf("mon-pw") + R"(", "upses": ["jx3-1"]}]})");
        std::vector<std::string> args = {
            "--port",        dir / "ups",   "--interval",        "1",
            "--db",          dir / "h.db",  "--settings",        dir / "settings.json",
            "--http-listen", "127.0.0.1:0", "--no-plugin-output"};
        args.insert(args.end(), extra.begin(), extra.end());
        e2e::SpawnOptions o;
        o.stdout_path = "/dev/null";
        host = std::make_unique<e2e::Process>(e2e::HostArgs(args), o);
        const std::string marker = "web: serving " + scheme + "://127.0.0.1:";
        ASSERT_TRUE(host->WaitForStderr(marker, kStart)) << host->Err();
        const std::string& err = host->Err();
        port = static_cast<uint16_t>(std::stoi(err.substr(err.find(marker) + marker.size())));
        origin = "Origin: http://127.0.0.1:" + std::to_string(port);
        if (scheme == "http") {
            ASSERT_TRUE(WaitUntil([&] { return State() == "on line"; }, kStart)) << host->Err();
        }
    }

    std::string State() {
        const Answer a = Send(port, "GET", "/api/ups", {});
        if (a.status != 200) return "";
        for (const Json::Value& u : a.json["upses"])
            if (u["name"].asString() == "jx3-1") return u["state"].asString();
        return "";
    }

    Answer LogIn(const std::string& user, const std::string& pw,
                 const std::string& with_origin = "") {
        return Send(port, "POST", "/api/login",
                    {with_origin.empty() ? origin : with_origin, "Content-Type: application/json"},
                    R"({"user": ")" + user + R"(", "password": ")" + pw + R"("})");
    }
    Login Session(const std::string& user, const std::string& pw) {
        const Answer a = LogIn(user, pw);
        EXPECT_EQ(a.status, 200) << a.body;
        Login l;
        l.cookie = a.set_cookie.substr(0, a.set_cookie.find(';'));
        l.token = a.json["token"].asString();
        EXPECT_EQ(l.cookie.rfind("jx3_session_" + std::to_string(port) + "=", 0), 0u)
            << a.set_cookie;
        EXPECT_NE(a.set_cookie.find("HttpOnly"), std::string::npos) << a.set_cookie;
        EXPECT_NE(a.set_cookie.find("SameSite=Strict"), std::string::npos) << a.set_cookie;
        EXPECT_EQ(l.token.size(), 64u) << a.body;
        return l;
    }
    Answer Command(const Login& l, const std::string& body) {
        return Send(port, "POST", "/api/ups/jx3-1/command",
                    {origin, "Content-Type: application/json", "Cookie: " + l.cookie,
                     "X-Jx3-Token: " + l.token},
                    body);
    }
    // The command's state once it is final (or the last one seen).
    Json::Value Final(uint64_t id) {
        Json::Value last;
        WaitUntil(
            [&] {
                const Answer a = Send(port, "GET", "/api/commands/" + std::to_string(id), {});
                last = a.json;
                return a.status == 200 && a.json["final"].asBool();
            },
            kStart);
        return last;
    }
    // The commands that reached the line, in order (the poll commands left
    // out).
    std::vector<std::string> Sent() {
        std::vector<std::string> out;
        for (const e2e::SimAnswer& a : e2e::ReadSimLog(sim_log))
            if (a.command != "RT" && a.command != "Q1" && a.command != "Q6")
                out.push_back(a.command);
        return out;
    }
    std::vector<Json::Value> CommandEvents() {
        std::vector<Json::Value> out;
        const Answer a = Send(port, "GET", "/api/events?ups=jx3-1", {});
        for (const Json::Value& e : a.json["events"])
            if (e["kind"].asString().rfind("command ", 0) == 0) out.push_back(e);
        return out;
    }

    TempDir dir;
    e2e::Sim sim;
    std::string sim_log;
    std::unique_ptr<e2e::Process> host;
    uint16_t port = 0;
    std::string origin;
};

TEST_F(PageCommands, AcceptedCommandsReachTheUnitAndTheirEffectIsConfirmed) {
    Start({"--allow-commands"});
    const Login admin = Session("admin", "pw");
    // The buttons the page draws: every command admin's instcmds list, and
    // the delays a shutdown sends.
    const Answer list = Send(port, "GET", "/api/ups/jx3-1/commands", {"Cookie: " + admin.cookie});
    ASSERT_EQ(list.status, 200) << list.body;
    std::vector<std::string> names;
    for (const Json::Value& c : list.json["commands"]) names.push_back(c["name"].asString());
    EXPECT_EQ(names, (std::vector<std::string>{
                         "test.battery.start.quick", "test.battery.start.deep",
                         "test.battery.start", "test.battery.stop", "beeper.toggle",
                         "beeper.enable", "beeper.disable", "shutdown.return", "shutdown.stop"}))
        << "shutdown.stayoff is not listed by name, and \"all\" does not hold it";
    EXPECT_EQ(list.json["delays"]["shutdown"].asInt(), 30);
    EXPECT_EQ(list.json["delays"]["start"].asInt(), 180);
    // Who the cookie's session is; its token only the login's answer gave:
    // the cookie alone does not get it.
    const Answer session = Send(port, "GET", "/api/session", {"Cookie: " + admin.cookie});
    EXPECT_EQ(session.json["user"].asString(), "admin");
    EXPECT_EQ(session.body.find(admin.token), std::string::npos) << session.body;

    // Each is confirmed by its status bit in the unit's next answers.
    struct Case {
        std::string body;
        std::string sent;
    } cases[] = {
        {R"({"command": "beeper.toggle"})", "Q"},
        {R"({"command": "test.battery.start", "value": 1})", "T01"},
        {R"({"command": "test.battery.stop"})", "CT"},
    };
    for (const Case& c : cases) {
        const std::size_t before = Sent().size();
        const Answer a = Command(admin, c.body);
        ASSERT_EQ(a.status, 202) << c.body << ": " << a.body;
        const uint64_t id = a.json["id"].asUInt64();
        ASSERT_GT(id, 0u);
        const Json::Value st = Final(id);
        EXPECT_EQ(st["outcome"].asString(), "confirmed") << c.body << ": " << st;
        ASSERT_GE(st["outcomes"].size(), 2u) << st;
        EXPECT_EQ(st["outcomes"][0]["outcome"].asString(), "taken") << st;
        EXPECT_EQ(st["who"].asString(), "admin");
        const std::vector<std::string> sent = Sent();
        ASSERT_EQ(sent.size(), before + 1) << c.body;
        EXPECT_EQ(sent.back(), c.sent) << c.body;
    }
    // The host's log says who asked and from where, as for the UPS clients.
    EXPECT_TRUE(host->WaitForStderr("\"beeper.toggle\" from admin at web client 127.0.0.1:", kWait))
        << host->Err();
    // The events table holds the rows of the commands' outcomes.
    const std::vector<Json::Value> events = CommandEvents();
    ASSERT_GE(events.size(), 6u) << Send(port, "GET", "/api/events?ups=jx3-1", {}).body;
    const auto taken = std::find_if(events.begin(), events.end(), [](const Json::Value& e) {
        return e["kind"].asString() == "command taken";
    });
    ASSERT_NE(taken, events.end()) << Send(port, "GET", "/api/events?ups=jx3-1", {}).body;
    EXPECT_EQ((*taken)["detail"].asString().rfind("beeper.toggle by admin at web client ", 0), 0u)
        << *taken;

    // A shutdown with its delays (30 s: ".5" minutes; back 3 minutes on);
    // a second while it is pending is refused as a conflict.
    const Answer down = Command(admin, R"({"command": "shutdown.return"})");
    ASSERT_EQ(down.status, 202) << down.body;
    EXPECT_EQ(Final(down.json["id"].asUInt64())["outcome"].asString(), "confirmed");
    EXPECT_EQ(Sent().back(), "S.5R0003");
    const Answer again = Command(admin, R"({"command": "shutdown.return"})");
    EXPECT_EQ(again.status, 409) << again.body;
    EXPECT_EQ(again.json["code"].asString(), "INVALID-ARGUMENT") << again.body;
    const Answer stop = Command(admin, R"({"command": "shutdown.stop"})");
    ASSERT_EQ(stop.status, 202) << stop.body;
    EXPECT_EQ(Final(stop.json["id"].asUInt64())["outcome"].asString(), "confirmed");

    // A unit whose line is gone: its data are stale, and a command is
    // refused rather than queued for a state nobody knows.
    sim.process->Kill(SIGTERM);
    ASSERT_TRUE(WaitUntil([&] { return State() == "stale"; }, kStart));
    const Answer stale = Command(admin, R"({"command": "beeper.toggle"})");
    EXPECT_EQ(stale.status, 503) << stale.body;
}

// What the unit says of a command is the outcome shown: refused by its
// "(NAK", not confirmed when it takes it and nothing changes.
TEST_F(PageCommands, TheUnitsAnswerIsTheOutcome) {
    const std::pair<const char*, const char*> modes[] = {{"nak", "refused by the UPS"},
                                                         {"ignore", "not confirmed"}};
    for (const auto& [mode, want] : modes) {
        Start({"--allow-commands"}, mode);
        const Login admin = Session("admin", "pw");
        const Answer a = Command(admin, R"({"command": "beeper.toggle"})");
        ASSERT_EQ(a.status, 202) << mode << ": " << a.body;
        EXPECT_EQ(Final(a.json["id"].asUInt64())["outcome"].asString(), want) << mode;
        host->Kill(SIGTERM);
        host->Wait(kWait);
        sim.process->Kill(SIGTERM);
        sim.process->Wait(kWait);
    }
}

TEST_F(PageCommands, EveryRequestShortOfALoginOriginTokenAndPermissionIsRefused) {
    Start({"--allow-commands"});
    const Login admin = Session("admin", "pw");
    const Login mon = Session("mon", "mon-pw");
    const std::string json = "Content-Type: application/json";
    const std::string toggle = R"({"command": "beeper.toggle"})";
    const std::string port_text = std::to_string(port);
    auto with = [&](const Login& l) {
        return std::vector<std::string>{"Cookie: " + l.cookie, "X-Jx3-Token: " + l.token};
    };
    struct Case {
        std::string what;
        std::string method;
        std::string target;
        std::vector<std::string> fields;
        std::string body;
        int status;
        std::string why;  // in the error's text
    };
    auto plus = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string cmd = "/api/ups/jx3-1/command";
    const Case cases[] = {
        // The page is open on loopback without a login; a command is not.
        {"no login", "POST", cmd, {origin, json}, toggle, 401, "not logged in"},
        // Before the UPS is looked for: a stranger learns no names.
        {"no login, a UPS that is none",
         "POST",
         "/api/ups/jx3-9/command",
         {origin, json},
         toggle,
         401,
         "not logged in"},
        {"a session that is not one",
         "POST",
         cmd,
         {origin, json, "Cookie: jx3_session_" + port_text + "=" + std::string(64, '0'),
          "X-Jx3-Token: " + admin.token},
         toggle,
         401,
         "not logged in"},
        // A page on another port of the machine has a cookie of its own.
        {"another port's cookie",
         "POST",
         cmd,
         {origin, json, "Cookie: jx3_session_1=" + admin.cookie.substr(admin.cookie.find('=') + 1),
          "X-Jx3-Token: " + admin.token},
         toggle,
         401,
         "not logged in"},
        // Ours and one planted beside it: neither is taken.
        {"the cookie twice",
         "POST",
         cmd,
         {origin, json, "Cookie: " + admin.cookie + "; " + mon.cookie,
          "X-Jx3-Token: " + admin.token},
         toggle,
         401,
         "not logged in"},
        {"no Origin", "POST", cmd, plus({json}, with(admin)), toggle, 403, "no Origin"},
        {"another site", "POST", cmd, plus({"Origin: http://attacker.example", json}, with(admin)),
         toggle, 403, "is not this page"},
        {"another port", "POST", cmd, plus({"Origin: http://127.0.0.1:1", json}, with(admin)),
         toggle, 403, "is not this page"},
        {"the default port", "POST", cmd, plus({"Origin: http://127.0.0.1", json}, with(admin)),
         toggle, 403, "is not this page"},
        {"another scheme", "POST", cmd,
         plus({"Origin: https://127.0.0.1:" + port_text, json}, with(admin)), toggle, 403,
         "is not this page"},
        {"an opaque origin", "POST", cmd, plus({"Origin: null", json}, with(admin)), toggle, 403,
         "is not this page"},
        {"no token",
         "POST",
         cmd,
         {origin, json, "Cookie: " + admin.cookie},
         toggle,
         403,
         "no token"},
        {"a wrong token",
         "POST",
         cmd,
         {origin, json, "Cookie: " + admin.cookie, "X-Jx3-Token: " + std::string(64, 'a')},
         toggle,
         403,
         "not the session's"},
        {"another session's token",
         "POST",
         cmd,
         {origin, json, "Cookie: " + admin.cookie, "X-Jx3-Token: " + mon.token},
         toggle,
         403,
         "not the session's"},
        {"a user without instcmds", "POST", cmd, plus({origin, json}, with(mon)), toggle, 403,
         "instcmds do not list it"},
        {"a shutdown \"all\" does not hold", "POST", cmd, plus({origin, json}, with(admin)),
         R"({"command": "shutdown.stayoff"})", 403, "listed by name"},
        {"a command that is none", "POST", cmd, plus({origin, json}, with(admin)),
         R"({"command": "self.destruct"})", 400, "no such command"},
        {"minutes out of range", "POST", cmd, plus({origin, json}, with(admin)),
         R"({"command": "test.battery.start", "value": 0})", 400, "1 to 99"},
        {"a body that is no JSON", "POST", cmd, plus({origin, json}, with(admin)),
         "command=beeper.toggle", 400, "not a JSON object"},
        {"an unknown member", "POST", cmd, plus({origin, json}, with(admin)),
         R"({"command": "beeper.toggle", "force": true})", 400, "unknown member \"force\""},
        {"a form's body", "POST", cmd,
         plus({origin, "Content-Type: application/x-www-form-urlencoded"}, with(admin)), toggle,
         415, "application/json"},
        {"a UPS that is none", "POST", "/api/ups/jx3-9/command", plus({origin, json}, with(admin)),
         toggle, 404, "no such UPS"},
    };
    for (const Case& c : cases) {
        const Answer a = Send(port, c.method, c.target, c.fields, c.body);
        EXPECT_EQ(a.status, c.status) << c.what << ": " << a.body;
        EXPECT_NE(a.json["error"].asString().find(c.why), std::string::npos)
            << c.what << ": " << a.body;
    }
    // A GET changes nothing, whatever it carries.
    const Answer get = Send(port, "GET", cmd, plus({origin}, with(admin)));
    EXPECT_EQ(get.status, 405);
    EXPECT_EQ(Send(port, "GET", "/api/login?user=admin&password=pw", {origin}).status, 405);
    // A refusal is logged with who asked and from where.
    EXPECT_TRUE(
        host->WaitForStderr("web: INSTCMD jx3-1 beeper.toggle from mon at 127.0.0.1:", kWait))
        << host->Err();

    // Logins: a wrong password, and another site's page logging the browser
    // in, give no session.
    const Answer wrong = LogIn("admin", "nope");
    EXPECT_EQ(wrong.status, 401) << wrong.body;
    EXPECT_EQ(wrong.set_cookie, "");
    const Answer planted = LogIn("admin", "pw", "Origin: http://attacker.example");
    EXPECT_EQ(planted.status, 403) << planted.body;
    EXPECT_EQ(planted.set_cookie, "");

    // Logged out: the session's cookie and token are worth nothing.
    const Answer out =
        Send(port, "POST", "/api/logout", {origin, json, "Cookie: " + admin.cookie}, "{}");
    EXPECT_EQ(out.status, 200) << out.body;
    EXPECT_EQ(Command(admin, toggle).status, 401);

    // Nothing of it reached the line, nor the events.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Sent(), std::vector<std::string>{});
    // (The host's own refusals, of a value out of range, are events.)
    for (const Json::Value& e : CommandEvents())
        EXPECT_EQ(e["kind"].asString(), "command refused") << e;
}

// Over HTTPS the page's origin is https://, and the session's cookie is
// sent over TLS only.
TEST_F(PageCommands, OverHttpsTheOriginIsHttpsAndTheCookieSecure) {
    const tls_test::Pki pki = tls_test::MakePki(dir.path());
    Start(
        {"--allow-commands", "--http-tls-cert", pki.server_cert, "--http-tls-key", pki.server_key},
        "ack", "https");
    auto post = [&](const std::string& with_origin, const std::string& cookie,
                    const std::string& token, const std::string& target, const std::string& body) {
        tls_test::TlsClient c(port);
        EXPECT_TRUE(c.Handshake(pki.ca, "localhost")) << c.why();
        std::string req =
            "POST " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) +
            "\r\nConnection: close\r\n" + with_origin +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n";
        if (!cookie.empty()) req += "Cookie: " + cookie + "\r\nX-Jx3-Token: " + token + "\r\n";
        c.Send(req + "\r\n" + body);
        return http_test::Parse(c.ReadAll());
    };
    ASSERT_TRUE(WaitUntil(
        [&] {
            tls_test::TlsClient c(port);
            if (!c.Handshake(pki.ca, "localhost")) return false;
            c.Send("GET /api/ups HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
            return c.ReadAll().find("\"state\":\"on line\"") != std::string::npos;
        },
        kStart));
    const std::string login = R"({"user": "admin", "password": "pw"})";
    const std::string plain = "Origin: http://localhost:" + std::to_string(port);
    const std::string ours = "Origin: https://localhost:" + std::to_string(port);
    EXPECT_EQ(post(plain, "", "", "/api/login", login).status, 403);
    const http_test::Response in = post(ours, "", "", "/api/login", login);
    ASSERT_EQ(in.status, 200) << in.body;
    const std::string set = http_test::Header(in, "Set-Cookie");
    EXPECT_NE(set.find("; Secure"), std::string::npos) << set;
    const std::string token = e2e::ParseJson(in.body)["token"].asString();
    const std::string cookie = set.substr(0, set.find(';'));
    const std::string toggle = R"({"command": "beeper.toggle"})";
    EXPECT_EQ(post(plain, cookie, token, "/api/ups/jx3-1/command", toggle).status, 403);
    const http_test::Response sent = post(ours, cookie, token, "/api/ups/jx3-1/command", toggle);
    EXPECT_EQ(sent.status, 202) << sent.body;
    EXPECT_TRUE(WaitUntil([&] { return Sent() == std::vector<std::string>{"Q"}; }, kStart));
}

TEST_F(PageCommands, AHostThatTakesNoCommandsShowsNoButtonsAndRefusesThem) {
    Start({});
    const Login admin = Session("admin", "pw");
    const Answer list = Send(port, "GET", "/api/ups/jx3-1/commands", {"Cookie: " + admin.cookie});
    EXPECT_FALSE(list.json["allowed"].asBool()) << list.body;
    EXPECT_EQ(list.json["commands"].size(), 0u) << list.body;
    const Answer a = Command(admin, R"({"command": "beeper.toggle"})");
    EXPECT_EQ(a.status, 403) << a.body;
    EXPECT_NE(a.json["error"].asString().find("--allow-commands"), std::string::npos) << a.body;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(Sent(), std::vector<std::string>{});
}

}  // namespace
