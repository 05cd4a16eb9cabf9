// A broker that takes the connection and answers its pings but
// acknowledges no publish (mosquitto cannot be made to): a small fake
// broker here. The host says so once the broker has acknowledged nothing
// for three keepalives, shows the UPS unavailable and counts it in the
// metrics; the outbox's marks move only on acknowledgements, so once the
// broker acknowledges again every record up to the mark has arrived.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "exports/mqtt/tests/mqtt_support.h"
#include "http/tests/http_client.h"

namespace mqtt_test {
namespace {

using e2e::HostArgs;
using e2e::Process;
using e2e::TempDir;

constexpr double kWait = 60.0;

// MQTT 3.1.1 on loopback, one thread: CONNACK to CONNECT, PINGRESP to
// PINGREQ, and PUBACK to a QoS 1 PUBLISH only once acking() is set (then
// for those that waited too).
class FakeBroker {
  public:
    FakeBroker() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
            ::listen(listen_fd_, 16) != 0 ||
            ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("fake broker: cannot listen");
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~FakeBroker() {
        stop_ = true;
        thread_.join();
        for (auto& [fd, c] : clients_) ::close(fd);
        ::close(listen_fd_);
    }
    uint16_t port() const { return port_; }
    void StartAcking() { acking_ = true; }

    struct Publish {
        std::string topic, payload;
    };
    std::vector<Publish> publishes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return publishes_;
    }
    int pings() const { return pings_; }
    int connects() const { return connects_; }

  private:
    struct Client {
        std::string in;
        std::vector<uint16_t> unacked;
    };

    void Send(int fd, const std::string& bytes) {
        [[maybe_unused]] const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    static std::string PubAck(uint16_t id) {
        return std::string{'\x40', '\x02', static_cast<char>(id >> 8),
                           static_cast<char>(id & 0xff)};
    }

    // Handles the whole packets at the front of c.in.
    void Packets(int fd, Client& c) {
        for (;;) {
            std::size_t at = 1, length = 0, shift = 0;
            bool whole = false;
            while (at < c.in.size() && at <= 4) {
                const auto b = static_cast<unsigned char>(c.in[at++]);
                length |= static_cast<std::size_t>(b & 0x7f) << shift;
                shift += 7;
                if ((b & 0x80) == 0) {
                    whole = true;
                    break;
                }
            }
            if (!whole || c.in.size() < at + length) return;
            const auto type = static_cast<unsigned char>(c.in[0]) >> 4;
            const std::string body = c.in.substr(at, length);
            c.in.erase(0, at + length);
            if (type == 1) {
                ++connects_;
                Send(fd, std::string("\x20\x02\x00\x00", 4));
            } else if (type == 12) {
                ++pings_;
                Send(fd, std::string("\xd0\x00", 2));
            } else if (type == 3 && body.size() >= 2) {
                const std::size_t topic_len = (static_cast<unsigned char>(body[0]) << 8) |
                                              static_cast<unsigned char>(body[1]);
                if (body.size() < 2 + topic_len + 2) continue;
                const std::string topic = body.substr(2, topic_len);
                const uint16_t id =
                    static_cast<uint16_t>((static_cast<unsigned char>(body[2 + topic_len]) << 8) |
                                          static_cast<unsigned char>(body[3 + topic_len]));
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    publishes_.push_back({topic, body.substr(4 + topic_len)});
                }
                if (acking_) {
                    Send(fd, PubAck(id));
                } else {
                    c.unacked.push_back(id);
                }
            }
        }
    }

    void Run() {
        while (!stop_) {
            std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
            for (auto& [fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
            if (::poll(fds.data(), fds.size(), 50) < 0) continue;
            if (acking_)
                for (auto& [fd, c] : clients_) {
                    for (const uint16_t id : c.unacked) Send(fd, PubAck(id));
                    c.unacked.clear();
                }
            if (fds[0].revents & POLLIN) {
                const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) clients_[fd];
            }
            for (std::size_t k = 1; k < fds.size(); ++k) {
                if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                char buf[4096];
                const ssize_t n = ::recv(fds[k].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    ::close(fds[k].fd);
                    clients_.erase(fds[k].fd);
                    continue;
                }
                Client& c = clients_[fds[k].fd];
                c.in.append(buf, static_cast<std::size_t>(n));
                Packets(fds[k].fd, c);
            }
        }
    }

    int listen_fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> acking_{false};
    std::atomic<int> pings_{0};
    std::atomic<int> connects_{0};
    std::map<int, Client> clients_;  // the broker's thread only
    std::mutex mutex_;
    std::vector<Publish> publishes_;
};

std::string Sample(uint16_t metrics, const std::string& series) {
    const auto r = http_test::Get(metrics, "/metrics", kWait);
    if (!r) return "";
    const std::string page = "\n" + r->body;
    const std::size_t at = page.find("\n" + series + " ");
    if (at == std::string::npos) return "";
    const std::size_t from = at + series.size() + 2;
    return page.substr(from, page.find('\n', from) - from);
}

uint16_t PortAfter(Process& host, const std::string& mark) {
    if (!host.WaitForStderr(mark, kWait)) return 0;
    const std::string& err = host.Err();
    return static_cast<uint16_t>(std::stoul(err.substr(err.find(mark) + mark.size())));
}

// The availability's changes, without the "offline" before the first
// record (the UPS is stale until then).
std::vector<std::string> AvailabilityOf(FakeBroker& broker) {
    std::vector<std::string> out;
    for (const auto& p : broker.publishes()) {
        if (p.topic != "jx3/jx3-1/availability") continue;
        if (out.empty() && p.payload == "offline") continue;
        if (out.empty() || out.back() != p.payload) out.push_back(p.payload);
    }
    return out;
}

TEST(MqttStall, ABrokerThatStopsAcknowledgingIsSeenAndNothingIsLost) {
    TempDir dir;
    FakeBroker broker;
    e2e::Sim sim = e2e::StartSim({});
    const std::string db = dir / "host.db";
    Process host(HostArgs({"--port", sim.port, "--interval", "0.2", "--db", db, "--mqtt",
                           "mqtt://127.0.0.1:" + std::to_string(broker.port()), "--mqtt-keepalive",
                           "5", "--metrics-listen", "127.0.0.1:0"}));
    const uint16_t metrics = PortAfter(host, "metrics: serving http://127.0.0.1:");
    ASSERT_NE(metrics, 0) << host.Err();
    ASSERT_TRUE(host.WaitForStderr("mqtt: connected to", kWait)) << host.Err();
    EXPECT_EQ(Sample(metrics, "jx3_mqtt_stalled_connections"), "0");

    // Three keepalives of 5 s without an acknowledgement.
    ASSERT_TRUE(
        host.WaitForStderr("mqtt: the broker mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                               " has acknowledged nothing for 15 s (",
                           kWait))
        << host.Err();
    EXPECT_EQ(e2e::LinesWith(host.Err(), "has acknowledged nothing").size(), 1u) << host.Err();
    EXPECT_GT(broker.pings(), 0);
    EXPECT_EQ(Sample(metrics, "jx3_mqtt_stalled_connections"), "1");
    EXPECT_EQ(Sample(metrics, "jx3_mqtt_stalls_total"), "1");
    EXPECT_NE(Sample(metrics, "jx3_mqtt_unacknowledged_messages"), "0");
    for (int i = 0; i < 100 && AvailabilityOf(broker).size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(AvailabilityOf(broker), (std::vector<std::string>{"online", "offline"}));
    // Nothing acknowledged, nothing marked: every record waits in the outbox.
    EXPECT_TRUE(Delivered(db).empty() || Delivered(db)[1] == 0);

    broker.StartAcking();
    ASSERT_TRUE(host.WaitForStderr("mqtt: the broker mqtt://127.0.0.1:" +
                                       std::to_string(broker.port()) + " acknowledges again",
                                   kWait))
        << host.Err();
    const int64_t target = MaxSeq(db) + 3;
    ASSERT_TRUE(WaitForSeq(db, target, kWait)) << host.Err();
    // The marks follow the acknowledgements (written every few seconds).
    for (int i = 0; i < 400 && Delivered(db)[1] < target; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(Sample(metrics, "jx3_mqtt_stalled_connections"), "0");
    host.Kill(SIGTERM);
    ASSERT_EQ(host.Wait(kWait), 0) << host.Err();
    // Online again once acknowledged, then offline at the stop.
    EXPECT_EQ(AvailabilityOf(broker),
              (std::vector<std::string>{"online", "offline", "online", "offline"}));
    const int64_t mark = Delivered(db)[1];
    ASSERT_GE(mark, target);
    // Every row up to the mark reached the broker.
    std::set<int64_t> arrived;
    for (const auto& p : broker.publishes())
        if (p.topic == "jx3/jx3-1/state" || p.topic == "jx3/jx3-1/record")
            arrived.insert(e2e::ParseJson(p.payload)["seq"].asInt64());
    // Held by name: a range over a member of the temporary map would dangle.
    const auto history = HistorySeqs(db);
    for (const int64_t seq : history.at(1)) {
        if (seq <= mark) {
            EXPECT_EQ(arrived.count(seq), 1u) << "seq " << seq << " never arrived";
        }
    }
}

}  // namespace
}  // namespace mqtt_test
