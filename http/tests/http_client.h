// A plain blocking HTTP client for the tests, on POSIX sockets with bounded
// waits, so that what is sent is exactly what the test writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace http_test {

// A TCP connection to 127.0.0.1 (or ::1).
class Conn {
  public:
    explicit Conn(uint16_t port, bool v6 = false);
    // From the loopback address `from` ("127.0.3.1"): a client of its own.
    Conn(uint16_t port, const char* from);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    bool Send(const std::string& bytes);
    // One whole response (head and Content-Length body; no body when
    // `no_body`, the answer to HEAD), or nullopt when the connection ends or
    // the time passes first. Bytes after it are kept.
    std::optional<std::string> ReadResponse(double timeout_s, bool no_body = false);
    // Whether the server closes the connection (EOF or reset) within the time.
    bool ClosedWithin(double timeout_s);

    // What was read and not yet taken as a response.
    std::string pending_;

  private:
    // Reads what comes within the deadline into pending_; false at EOF,
    // error or timeout.
    bool ReadMore(double timeout_s);
    Conn(uint16_t port, bool v6, const char* from);
    int fd_ = -1;
    bool eof_ = false;
};

struct Response {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
};
// Parses what ReadResponse returned.
Response Parse(const std::string& raw);
// The value of a header (case-insensitive name), "" when absent.
std::string Header(const Response& r, const std::string& name);

// GET `target` on a fresh connection, HTTP/1.1 with Connection: close.
std::optional<Response> Get(uint16_t port, const std::string& target, double timeout_s);

// A loopback port that was free a moment ago.
uint16_t FreePort();

}  // namespace http_test
