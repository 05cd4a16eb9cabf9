// The metrics server as HTTP clients meet it: paths, methods, keep-alive,
// limits on requests and clients, timeouts, and that a client that stalls
// holds up nobody else.
#include "exports/metrics/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>

#include "http/tests/http_client.h"

namespace jx3metrics {
namespace {

namespace asio = boost::asio;
using http_test::Conn;
using http_test::Parse;

constexpr double kWait = 10.0;  // bound on any one wait; none comes near it

// The server on a loop thread of its own, as the host runs it.
class Served {
  public:
    // Port 0 lets the kernel pick a free port, which port() reads back, so tests need no fixed
    // number. The thread starts last, once the server it runs exists.
    explicit Served(HttpLimits limits = {}, bool v6 = false)
        : work_(asio::make_work_guard(io_)),
          server_(std::make_unique<MetricsHttpServer>(
              io_,
              asio::ip::tcp::endpoint(v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                         : asio::ip::address(asio::ip::address_v4::loopback()),
                                      0),
              limits,
              [this] {
                  // Counted on the loop thread and read from the test's thread, hence the atomic.
                  // The page returned here is 21 bytes, a length PathsAndMethods checks.
                  ++renders_;
                  return std::string("# TYPE up gauge\nup 1\n");
              })),
          thread_([this] { io_.run(); }) {}
    // The order matters. The server is destroyed on the loop thread, where its handlers run, while
    // the work guard still keeps that loop going. Only then is the guard dropped, so that run()
    // can return and the join can end. With the guard gone first, a loop left without work could
    // return, and OnLoop would wait forever.
    ~Served() {
        OnLoop([this] { server_.reset(); });
        work_.reset();
        thread_.join();
    }
    uint16_t port() const { return server_->local_endpoint().port(); }
    int renders() const { return renders_; }
    // The count is read on the loop thread, between handlers, so it needs no lock. It can change
    // again as soon as it is returned, which is why tests wait for a value with WaitForClients.
    std::size_t Clients() {
        std::size_t n = 0;
        OnLoop([&] { n = server_->clients(); });
        return n;
    }
    // Waits until the server serves `n` connections (its accepts are its own).
    bool WaitForClients(std::size_t n) {
        // A client's connect can complete in the kernel before the server has accepted it, so the
        // count lags behind. It is asked for every 5 ms and must equal `n` exactly; false means
        // that 10 s went by without that.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Clients() != n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Closes the server but keeps the object, so the destructor still has one to reset on the loop
    // afterwards.
    void Close() {
        OnLoop([this] { server_->Close(); });
    }

  private:
    // Runs `f` on the loop thread and blocks until it has finished. Never call it from the loop
    // thread itself: it would wait for a handler that cannot start until it returns.
    template <typename F>
    void OnLoop(F f) {
        std::promise<void> done;
        // Capturing by reference works because this frame, with `f` and `done` in it, stays until
        // the handler has set the promise.
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Members are built in this order and destroyed in reverse: io_ comes before the guard and the
    // server that use it, and thread_ comes last because it runs io_ at once.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<MetricsHttpServer> server_;
    std::atomic<int> renders_{0};
    std::thread thread_;
};

// `extra` holds whole header lines, each with its own CRLF, because the last CRLF added here is
// the blank line that ends the header. A body is appended by the caller, after the returned text.
std::string Request(const std::string& method, const std::string& target,
                    const std::string& extra = "", const std::string& version = "HTTP/1.1") {
    return method + " " + target + " " + version + "\r\nHost: x\r\n" + extra + "\r\n";
}

// The table also fixes which check wins: POST to /other gets 404, not 405, so the path is judged
// before the method. A query is ignored, while a trailing slash makes another path.
TEST(MetricsHttp, PathsAndMethods) {
    Served s;
    struct Case {
        std::string method, target;
        int status;
        bool page;  // the metrics, with their content type
    };
    const Case cases[] = {
        {"GET", "/metrics", 200, true},   {"GET", "/metrics?debug=1", 200, true},
        {"HEAD", "/metrics", 200, false}, {"POST", "/metrics", 405, false},
        {"PUT", "/metrics", 405, false},  {"DELETE", "/metrics", 405, false},
        {"GET", "/", 404, false},         {"GET", "/metrics/", 404, false},
        {"GET", "/metricsx", 404, false}, {"POST", "/other", 404, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        Conn conn(s.port());
        ASSERT_TRUE(conn.Send(Request(c.method, c.target)));
        // An answer to HEAD announces 21 bytes but carries none, so the reader has to be told not
        // to wait for a body.
        const auto raw = conn.ReadResponse(kWait, c.method == "HEAD");
        ASSERT_TRUE(raw);
        const auto r = Parse(*raw);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 200) {
            EXPECT_EQ(http_test::Header(r, "Content-Type"),
                      "text/plain; version=0.0.4; charset=utf-8");
            // "# TYPE up gauge" and its newline are 16 bytes, "up 1" and its newline 5. HEAD must
            // announce the same length as GET.
            EXPECT_EQ(http_test::Header(r, "Content-Length"), "21");
            EXPECT_EQ(r.body, c.page ? "# TYPE up gauge\nup 1\n" : "");
        }
        if (c.status == 405) {
            EXPECT_EQ(http_test::Header(r, "Allow"), "GET, HEAD");
        }
        // The connection stays usable after any of these answers.
        ASSERT_TRUE(conn.Send(Request("GET", "/metrics")));
        const auto again = conn.ReadResponse(kWait);
        ASSERT_TRUE(again);
        EXPECT_EQ(Parse(*again).status, 200);
    }
}

TEST(MetricsHttp, KeepAliveAndClose) {
    Served s;
    {
        // HTTP/1.1: several requests on one connection, pipelined too.
        Conn c(s.port());
        ASSERT_TRUE(c.Send(Request("GET", "/metrics")));
        ASSERT_TRUE(c.ReadResponse(kWait));
        // Both requests leave in one write, so the second can reach the server before the first is
        // answered. The answers must come in the order asked: 200, then 404.
        ASSERT_TRUE(c.Send(Request("GET", "/metrics") + Request("GET", "/nope")));
        const auto a = c.ReadResponse(kWait);
        const auto b = c.ReadResponse(kWait);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(Parse(*a).status, 200);
        EXPECT_EQ(Parse(*b).status, 404);
        // That something does not happen can only be watched for a while, and a passing check uses
        // up the whole time, so this is 0.2 s and not kWait.
        EXPECT_FALSE(c.ClosedWithin(0.2)) << "a kept-alive connection was closed";
    }
    struct Case {
        const char* what;
        std::string request;
    };
    // Two ways to the same close: HTTP/1.1 keeps a connection unless told otherwise, HTTP/1.0
    // closes it unless asked to keep it.
    const Case closing[] = {
        {"Connection: close", Request("GET", "/metrics", "Connection: close\r\n")},
        {"HTTP/1.0", Request("GET", "/metrics", "", "HTTP/1.0")},
    };
    for (const Case& k : closing) {
        SCOPED_TRACE(k.what);
        Conn c(s.port());
        ASSERT_TRUE(c.Send(k.request));
        const auto r = c.ReadResponse(kWait);
        ASSERT_TRUE(r);
        EXPECT_EQ(Parse(*r).status, 200);
        EXPECT_TRUE(c.ClosedWithin(kWait));
    }
    // HTTP/1.0 asking for keep-alive gets it.
    Conn c(s.port());
    ASSERT_TRUE(c.Send(Request("GET", "/metrics", "Connection: keep-alive\r\n", "HTTP/1.0")));
    ASSERT_TRUE(c.ReadResponse(kWait));
    // The second request on the same connection is the proof; a server that ignored the header
    // would have closed after the first answer.
    ASSERT_TRUE(c.Send(Request("GET", "/metrics", "Connection: keep-alive\r\n", "HTTP/1.0")));
    ASSERT_TRUE(c.ReadResponse(kWait));
}

TEST(MetricsHttp, OversizedOrBrokenRequestsAreAnsweredAndClosed) {
    HttpLimits limits;
    // Small limits keep the test's requests small: 4000 bytes of padding or of target pass 2048,
    // and 1000 bytes of body pass 64.
    limits.header_limit = 2048;
    limits.body_limit = 64;
    Served s(limits);
    struct Case {
        const char* what;
        std::string request;
        int status;
    };
    // The oversized POST announces 100000 bytes but sends 1000, so its 413 has to come without
    // waiting for the rest.
    const Case cases[] = {
        {"header over the limit",
         Request("GET", "/metrics", "X-Pad: " + std::string(4000, 'a') + "\r\n"), 431},
        {"long target", Request("GET", "/metrics?" + std::string(4000, 'q')), 431},
        {"body over the limit",
         Request("POST", "/metrics", "Content-Length: 100000\r\n") + std::string(1000, 'b'), 413},
        {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 400},
        {"bad version", "GET /metrics HTTP/9\r\n\r\n", 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(s.port());
        ASSERT_TRUE(conn.Send(c.request));
        const auto raw = conn.ReadResponse(kWait);
        ASSERT_TRUE(raw) << "no answer";
        EXPECT_EQ(Parse(*raw).status, c.status);
        // After such a request the server cannot tell where a next one would begin, so the
        // connection must not be used again.
        EXPECT_TRUE(conn.ClosedWithin(kWait));
    }
    // A body within the limit is read and the method refused.
    Conn conn(s.port());
    ASSERT_TRUE(conn.Send(Request("POST", "/metrics", "Content-Length: 10\r\n") + "0123456789"));
    const auto raw = conn.ReadResponse(kWait);
    ASSERT_TRUE(raw);
    EXPECT_EQ(Parse(*raw).status, 405);
    // Covers the whole test: no request above is a GET or HEAD that succeeds, so the render
    // callback must not have run at all.
    EXPECT_EQ(s.renders(), 0) << "the page was made for a request that does not get it";
}

// Framing that two readers could take differently gets 400 and a close,
// before any body is read; sound framing is served as before.
TEST(MetricsHttp, RequestsWhoseEndIsInDoubtAreRefusedAndClosed) {
    Served s;
    struct Case {
        const char* what;
        std::string request;
        int status;  // 400: refused and closed
    };
    // One chunk of five bytes and the closing empty chunk, 15 bytes in all. Read by a
    // Content-Length of 5 instead, the body would be "5", CRLF and "he", and the rest would pass
    // for another request. That is the doubt the cases below are about.
    const std::string chunk = "5\r\nhello\r\n0\r\n\r\n";
    // Several refused cases send no body at all, so the 400 must come from the header alone. A
    // body on GET or HEAD is refused even with one clear length, and before the path is looked at:
    // /x gets 400, not 404. The coding's name is matched without regard to case.
    const Case cases[] = {
        {"gzip", Request("POST", "/metrics", "Transfer-Encoding: gzip\r\n"), 400},
        {"identity", Request("POST", "/metrics", "Transfer-Encoding: identity\r\n"), 400},
        {"chunked, gzip", Request("POST", "/metrics", "Transfer-Encoding: chunked, gzip\r\n"), 400},
        {"gzip, chunked",
         Request("POST", "/metrics", "Transfer-Encoding: gzip, chunked\r\n") + chunk, 400},
        {"chunked twice",
         Request("POST", "/metrics",
                 "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") +
             chunk,
         400},
        {"chunked and a length",
         Request("POST", "/metrics", "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n") + chunk,
         400},
        {"a length and chunked",
         Request("POST", "/metrics", "Content-Length: 19\r\nTransfer-Encoding: chunked\r\n") +
             chunk,
         400},
        {"chunked in HTTP/1.0",
         Request("POST", "/metrics", "Transfer-Encoding: chunked\r\n", "HTTP/1.0") + chunk, 400},
        {"GET with a body", Request("GET", "/metrics", "Content-Length: 5\r\n") + "hello", 400},
        {"GET chunked", Request("GET", "/metrics", "Transfer-Encoding: chunked\r\n") + chunk, 400},
        {"HEAD with a body", Request("HEAD", "/metrics", "Content-Length: 5\r\n") + "hello", 400},
        {"GET with a body elsewhere", Request("GET", "/x", "Content-Length: 5\r\n") + "hello", 400},
        // Sound framing.
        {"GET, length 0", Request("GET", "/metrics", "Content-Length: 0\r\n"), 200},
        {"POST chunked", Request("POST", "/metrics", "Transfer-Encoding: chunked\r\n") + chunk,
         405},
        {"POST Chunked", Request("POST", "/metrics", "Transfer-Encoding: Chunked\r\n") + chunk,
         405},
        {"POST with a length", Request("POST", "/metrics", "Content-Length: 5\r\n") + "hello", 405},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Conn conn(s.port());
        ASSERT_TRUE(conn.Send(c.request));
        // `what` is a plain char pointer; making one side a std::string compares the text and not
        // the addresses.
        const auto raw = conn.ReadResponse(kWait, c.what == std::string("HEAD with a body"));
        ASSERT_TRUE(raw) << "no answer";
        const auto r = Parse(*raw);
        EXPECT_EQ(r.status, c.status) << r.head;
        if (c.status == 400) {
            EXPECT_EQ(http_test::Header(r, "Connection"), "close");
            EXPECT_TRUE(conn.ClosedWithin(kWait)) << "kept open";
        } else {
            // What followed the request is the next request.
            ASSERT_TRUE(conn.Send(Request("GET", "/metrics")));
            // A 200 here shows that the refused POST's body was read to its exact end; a leftover
            // "hello" would have become the start of this request.
            const auto again = conn.ReadResponse(kWait);
            ASSERT_TRUE(again);
            EXPECT_EQ(Parse(*again).status, 200);
        }
    }
}

// Three ways to stall: sending nothing, stopping inside the header, and idling after a served
// request. Each must end by the 500 ms timeout, and kWait only bounds how long the test looks for
// it.
TEST(MetricsHttp, StalledClientsTimeOutAndHoldUpNoOne) {
    HttpLimits limits;
    limits.timeout = std::chrono::milliseconds(500);
    Served s(limits);
    Conn silent(s.port());
    Conn half(s.port());
    ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));  // never finished
    Conn idle(s.port());
    ASSERT_TRUE(idle.Send(Request("GET", "/metrics")));
    ASSERT_TRUE(idle.ReadResponse(kWait));  // then kept alive and left idle
    ASSERT_TRUE(s.WaitForClients(3));

    // Meanwhile others are served at once.
    for (int i = 0; i < 3; ++i) {
        const auto r = http_test::Get(s.port(), "/metrics", kWait);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
    }
    EXPECT_TRUE(silent.ClosedWithin(kWait));
    EXPECT_TRUE(half.ClosedWithin(kWait));
    EXPECT_TRUE(idle.ClosedWithin(kWait));
    // The server must also drop closed connections from its count, those of the three scrapes
    // included.
    EXPECT_TRUE(s.WaitForClients(0));
}

// Connections that send nothing cannot hold the others out: at the limit
// the one that has waited longest for its request makes room, and each
// renewal of them still lets a scrape through.
TEST(MetricsHttp, AtTheLimitTheLongestWaitingClientMakesRoom) {
    HttpLimits limits;
    limits.max_clients = 3;
    limits.per_address = 3;  // every client here is of one address
    std::atomic<int> told{0};
    limits.on_client_event = [&told](const std::string&) { ++told; };
    Served s(limits);
    std::vector<std::unique_ptr<Conn>> held;
    for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<Conn>(s.port()));
    ASSERT_TRUE(s.WaitForClients(3));

    for (int i = 0; i < 3; ++i) {
        const auto r = http_test::Get(s.port(), "/metrics", kWait);
        ASSERT_TRUE(r) << "scrape " << i;
        EXPECT_EQ(r->status, 200);
        held.push_back(std::make_unique<Conn>(s.port()));  // renewed at once
    }
    // The oldest made room first, once each.
    EXPECT_TRUE(held[0]->ClosedWithin(kWait));
    EXPECT_TRUE(held[1]->ClosedWithin(kWait));
    EXPECT_EQ(told.load(), 1) << "said once, then counted";
}

// A connection that has sent no whole request within the request time is
// closed, however long the answer time is.
TEST(MetricsHttp, NoWholeRequestWithinTheRequestTimeIsClosed) {
    HttpLimits limits;
    // Set far beyond kWait, so that a close seen within 10 s can only come from the 300 ms request
    // time.
    limits.timeout = std::chrono::milliseconds(60000);
    limits.request_timeout = std::chrono::milliseconds(300);
    Served s(limits);
    Conn silent(s.port());
    Conn half(s.port());
    ASSERT_TRUE(half.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(silent.ClosedWithin(kWait));
    EXPECT_TRUE(half.ClosedWithin(kWait));
}

TEST(MetricsHttp, CloseEndsEveryConnectionAndTheListener) {
    Served s;
    Conn a(s.port());
    Conn b(s.port());
    ASSERT_TRUE(b.Send(Request("GET", "/metrics")));
    ASSERT_TRUE(b.ReadResponse(kWait));
    // Both connections must have been accepted before Close, so that it has a silent one and a
    // served, idle one to end.
    ASSERT_TRUE(s.WaitForClients(2));
    // Kept from before Close, as the late connection needs the number once the listener is gone.
    const uint16_t port = s.port();
    s.Close();
    EXPECT_TRUE(a.ClosedWithin(kWait));
    EXPECT_TRUE(b.ClosedWithin(kWait));
    EXPECT_THROW(Conn late(port), std::runtime_error) << "still listening";
}

TEST(MetricsHttp, ServesIpv6Loopback) {
    // Server and client both have to be told: this server listens on the IPv6 loopback address
    // only.
    Served s({}, true);
    Conn c(s.port(), true);
    ASSERT_TRUE(c.Send(Request("GET", "/metrics")));
    const auto r = c.ReadResponse(kWait);
    ASSERT_TRUE(r);
    EXPECT_EQ(Parse(*r).status, 200);
}

}  // namespace
}  // namespace jx3metrics
