// The server on an event loop of the test's own, read by a plain socket:
// frames cut anywhere by the network, several in one read, in order.
#include "exports/modbus/modbus_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <thread>
#include <vector>

#include "driver/jx3_50m_data.h"

namespace jx3modbus {
namespace {

namespace asio = boost::asio;

class Running {
  public:
    Running() : server_(io_, Config()) {
        const jx3engine::UpsInfo ups{3, "jx3-3", "/dev/ttyS0"};
        server_.OnReady({ups});
        jx3engine::UpsState s;
        s.fresh = true;
        s.has_record = true;
        s.record.unix_time = std::time(nullptr);
        s.record.record.assign(sizeof(JX3_50M_Data_t), 0);
        for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
            s.snapshot.readings[k].present = true;
            s.snapshot.readings[k].value = static_cast<double>(k);
        }
        server_.OnState(ups, s);
        port_ = server_.endpoints().at(0).port();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Running() {
        asio::post(io_, [this] { server_.OnStopping(); });
        thread_.join();
    }
    unsigned short port() const { return port_; }

  private:
    static ServerConfig Config() {
        ServerConfig c;
        c.listen = {{asio::ip::make_address("127.0.0.1"), 0}};
        return c;
    }
    asio::io_context io_;
    Server server_;
    unsigned short port_ = 0;
    std::thread thread_;
};

int Connect(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

std::vector<uint8_t> ReadFrame(uint16_t tid, uint16_t address) {
    return {static_cast<uint8_t>(tid >> 8),     static_cast<uint8_t>(tid),     0, 0, 0, 6, 3, 4,
            static_cast<uint8_t>(address >> 8), static_cast<uint8_t>(address), 0, 1};
}

std::vector<uint8_t> ReceiveExactly(int fd, std::size_t n) {
    std::vector<uint8_t> got(n);
    std::size_t have = 0;
    while (have < n) {
        const ssize_t r = ::recv(fd, got.data() + have, n - have, 0);
        if (r <= 0) break;
        have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
}

// Every reading, one request each: all sent in one write, then again one
// byte a write; the answers come in order, each with its transaction id.
TEST(ModbusServer, PipelinedAndSplitFramesAreAnsweredInOrder) {
    Running r;
    const int fd = Connect(r.port());
    for (const bool byte_by_byte : {false, true}) {
        std::vector<uint8_t> all;
        for (uint16_t k = 0; k < jx3model::kReadingCount; ++k) {
            const std::vector<uint8_t> f = ReadFrame(static_cast<uint16_t>(0x100 + k), 5 + k);
            all.insert(all.end(), f.begin(), f.end());
        }
        if (byte_by_byte) {
            for (uint8_t b : all) ASSERT_EQ(::send(fd, &b, 1, MSG_NOSIGNAL), 1);
        } else {
            ASSERT_EQ(::send(fd, all.data(), all.size(), MSG_NOSIGNAL), ssize_t(all.size()));
        }
        const std::vector<uint8_t> got = ReceiveExactly(fd, 11 * jx3model::kReadingCount);
        ASSERT_EQ(got.size(), 11 * jx3model::kReadingCount) << byte_by_byte;
        for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) {
            const uint8_t* a = got.data() + 11 * k;
            EXPECT_EQ(a[0] << 8 | a[1], 0x100 + int(k)) << k;
            const int scale = jx3model::DecimalsOf(jx3model::kReadings[k]) == 1 ? 10 : 1;
            EXPECT_EQ(a[9] << 8 | a[10], int(k) * scale) << jx3model::kReadings[k].name;
        }
    }
    ::close(fd);
}

// A client that sends and never reads: the server stops reading it once its
// answers wait, and goes on serving the others meanwhile.
TEST(ModbusServer, AClientThatDoesNotReadHoldsNoOneElseUp) {
    Running r;
    const int hog = Connect(r.port());
    int buf = 4096;
    ::setsockopt(hog, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    timeval tv{0, 200000};
    ::setsockopt(hog, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    const std::vector<uint8_t> f = ReadFrame(1, 0);
    std::vector<uint8_t> many;
    for (int i = 0; i < 1000; ++i) many.insert(many.end(), f.begin(), f.end());
    // Until the kernel's buffers on both sides are full: the server no
    // longer reads it.
    std::size_t sent = 0;
    for (int i = 0; i < 10000; ++i) {
        const ssize_t n = ::send(hog, many.data(), many.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_LT(sent, many.size() * 10000) << "the server read all of it";
    const int other = Connect(r.port());
    const std::vector<uint8_t> req = ReadFrame(7, 5);
    ASSERT_EQ(::send(other, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
    EXPECT_EQ(ReceiveExactly(other, 11).size(), 11u);
    ::close(other);
    ::close(hog);
}

}  // namespace
}  // namespace jx3modbus
