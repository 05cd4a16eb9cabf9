// The shared HTTP server's places as strangers meet them: one address holds
// at most its share of the clients, and a client that takes nothing of a
// big answer gives its place up at the limit.
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "http/tests/http_client.h"

namespace {

namespace asio = boost::asio;
using http_test::Conn;

constexpr double kWait = 20.0;

// A server whose /hold requests are answered only when the test ends, and
// whose /big answer is 32 MB, more than the kernel holds for a client.
class Held {
  public:
    explicit Held(jx3http::HttpLimits limits) : work_(asio::make_work_guard(io_)) {
        server_ = std::make_unique<jx3http::HttpServer>(
            io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0), limits,
            [this](const jx3http::Request& req, jx3http::HttpServer::Respond respond) {
                if (req.path == "/hold") return held_.push_back(std::move(respond));
                if (req.path == "/big")
                    return respond(jx3http::TextResponse(200, std::string(32 << 20, 'x')));
                respond(jx3http::TextResponse(200, "ok\n"));
            });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Held() {
        OnLoop([this] {
            held_.clear();
            server_.reset();
        });
        work_.reset();
        thread_.join();
    }
    uint16_t port() {
        uint16_t p = 0;
        OnLoop([&] { p = server_->local_endpoint().port(); });
        return p;
    }
    std::size_t held() {
        std::size_t n = 0;
        OnLoop([&] { n = held_.size(); });
        return n;
    }

  private:
    template <typename F>
    void OnLoop(F f) {
        std::promise<void> done;
        asio::post(io_, [&] {
            f();
            done.set_value();
        });
        done.get_future().wait();
    }
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<jx3http::HttpServer> server_;
    std::vector<jx3http::HttpServer::Respond> held_;
    std::thread thread_;
};

int Status(Conn& c, const std::string& path) {
    if (!c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n")) return -1;
    const auto raw = c.ReadResponse(kWait);
    return raw ? http_test::Parse(*raw).status : -1;
}

TEST(HttpPlaces, OneAddressHoldsAtMostItsShare) {
    jx3http::HttpLimits limits;
    limits.max_clients = 4;  // two for one address
    Held s(limits);
    std::vector<std::unique_ptr<Conn>> mine;
    for (int i = 0; i < 2; ++i) {
        mine.push_back(std::make_unique<Conn>(s.port(), "127.0.0.1"));
        ASSERT_TRUE(mine.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    for (int i = 0; i < 100 && s.held() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(s.held(), 2u);
    // More of that address, each being answered: closed at once.
    for (int i = 0; i < 4; ++i) {
        Conn more(s.port(), "127.0.0.1");
        more.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(more.ClosedWithin(kWait));
    }
    EXPECT_EQ(s.held(), 2u);
    // Another address is served.
    Conn other(s.port(), "127.0.0.2");
    EXPECT_EQ(Status(other, "/"), 200);
}

TEST(HttpPlaces, AClientThatTakesNothingOfItsAnswerMakesRoom) {
    jx3http::HttpLimits limits;
    limits.max_clients = 3;
    limits.per_address = 1;
    limits.stalled_write = std::chrono::milliseconds(300);
    limits.timeout = std::chrono::milliseconds(60000);  // far beyond the test
    Held s(limits);
    Conn a(s.port(), "127.0.0.1");
    Conn b(s.port(), "127.0.0.2");
    ASSERT_TRUE(a.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(b.Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Asks for the big answer and never reads.
    Conn sink(s.port(), "127.0.0.3");
    ASSERT_TRUE(sink.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
    for (int i = 0; i < 100 && s.held() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(s.held(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    // At the limit, with no client waiting for its request: the one that
    // takes nothing goes, and the newcomer is answered.
    Conn c(s.port(), "127.0.0.4");
    EXPECT_EQ(Status(c, "/"), 200);
    EXPECT_EQ(s.held(), 2u);
}

}  // namespace
