// The host under systemd (Type=notify): READY=1 once the database is open
// and every port has been tried, WATCHDOG=1 from the event loop, and
// RELOADING=1 / STOPPING=1 around a reload and the stop. The messages go
// to $NOTIFY_SOCKET as sd_notify(3) sends them: one datagram each on a unix
// socket (a path, or "@name" for the abstract namespace).
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "engine/api.h"

namespace jx3systemd {

// One datagram per message to the service manager's socket.
class NotifySocket {
  public:
    // `address`: a path, or "@name" for an abstract socket. Throws
    // std::runtime_error when it cannot be used.
    explicit NotifySocket(const std::string& address);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;
    // false when the manager did not take it (logged by the caller).
    bool Send(const std::string& message);

  private:
    int fd_ = -1;
    std::string address_;
};

class ServiceNotifier : public jx3engine::HostObserver {
  public:
    // Null when $NOTIFY_SOCKET is not set (not run by systemd). The
    // watchdog is fed when $WATCHDOG_USEC is set (and $WATCHDOG_PID, if
    // set, is this process): at least twice per period, from the loop.
    static std::unique_ptr<ServiceNotifier> FromEnv(jx3engine::HostApi& host);

    ServiceNotifier(jx3engine::HostApi& host, const std::string& socket,
                    std::chrono::microseconds watchdog);

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnLoopPass() override;
    void OnStopping() override;
    void Reloading();
    void Reloaded();

  private:
    void Send(const std::string& message);
    void ArmTimer();

    NotifySocket socket_;
    std::chrono::microseconds watchdog_;
    boost::asio::steady_timer timer_;
    std::chrono::steady_clock::time_point last_ping_{};
    bool ready_ = false;
};

}  // namespace jx3systemd
