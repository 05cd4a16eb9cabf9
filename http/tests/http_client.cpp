#include "http/tests/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace http_test {

namespace {
using Clock = std::chrono::steady_clock;

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

Conn::Conn(uint16_t port, bool v6) : Conn(port, v6, nullptr) {}

Conn::Conn(uint16_t port, const char* from) : Conn(port, false, from) {}

Conn::Conn(uint16_t port, bool v6, const char* from) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    if (from != nullptr && !v6) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &b.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b) != 0) {
            const int e = errno;
            ::close(fd_);
            throw std::runtime_error(std::string("bind to ") + from + ": " + std::strerror(e));
        }
    }
    int rc;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        a.sin6_addr = in6addr_loopback;
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
        const int e = errno;
        ::close(fd_);
        throw std::runtime_error("connect to port " + std::to_string(port) + ": " +
                                 std::strerror(e));
    }
}

Conn::~Conn() {
    if (fd_ >= 0) ::close(fd_);
}

bool Conn::Send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send() may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a write to a closed peer into an error return, where SIGPIPE would end the test
        // process.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Returns after the first successful recv, up to 8192 bytes. End of stream and recv errors set
// eof_, but a timeout leaves it clear; ClosedWithin relies on that difference.
bool Conn::ReadMore(double timeout_s) {
    if (eof_) return false;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll() wait without limit. With less than a millisecond
        // left the cast gives 0, and poll() just looks once.
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[8192];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            eof_ = true;
            return false;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
        return true;
    }
}

std::optional<std::string> Conn::ReadResponse(double timeout_s, bool no_body) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    for (;;) {
        // pending_ is searched before any read, so a second response that came with the first is
        // returned without waiting, even after EOF.
        const std::size_t end = pending_.find("\r\n\r\n");
        if (end != std::string::npos) {
            const std::string head = Lower(pending_.substr(0, end));
            std::size_t length = 0;
            // The leading line break ties the match to the start of a header line. Without the
            // header, length stays 0 and the response ends at the blank line. With `end` at 40 and
            // a length of 5, total is 40 + 4 + 5 = 49.
            const std::size_t cl = head.find("\r\ncontent-length:");
            if (cl != std::string::npos)
                length = std::stoul(head.substr(cl + std::strlen("\r\ncontent-length:")));
            // A response to HEAD has a length but no body.
            const std::size_t total = end + 4 + (no_body ? 0 : length);
            if (pending_.size() >= total) {
                std::string raw = pending_.substr(0, total);
                pending_.erase(0, total);
                return raw;
            }
        }
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0 || !ReadMore(left)) return std::nullopt;
    }
}

bool Conn::ClosedWithin(double timeout_s) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeout_s);
    while (!eof_) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // A false from ReadMore counts as closed only when it set eof_; otherwise the time ran out
        // or poll() failed.
        if (!ReadMore(left) && !eof_) return false;
    }
    return true;
}

Response Parse(const std::string& raw) {
    Response r;
    const std::size_t end = raw.find("\r\n\r\n");
    // With no blank line `end` is npos, so the whole text becomes the head and the body stays
    // empty.
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    const std::size_t sp = r.head.find(' ');
    // "HTTP/1.1 200 OK" gives 200; a head without a space leaves the status at 0.
    if (sp != std::string::npos) r.status = std::atoi(r.head.c_str() + sp + 1);
    return r;
}

std::string Header(const Response& r, const std::string& name) {
    // Lower keeps the length, so positions found in the lower-case copy also hold in r.head, from
    // which the value is cut with its case intact. The first matching header wins.
    const std::string head = Lower(r.head);
    const std::string key = "\r\n" + Lower(name) + ":";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "";
    std::size_t from = at + key.size();
    const std::size_t to = r.head.find("\r\n", from);
    while (from < r.head.size() && r.head[from] == ' ') ++from;
    return r.head.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

std::optional<Response> Get(uint16_t port, const std::string& target, double timeout_s) {
    Conn c(port);
    if (!c.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"))
        return std::nullopt;
    // The server closes after the answer; whatever its framing, all of it
    // is there by then.
    if (!c.ClosedWithin(timeout_s)) return std::nullopt;
    Response r = Parse(c.pending_);
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3, and the
    // next size line at 1 + 2 + 5 + 2 = 10, where size 0 ends the loop. A body that stops before
    // that gives nullopt.
    if (Lower(Header(r, "Transfer-Encoding")) == "chunked") {
        std::string body;
        std::size_t at = 0;
        for (;;) {
            const std::size_t eol = r.body.find("\r\n", at);
            if (eol == std::string::npos) return std::nullopt;
            const std::size_t n = std::stoul(r.body.substr(at, eol - at), nullptr, 16);
            if (n == 0) break;
            if (eol + 2 + n > r.body.size()) return std::nullopt;
            body.append(r.body, eol + 2, n);
            at = eol + 2 + n + 2;
        }
        r.body = body;
    }
    return r;
}

uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // sin_port stays 0, which asks the kernel to pick a port; getsockname then tells which.
    // Nothing holds the port once the socket is closed, so the caller should bind it soon.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace http_test
