// The page's command routes in-process, with the host's command hooks
// played by the test: what the page hands the host (the user, the client,
// the value), each refusal of the host's as its HTTP status, the outcomes
// as the host reports them, the bound of the commands kept, and beyond
// loopback the HTTP Basic gate beside the form's session.
#include <crypt.h>
#include <gtest/gtest.h>
#include <json/writer.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

#include "exports/web/tests/web_calls.h"
#include "exports/web/web_export.h"
#include "http/tests/http_client.h"
#include "tests/e2e/e2e_support.h"

namespace jx3web {
namespace {

using web_calls::Answer;
using web_calls::HashOf;
using web_calls::Send;

namespace asio = boost::asio;
using jx3engine::CommandError;


// What the host's hooks were asked, and what they answer next.
struct FakeHost {
    std::vector<jx3engine::CommandRequest> asked;
    std::vector<jx3engine::CommandDone> done;
    jx3engine::CommandSubmitted next;  // id 0: the next id counted up
    uint64_t last_id = 0;
    bool allowed = true;
};

// The export on a loop thread of its own with one UPS, "jx3-1".
class Served {
  public:
    Served(bool require_user, std::shared_ptr<FakeHost> fake)
        : fake_(std::move(fake)),
          work_(asio::make_work_guard(io_)),
          thread_([this] { io_.run(); }) {
        WebConfig c;
        c.at = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0);
        c.require_user = require_user;
        jx3auth::User admin;
        admin.name = "admin";
        admin.password_hash = HashOf("pw");
        admin.upses = {"jx3-1"};
        admin.instcmds = {"all", "shutdown.return"};
        c.users = {admin};
        c.commands.allowed = [f = fake_] { return f->allowed; };
        c.commands.submit = [f = fake_](const jx3engine::CommandRequest& r,
                                        jx3engine::CommandDone d) {
            f->asked.push_back(r);
            jx3engine::CommandSubmitted s = f->next;
            if (s.error == CommandError::None) {
                s.id = ++f->last_id;
                f->done.push_back(std::move(d));
            }
            return s;
        };
        c.commands.delays = [](uint32_t) { return jx3engine::CommandDelays{60, 120}; };
        OnLoop([&] {
            web_ = std::make_unique<WebExport>(io_, std::move(c));
            web_->OnReady({{1, "jx3-1", "/dev/ttyS0"}});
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
    // The host reports an outcome of command `k` (from 0) to the page.
    void Outcome(std::size_t k, jx3engine::CommandOutcome o, bool final) {
        OnLoop([&] {
            jx3engine::CommandEvent e;
            e.id = k + 1;
            e.outcome = o;
            e.final = final;
            e.detail = jx3engine::CommandOutcomeName(o);
            fake_->done.at(k)(e);
        });
    }
    template <typename F>
    void OnLoop(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

  private:
    std::shared_ptr<FakeHost> fake_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::unique_ptr<WebExport> web_;
};

struct Page {
    uint16_t port;
    std::string origin;
    std::string cookie;
    std::string token;

    explicit Page(uint16_t p) : port(p), origin("Origin: http://127.0.0.1:" + std::to_string(p)) {}
    Answer LogIn(const std::vector<std::string>& more = {}) {
        std::vector<std::string> fields = {origin, "Content-Type: application/json"};
        fields.insert(fields.end(), more.begin(), more.end());
        Answer a = Send(port, "POST", "/api/login", fields, R"({"user":"admin","password":"pw"})");
        cookie = a.set_cookie.substr(0, a.set_cookie.find(';'));
        token = a.json["token"].asString();
        return a;
    }
    Answer Command(const std::string& body, const std::vector<std::string>& more = {}) {
        std::vector<std::string> fields = {origin, "Content-Type: application/json",
                                           "Cookie: " + cookie, "X-Jx3-Token: " + token};
        fields.insert(fields.end(), more.begin(), more.end());
        return Send(port, "POST", "/api/ups/jx3-1/command", fields, body);
    }
};

TEST(WebCommandRoutes, TheRequestNamesTheUserAndClientAndTheOutcomesFollow) {
    auto fake = std::make_shared<FakeHost>();
    Served s(false, fake);
    Page page(s.port());
    ASSERT_EQ(page.LogIn().status, 200);
    const Answer a = page.Command(R"({"command":"test.battery.start","value":"7"})");
    ASSERT_EQ(a.status, 202) << a.body;
    ASSERT_EQ(fake->asked.size(), 1u);
    const jx3engine::CommandRequest& r = fake->asked[0];
    EXPECT_EQ(r.data_id, 1u);
    EXPECT_EQ(r.command, "test.battery.start");
    EXPECT_EQ(r.value, "7");
    EXPECT_EQ(r.who, "admin");
    EXPECT_EQ(r.where.rfind("web client 127.0.0.1:", 0), 0u) << r.where;
    EXPECT_TRUE(r.may_shutdown) << "the user's instcmds were checked: a shutdown listed by name";
    // A number is the same value.
    ASSERT_EQ(page.Command(R"({"command":"test.battery.start","value":7})").status, 202);
    EXPECT_EQ(fake->asked[1].value, "7");

    const std::string id = a.json["id"].asString();
    auto status = [&] { return Send(page.port, "GET", "/api/commands/" + id, {}).json; };
    EXPECT_EQ(status()["outcome"].asString(), "queued");
    EXPECT_FALSE(status()["final"].asBool());
    s.Outcome(0, jx3engine::CommandOutcome::Taken, false);
    EXPECT_EQ(status()["outcome"].asString(), "taken");
    EXPECT_FALSE(status()["final"].asBool());
    s.Outcome(0, jx3engine::CommandOutcome::NotConfirmed, true);
    const Json::Value st = status();
    EXPECT_EQ(st["outcome"].asString(), "not confirmed");
    EXPECT_TRUE(st["final"].asBool());
    ASSERT_EQ(st["outcomes"].size(), 2u) << st;
    EXPECT_EQ(st["outcomes"][0]["outcome"].asString(), "taken");
    EXPECT_EQ(st["value"].asString(), "7");
    EXPECT_EQ(st["who"].asString(), "admin");
    for (const char* bad : {"/api/commands/99", "/api/commands/x", "/api/commands/",
                            "/api/commands/-1", "/api/commands/99999999999999999999"})
        EXPECT_EQ(Send(page.port, "GET", bad, {}).status, 404) << bad;
}

TEST(WebCommandRoutes, EachRefusalOfTheHostsHasItsStatus) {
    auto fake = std::make_shared<FakeHost>();
    Served s(false, fake);
    Page page(s.port());
    ASSERT_EQ(page.LogIn().status, 200);
    const std::pair<CommandError, int> cases[] = {
        {CommandError::UnknownUps, 404},   {CommandError::NotSupported, 400},
        {CommandError::InvalidValue, 400}, {CommandError::Disabled, 403},
        {CommandError::AccessDenied, 403}, {CommandError::Stale, 503},
        {CommandError::QueueFull, 409},    {CommandError::ShutdownPending, 409},
    };
    for (const auto& [error, want] : cases) {
        fake->next.error = error;
        fake->next.why = "the host's reason";
        const Answer a = page.Command(R"({"command":"beeper.toggle"})");
        EXPECT_EQ(a.status, want) << jx3engine::CommandErrorCode(error);
        EXPECT_EQ(a.json["error"].asString(), "the host's reason");
        EXPECT_EQ(a.json["code"].asString(), jx3engine::CommandErrorCode(error));
    }
    // The host not taking commands: refused before it is asked.
    const std::size_t asked = fake->asked.size();
    fake->allowed = false;
    EXPECT_EQ(page.Command(R"({"command":"beeper.toggle"})").status, 403);
    EXPECT_EQ(fake->asked.size(), asked);
}

TEST(WebCommandRoutes, TheLastCommandsAreKeptAndNoMore) {
    auto fake = std::make_shared<FakeHost>();
    Served s(false, fake);
    Page page(s.port());
    ASSERT_EQ(page.LogIn().status, 200);
    const std::size_t n = WebExport::kMaxTracked + 20;
    for (std::size_t i = 0; i < n; ++i)
        ASSERT_EQ(page.Command(R"({"command":"beeper.toggle"})").status, 202) << i;
    // An outcome of a command no longer kept does not bring it back.
    s.Outcome(0, jx3engine::CommandOutcome::Confirmed, true);
    auto found = [&](std::size_t id) {
        return Send(page.port, "GET", "/api/commands/" + std::to_string(id), {}).status;
    };
    EXPECT_EQ(found(1), 404);
    EXPECT_EQ(found(20), 404);
    EXPECT_EQ(found(21), 200);
    EXPECT_EQ(found(n), 200);
}

// Beyond loopback every GET needs HTTP Basic as before; the form logs in
// on its own, and Basic alone sends no command.
TEST(WebCommandRoutes, BeyondLoopbackBasicGuardsTheReadsAndTheSessionTheCommands) {
    auto fake = std::make_shared<FakeHost>();
    Served s(true, fake);
    Page page(s.port());
    const std::string basic = "Authorization: Basic YWRtaW46cHc=";  // admin:pw
    EXPECT_EQ(Send(page.port, "GET", "/api/session", {}).status, 401);
    const Answer in = page.LogIn();
    ASSERT_EQ(in.status, 200) << in.body;
    const Answer who = Send(page.port, "GET", "/api/session", {basic, "Cookie: " + page.cookie});
    EXPECT_EQ(who.json["user"].asString(), "admin") << who.body;
    const Answer list =
        Send(page.port, "GET", "/api/ups/jx3-1/commands", {basic, "Cookie: " + page.cookie});
    EXPECT_EQ(list.json["delays"]["shutdown"].asInt(), 60) << list.body;
    EXPECT_EQ(list.json["commands"].size(), 9u) << list.body;
    // A browser that holds the Basic login sends it along with every
    // request, another site's too: it is no command's login.
    const Answer basic_only =
        Send(page.port, "POST", "/api/ups/jx3-1/command",
             {page.origin, "Content-Type: application/json", basic, "X-Jx3-Token: " + page.token},
             R"({"command":"beeper.toggle"})");
    EXPECT_EQ(basic_only.status, 401) << basic_only.body;
    EXPECT_EQ(page.Command(R"({"command":"beeper.toggle"})").status, 202);
    EXPECT_EQ(fake->asked.size(), 1u);
}

}  // namespace
}  // namespace jx3web
