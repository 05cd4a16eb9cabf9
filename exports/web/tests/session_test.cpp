// The pieces of the page's login for commands on their own: which Origin
// is the page's, the session's cookie in a Cookie header, and the sessions'
// bounds in time and number.
#include <gtest/gtest.h>

#include <set>

#include "exports/web/web_session.h"

namespace jx3web {
namespace {

using tcp = boost::asio::ip::tcp;

TEST(WebOrigin, OnlyThePagesOwnSchemeHostAndPort) {
    const tcp::endpoint v4(boost::asio::ip::make_address("127.0.0.1"), 8080);
    const tcp::endpoint v6(boost::asio::ip::make_address("::1"), 8443);
    const tcp::endpoint lan(boost::asio::ip::make_address("192.0.2.7"), 443);
    const std::vector<std::string> names = {"ups.example.net"};
    struct Case {
        std::string origin;
        bool tls;
        const tcp::endpoint* at;
        bool ours;
    } cases[] = {
        {"http://127.0.0.1:8080", false, &v4, true},
        {"http://localhost:8080", false, &v4, true},
        {"http://ups.example.net:8080", false, &v4, true},
        {"http://UPS.example.NET:8080", false, &v4, true},
        {"https://127.0.0.1:8080", false, &v4, false},  // the page speaks plain HTTP
        {"http://127.0.0.1:8081", false, &v4, false},
        {"http://127.0.0.1", false, &v4, false},  // port 80
        {"http://127.0.0.1:", false, &v4, false},
        {"http://attacker.example:8080", false, &v4, false},
        {"http://ups.example.net.attacker.example:8080", false, &v4, false},
        {"http://127.0.0.1:8080/", false, &v4, false},
        {"http://user@127.0.0.1:8080", false, &v4, false},
        {"null", false, &v4, false},
        {"", false, &v4, false},
        {"http://", false, &v4, false},
        {"https://[::1]:8443", true, &v6, true},
        {"http://[::1]:8443", true, &v6, false},
        {"https://[::1]", true, &v6, false},      // port 443
        {"https://192.0.2.7", true, &lan, true},  // the default port is the page's
        {"https://192.0.2.7:443", true, &lan, true},
        {"https://ups.example.net", true, &lan, true},
        {"https://192.0.2.8", true, &lan, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OriginIsOurs(c.origin, c.tls, *c.at, names), c.ours)
            << c.origin << (c.tls ? " (TLS)" : "");
}

TEST(WebSessionCookie, TheSessionsCookieAloneIsTaken) {
    const std::string name = SessionCookieName(8080);
    EXPECT_EQ(name, "jx3_session_8080");
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"jx3_session_8080=abc", "abc"},
        {"a=1; jx3_session_8080=abc; b=2", "abc"},
        {"  jx3_session_8080=abc  ", "abc"},
        {"jx3_session_8080=", ""},
        {"jx3_session_80800=abc", std::nullopt},
        {"xjx3_session_8080=abc", std::nullopt},
        {"jx3_session_8081=abc", std::nullopt},
        {"jx3_session_8080", std::nullopt},
        {"jx3_session_8080=abc; jx3_session_8080=def", std::nullopt},  // one planted beside
        {"", std::nullopt},
    };
    for (const auto& [header, want] : cases) EXPECT_EQ(CookieValue(header, name), want) << header;
}

TEST(WebSessions, EndUnusedAtTheirLifeAndAtTheBound) {
    using Clock = Sessions::Clock;
    using std::chrono::minutes;
    const Clock::time_point t0{};
    Sessions s(minutes(30), minutes(120), 3);
    const std::string a = s.Open(0, t0).id;
    const std::string a_token = s.Find(a, t0)->token;
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(a_token.size(), 64u);
    EXPECT_NE(a, a_token);
    EXPECT_EQ(s.Find(std::string(64, '0'), t0), nullptr);
    EXPECT_EQ(s.Find(a.substr(0, 63), t0), nullptr);
    // Used every 20 minutes it lives on, but not past its life.
    for (int m = 20; m < 120; m += 20) ASSERT_NE(s.Find(a, t0 + minutes(m)), nullptr) << m;
    EXPECT_EQ(s.Find(a, t0 + minutes(120)), nullptr);
    // Unused for the idle time: gone.
    const std::string b = s.Open(1, t0 + minutes(200)).id;
    EXPECT_NE(s.Find(b, t0 + minutes(229)), nullptr);
    EXPECT_EQ(s.Find(b, t0 + minutes(260)), nullptr);
    // At the bound the one used longest ago makes room.
    const Clock::time_point t1 = t0 + minutes(300);
    const std::string c1 = s.Open(1, t1).id;
    const std::string c2 = s.Open(2, t1 + minutes(1)).id;
    const std::string c3 = s.Open(3, t1 + minutes(2)).id;
    ASSERT_NE(s.Find(c1, t1 + minutes(3)), nullptr);  // c2 is now the oldest used
    const std::string c4 = s.Open(4, t1 + minutes(4)).id;
    EXPECT_EQ(s.size(), 3u);
    EXPECT_EQ(s.Find(c2, t1 + minutes(5)), nullptr);
    ASSERT_NE(s.Find(c4, t1 + minutes(5)), nullptr);
    EXPECT_EQ(s.Find(c4, t1 + minutes(5))->user, 4u);
    EXPECT_NE(s.Find(c1, t1 + minutes(5)), nullptr);
    s.Close(c1);
    EXPECT_EQ(s.Find(c1, t1 + minutes(5)), nullptr);
    EXPECT_NE(s.Find(c3, t1 + minutes(5)), nullptr);
    // Every id and token is a fresh one.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const Sessions::Session& x = s.Open(0, t1 + minutes(6));
        EXPECT_TRUE(seen.insert(x.id).second);
        EXPECT_TRUE(seen.insert(x.token).second);
    }
}

}  // namespace
}  // namespace jx3web
