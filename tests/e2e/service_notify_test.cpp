// The host under a service manager, without one: a unix datagram socket
// stands in for $NOTIFY_SOCKET and collects what the host sends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tests/e2e/e2e_support.h"

namespace e2e {
namespace {

constexpr double kEnd = 60.0;

class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof sa.sun_path)
            throw std::runtime_error("cannot make the notify socket");
        std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
            throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
    }
    ~NotifySocket() { ::close(fd_); }
    // The next message, or nothing within the time.
    std::optional<std::string> Next(double timeout_s) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return std::nullopt;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return std::string(buf, static_cast<std::size_t>(n));
    }

  private:
    int fd_ = -1;
};

// The environment the child is started with (each test is a process of its
// own under CTest).
struct Env {
    Env(const char* name, const std::string& value) : name_(name) {
        ::setenv(name, value.c_str(), 1);
    }
    ~Env() { ::unsetenv(name_); }
    const char* name_;
};

char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

// READY=1 once, when the database is there; WATCHDOG=1 keeps coming from
// the loop although no round is due (interval 1 h); a stopped loop sends
// none, and they come again once it runs; STOPPING=1 at SIGTERM.
TEST(ServiceNotify, ReadyOnceThenWatchdogFromTheLoop) {
    TempDir dir;
    NotifySocket manager(dir / "notify");
    Env socket("NOTIFY_SOCKET", dir / "notify");
    Env watchdog("WATCHDOG_USEC", "400000");  // pings at least every 0.2 s
    Process host(HostArgs({"--db", dir / "ups.db", "--interval", "3600"}));

    const std::optional<std::string> first = manager.Next(kEnd);
    ASSERT_TRUE(first) << host.Err();
    EXPECT_EQ(first->rfind("READY=1\n", 0), 0u) << *first;
    EXPECT_TRUE(Exists(dir / "ups.db"));
    for (int k = 0; k < 10; ++k) {
        const std::optional<std::string> m = manager.Next(kEnd);
        ASSERT_TRUE(m) << host.Err();
        EXPECT_EQ(*m, "WATCHDOG=1");
    }

    host.Kill(SIGSTOP);
    for (int k = 0; k < 1000 && ProcessState(host.pid()) != 'T'; ++k) ::usleep(10000);
    ASSERT_EQ(ProcessState(host.pid()), 'T');
    while (manager.Next(0.0)) {
    }
    // Five times the longest gap between pings of a running loop.
    EXPECT_FALSE(manager.Next(1.0));
    host.Kill(SIGCONT);
    const std::optional<std::string> again = manager.Next(kEnd);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "WATCHDOG=1");

    host.Kill(SIGTERM);
    std::optional<std::string> m;
    while ((m = manager.Next(kEnd)) && *m == "WATCHDOG=1") {
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, "STOPPING=1");
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

// Without a watchdog only READY=1 and STOPPING=1 are sent; a reload is
// framed by RELOADING=1 and READY=1.
TEST(ServiceNotify, ReloadIsFramedWithoutAWatchdog) {
    TempDir dir;
    NotifySocket manager(dir / "notify");
    Env socket("NOTIFY_SOCKET", dir / "notify");
    ::unsetenv("WATCHDOG_USEC");
    WriteFile(dir / "host.json", "{\"ports\": [{\"path\": \"builtin\"}], \"interval\": 3600}");
    Process host(HostArgs({"--config", dir / "host.json", "--db", dir / "ups.db"}));
    const std::optional<std::string> first = manager.Next(kEnd);
    ASSERT_TRUE(first) << host.Err();
    EXPECT_EQ(first->rfind("READY=1\n", 0), 0u);
    host.Kill(SIGHUP);
    EXPECT_EQ(manager.Next(kEnd), std::optional<std::string>("RELOADING=1"));
    EXPECT_EQ(manager.Next(kEnd), std::optional<std::string>("READY=1"));
    host.Kill(SIGTERM);
    EXPECT_EQ(manager.Next(kEnd), std::optional<std::string>("STOPPING=1"));
    EXPECT_EQ(host.Wait(kEnd), 0) << host.Err();
}

}  // namespace
}  // namespace e2e
