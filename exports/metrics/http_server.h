// GET /metrics on the shared HTTP server (http/): everything else is 404,
// every method but GET and HEAD 405.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <string>

#include "http/http_server.h"

namespace jx3metrics {

using jx3http::HttpLimits;

class MetricsHttpServer {
  public:
    // The page served at /metrics, made when it is asked for.
    using Render = std::function<std::string()>;
    // Binds and listens at once; throws boost::system::system_error when it
    // cannot.
    MetricsHttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at,
                      HttpLimits limits, Render render);

    boost::asio::ip::tcp::endpoint local_endpoint() const { return server_.local_endpoint(); }
    // Stops accepting and closes every connection; Render is not called again.
    void Close() { server_.Close(); }
    // Connections being served now (on the io_context's thread).
    std::size_t clients() const { return server_.clients(); }

  private:
    jx3http::HttpServer server_;
};

}  // namespace jx3metrics
