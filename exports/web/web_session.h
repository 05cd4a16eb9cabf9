// The page's logins for what changes a UPS (its commands): a user of the
// host logs in with a form and gets a session, kept in a cookie the page's
// scripts cannot read, and a token bound to it, given only in the login's
// answer, that the page sends back in a header with every command. Another
// site's page can make the browser send the cookie, but never read the
// token; and the Origin a browser puts on such a request names that other
// site. A server on another port of the same machine is sent the cookie
// too, and still has no token.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace jx3web {

// The cookie that holds the session's id, "jx3_session_PORT": a browser
// sends a host's cookies to each of its ports, and two pages on one
// machine keep their logins apart so.
std::string SessionCookieName(unsigned short port);
// The header the page sends the token in.
inline constexpr const char* kTokenHeader = "x-jx3-token";

// `bytes` random bytes from the system (getrandom), as lower-case hex.
// Throws std::runtime_error when the system gives none.
std::string RandomHex(std::size_t bytes);

// Whether two texts are the same, in a time that depends only on their
// lengths.
bool SameSecret(const std::string& a, const std::string& b);

// The value of cookie `name` in a Cookie header ("a=1; b=2"); nullopt
// when it is not there, or there twice (a cookie of another path or one
// planted beside ours: neither is taken).
std::optional<std::string> CookieValue(const std::string& header, const std::string& name);

// Whether an Origin header names this page: the scheme it is served with
// and a host and port its Host check takes (HostIsOurs), the scheme's
// default port where none is given. "null", a path, or anything else is
// not this page.
bool OriginIsOurs(const std::string& origin, bool tls, const boost::asio::ip::tcp::endpoint& local,
                  const std::vector<std::string>& names);

// The sessions of the users logged in with the form: bounded, each dropped
// after `idle` unused or `life` after its login; at the bound the one used
// longest ago makes room.
class Sessions {
  public:
    using Clock = std::chrono::steady_clock;
    struct Session {
        std::string id;     // the cookie's value
        std::string token;  // the header's value
        std::size_t user = 0;
        Clock::time_point made{};
        Clock::time_point used{};
    };

    static constexpr std::size_t kMax = 64;

    Sessions(Clock::duration idle, Clock::duration life, std::size_t max = kMax)
        : idle_(idle), life_(life), max_(max) {}

    // A new session of the user; throws what RandomHex throws.
    const Session& Open(std::size_t user, Clock::time_point now);
    // The live session of that id, marked used; null when there is none.
    const Session* Find(const std::string& id, Clock::time_point now);
    void Close(const std::string& id);
    std::size_t size() const { return sessions_.size(); }

  private:
    void Expire(Clock::time_point now);
    Clock::duration idle_;
    Clock::duration life_;
    std::size_t max_;
    std::vector<Session> sessions_;
};

}  // namespace jx3web
