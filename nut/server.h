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

#include "hostapp/host_events.h"
#include "nut/registry.h"

namespace jx3nut {

struct ServerConfig {
    std::vector<boost::asio::ip::tcp::endpoint> listen;
    std::size_t max_clients = 64;
    double idle_timeout = 120.0;  // seconds without a request before a client is closed
    // Takes a primary client's FSD to the host; none: FSD is refused.
    std::function<bool(const jx3host::UpsInfo&)> force_shutdown;
    std::vector<User> users;
};

class Server : public jx3host::HostObserver {
  public:
    // Binds every listener; throws std::system_error naming the address.
    Server(boost::asio::io_context& io, ServerConfig config);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The addresses bound (a port 0 asked for is the one given).
    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;

    void OnReady(const std::vector<jx3host::UpsInfo>& upses) override;
    void OnState(const jx3host::UpsInfo& ups, const jx3host::UpsState& state) override;
    void OnStopping() override;

  private:
    class Connection;

    void Accept(std::size_t listener);
    void Remove(uint64_t id);
    void Shutdown();

    boost::asio::io_context& io_;
    ServerConfig config_;
    Registry registry_;
    // Passwords are checked here, off the event loop: crypt(3) is slow on
    // purpose and would hold up the poll rounds.
    boost::asio::thread_pool checker_{1};
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> retry_timers_;
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;
    uint64_t next_id_ = 1;
    bool full_logged_ = false;
    bool stopped_ = false;
};

}  // namespace jx3nut
