#include "exports/web/web_session.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

#include "exports/web/web_export.h"

namespace jx3web {

std::string RandomHex(std::size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the system gives no random bytes");
        got += static_cast<std::size_t>(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    out.reserve(bytes * 2);
    for (const unsigned char c : raw) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

std::string SessionCookieName(unsigned short port) {
    return "jx3_session_" + std::to_string(port);
}

bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<std::string> CookieValue(const std::string& header, const std::string& name) {
    std::optional<std::string> found;
    std::size_t at = 0;
    while (at < header.size()) {
        std::size_t end = header.find(';', at);
        if (end == std::string::npos) end = header.size();
        std::string pair = header.substr(at, end - at);
        at = end + 1;
        const std::size_t first = pair.find_first_not_of(" \t");
        if (first == std::string::npos) continue;
        pair.erase(0, first);
        while (!pair.empty() && (pair.back() == ' ' || pair.back() == '\t')) pair.pop_back();
        const std::size_t eq = pair.find('=');
        if (eq == std::string::npos || pair.compare(0, eq, name) != 0 || eq != name.size())
            continue;
        if (found) return std::nullopt;
        found = pair.substr(eq + 1);
    }
    return found;
}

bool OriginIsOurs(const std::string& origin, bool tls, const boost::asio::ip::tcp::endpoint& local,
                  const std::vector<std::string>& names) {
    const std::string scheme = tls ? "https://" : "http://";
    if (origin.size() <= scheme.size() || origin.compare(0, scheme.size(), scheme) != 0)
        return false;
    std::string host = origin.substr(scheme.size());
    // An origin is a scheme, a host and a port: nothing after them.
    if (host.find_first_of("/?#@ \t") != std::string::npos) return false;
    const std::size_t close = host.rfind(']');
    const std::size_t colon = host.rfind(':');
    const bool has_port =
        colon != std::string::npos && (close == std::string::npos || colon > close);
    if (has_port && colon + 1 == host.size()) return false;
    // Without a port the origin is the scheme's default one, which must be
    // the one this page is served on.
    if (!has_port) host += tls ? ":443" : ":80";
    return HostIsOurs(host, local, names);
}

void Sessions::Expire(Clock::time_point now) {
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) {
                                       return now - s.used >= idle_ || now - s.made >= life_;
                                   }),
                    sessions_.end());
}

const Sessions::Session& Sessions::Open(std::size_t user, Clock::time_point now) {
    Expire(now);
    Session s;
    s.id = RandomHex(32);
    s.token = RandomHex(32);
    s.user = user;
    s.made = s.used = now;
    if (sessions_.size() >= max_ && !sessions_.empty()) {
        const auto oldest =
            std::min_element(sessions_.begin(), sessions_.end(),
                             [](const Session& a, const Session& b) { return a.used < b.used; });
        sessions_.erase(oldest);
    }
    sessions_.push_back(std::move(s));
    return sessions_.back();
}

const Sessions::Session* Sessions::Find(const std::string& id, Clock::time_point now) {
    Expire(now);
    // Every session's id is compared, each in constant time: the time tells
    // nothing of how much of an id was right.
    Session* hit = nullptr;
    for (Session& s : sessions_)
        if (SameSecret(s.id, id)) hit = &s;
    if (hit == nullptr) return nullptr;
    hit->used = now;
    return hit;
}

void Sessions::Close(const std::string& id) {
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const Session& s) { return SameSecret(s.id, id); }),
                    sessions_.end());
}

}  // namespace jx3web
