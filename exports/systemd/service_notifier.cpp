#include "exports/systemd/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/log.h"

namespace jx3systemd {

namespace {
// The length is part of the address. A path counts its closing zero, so "/run/n" gives the offset
// of sun_path plus 7. An abstract name has no terminator, so "@abc" gives the offset plus 4; a
// further zero would belong to the name.
sockaddr_un Address(const std::string& address, socklen_t* len) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.empty() || address.size() >= sizeof sa.sun_path ||
        (address[0] != '/' && address[0] != '@'))
        throw std::runtime_error("NOTIFY_SOCKET \"" + address + "\" is not a socket address");
    std::memcpy(sa.sun_path, address.data(), address.size());
    if (address[0] == '@') sa.sun_path[0] = '\0';
    *len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() +
                                  (address[0] == '@' ? 0 : 1));
    return sa;
}
}  // namespace

NotifySocket::NotifySocket(const std::string& address) : address_(address) {
    socklen_t len = 0;
    Address(address, &len);  // checks it
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
}

NotifySocket::~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
}

bool NotifySocket::Send(const std::string& message) {
    socklen_t len = 0;
    const sockaddr_un sa = Address(address_, &len);
    ssize_t n;
    do {
        n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                     reinterpret_cast<const sockaddr*>(&sa), len);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

std::unique_ptr<ServiceNotifier> ServiceNotifier::FromEnv(jx3engine::HostApi& host) {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    if (socket == nullptr || *socket == '\0') return nullptr;
    std::chrono::microseconds watchdog{0};
    const char* usec = std::getenv("WATCHDOG_USEC");
    const char* pid = std::getenv("WATCHDOG_PID");
    const bool ours = pid == nullptr || std::strtoll(pid, nullptr, 10) == ::getpid();
    if (usec != nullptr && ours) {
        char* end = nullptr;
        const long long v = std::strtoll(usec, &end, 10);
        if (end != usec && *end == '\0' && v > 0) watchdog = std::chrono::microseconds(v);
    }
    try {
        return std::make_unique<ServiceNotifier>(host, socket, watchdog);
    } catch (const std::exception& e) {
        JX3_LOG("not notifying the service manager: " << e.what());
        return nullptr;
    }
}

ServiceNotifier::ServiceNotifier(jx3engine::HostApi& host, const std::string& socket,
                                 std::chrono::microseconds watchdog)
    : socket_(socket), watchdog_(watchdog), timer_(host.io()) {}

void ServiceNotifier::Send(const std::string& message) {
    if (!socket_.Send(message))
        JX3_LOG("the service manager did not take \"" << message << "\": " << std::strerror(errno));
}

void ServiceNotifier::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    ready_ = true;
    Send("READY=1\nSTATUS=polling " + std::to_string(upses.size()) +
         (upses.size() == 1 ? " UPS" : " UPSes"));
    if (watchdog_.count() > 0) {
        last_ping_ = std::chrono::steady_clock::now();
        Send("WATCHDOG=1");
        ArmTimer();
    }
}

// The timer only makes sure the loop passes while nothing else happens (a
// long interval); the ping itself is sent by the pass, so a loop that hangs
// sends none.
void ServiceNotifier::ArmTimer() {
    timer_.expires_after(watchdog_ / 4);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait arrives with an error and ends the chain.
        if (!ec) ArmTimer();
    });
}

void ServiceNotifier::OnLoopPass() {
    if (!ready_ || watchdog_.count() <= 0) return;
    const auto now = std::chrono::steady_clock::now();
    // With a period of 20 s, a pass at 4.9 s is skipped, but the timer wakes a running loop within
    // another 5 s, so the gap stays under half the period.
    if (now - last_ping_ < watchdog_ / 4) return;
    last_ping_ = now;
    Send("WATCHDOG=1");
}

void ServiceNotifier::OnStopping() {
    timer_.cancel();
    Send("STOPPING=1");
}

void ServiceNotifier::Reloading() {
    Send("RELOADING=1");
}

void ServiceNotifier::Reloaded() {
    // systemd takes the service as reloading until it gets READY=1 again.
    Send("READY=1");
}

}  // namespace jx3systemd
