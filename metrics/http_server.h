// A small HTTP/1.1 server for GET /metrics on the caller's io_context (the
// host's one loop thread): every operation is asynchronous, so a slow or
// silent client costs a socket and a buffer, never a wait of the loop.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace jx3metrics {

struct HttpLimits {
    std::size_t max_clients = 16;  // connections beyond these are closed at once
    // For a request to arrive whole (also the idle time of a kept-alive
    // connection) and for an answer to be taken.
    std::chrono::milliseconds timeout{10000};
    uint32_t header_limit = 8192;
    uint64_t body_limit = 1024;  // GET has none; a little room for a POST to get its 405
};

class MetricsHttpServer {
  public:
    // The page served at /metrics, made when it is asked for.
    using Render = std::function<std::string()>;
    // Binds and listens at once; throws boost::system::system_error when it
    // cannot.
    MetricsHttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at,
                      HttpLimits limits, Render render);
    ~MetricsHttpServer();
    MetricsHttpServer(const MetricsHttpServer&) = delete;
    MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting and closes every connection; Render is not called again.
    void Close();
    // Connections being served now (on the io_context's thread).
    std::size_t clients() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

}  // namespace jx3metrics
