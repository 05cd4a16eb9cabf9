// The UPS network protocol server: TCP listeners and their clients on the
// host's own event loop, answering from the records the host published.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/nut/protocol.h"
#include "exports/nut/registry.h"
#include "exports/nut/settings.h"
#include "tls/server_tls.h"

namespace jx3nut {

struct ServerConfig {
    std::vector<boost::asio::ip::tcp::endpoint> listen;
    std::size_t max_clients = 64;
    double idle_timeout = 120.0;  // seconds without a request before a client is closed
    // Takes a primary client's FSD to the host; none: FSD is refused.
    std::function<bool(const jx3engine::UpsInfo&)> force_shutdown;
    std::vector<User> users;
    CommandHooks commands;  // INSTCMD and SET VAR; none: refused
    // Where failed logins and refused connections are counted (the host's,
    // for the metrics); null: not counted.
    jx3engine::ClientCounts* counts = nullptr;
    LoginGate::Limits login_limits;
    // How long lines about what clients did are only counted after one is
    // written.
    std::chrono::seconds client_log_period{60};
    // Set: STARTTLS is offered with this identity.
    std::shared_ptr<jx3tls::ServerTls> tls;
};

class Server : public jx3engine::HostObserver {
  public:
    // Binds every listener; throws std::system_error naming the address.
    Server(boost::asio::io_context& io, ServerConfig config);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The addresses bound (a port 0 asked for is the one given).
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
    // A reload: the certificate and key read again for the STARTTLS to
    // come; what cannot be used is logged and the identity in use kept.
    void ReloadTls();

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) override;
    void OnStoreState(const jx3store::StoreState& state) override;
    void OnSelfTest(const jx3engine::UpsInfo& ups, const jx3engine::SelfTestStatus& s) override {
        registry_.SetSelfTest(ups, s);
    }
    void OnStopping() override;

  private:
    class Connection;

    void Accept(std::size_t listener);
    bool MakeRoom(const std::string& key);
    std::size_t ShareOfOneAddress() const;
    void Remove(uint64_t id);
    // The clients' idle and request deadlines: one timer, set for the
    // earliest; at it, every client is looked at.
    void WakeAt(Clock::time_point at);
    void Sweep();
    void Shutdown();

    // The password checks: queued per client address (LoginGate), run one
    // at a time on checker_.
    void QueueCheck(const std::shared_ptr<Connection>& c, LoginCheck check);
    void CancelCheck(uint64_t ticket);
    void Pump();
    void CheckDone(uint64_t ticket, const std::shared_ptr<Connection>& c, bool ok,
                   Clock::duration pad);
    void LoginFailed(const Connection& c, const std::string& user, const std::string& ups,
                     const char* how);
    void NoteClientEvent(const std::string& key, const std::string& line,
                         const std::string& summary);
    void ArmLogTimer();

    boost::asio::io_context& io_;
    ServerConfig config_;
    Registry registry_;
    // Set by the checker's first task, then only read there. Declared
    // before the checker, whose thread is joined first when the server
    // goes, so a task still running never writes to it after it is gone.
    StandIn stand_in_;
    // Passwords are checked here, off the event loop: crypt(3) is slow on
    // purpose and would hold up the poll rounds. One thread: a flood of
    // guesses takes one core at most, and the gate decides the order.
    boost::asio::thread_pool checker_{1};
    LoginGate gate_;
    struct Pending {
        std::shared_ptr<Connection> connection;
        LoginCheck check;
    };
    std::map<uint64_t, Pending> waiting_;  // queued in gate_, not yet running
    uint64_t next_ticket_ = 1;
    bool check_running_ = false;
    boost::asio::steady_timer gate_timer_;
    ClientLog log_;
    boost::asio::steady_timer log_timer_;
    bool log_timer_armed_ = false;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    // Where each listener's next accept puts its peer's address.
    std::vector<std::unique_ptr<boost::asio::ip::tcp::endpoint>> peers_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> retry_timers_;
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;
    boost::asio::steady_timer sweep_timer_;
    bool sweep_armed_ = false;
    Clock::time_point sweep_at_{};  // what sweep_timer_ is set for, while armed
    uint64_t next_id_ = 1;
    bool stopped_ = false;
};

}  // namespace jx3nut
