// A small HTTP/1.1 server on the caller's io_context (the host's
// one loop thread): every operation is asynchronous, so a slow or silent
// client costs a socket and a buffer, never a wait of the loop. What a
// request gets is up to the handler, which may answer later (after work
// done on another thread), as long as it answers on the loop thread. A
// request's body is bounded (body_limit), for the few small POSTs a
// handler takes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace jx3http {

struct HttpLimits {
    std::size_t max_clients = 16;  // connections beyond these are closed at once
    // Connections of one address (an IPv6 /64) at once; 0: half of
    // max_clients (at least 1), so that one address never holds them all.
    std::size_t per_address = 0;
    // An answer the client has taken nothing of for this long may be cut
    // off to make room at the limit: a client that does not read holds no
    // place others need.
    std::chrono::milliseconds stalled_write{2000};
    // For a request to arrive whole (also the idle time of a kept-alive
    // connection) and for an answer to be taken.
    std::chrono::milliseconds timeout{10000};
    // For a whole request to arrive once the connection waits for one (after
    // connecting, or kept alive after an answer): a client that sends
    // nothing or trickles holds a place others need.
    std::chrono::milliseconds request_timeout{2000};
    uint32_t header_limit = 8192;
    // GET has none; a POST's small JSON (a login, a command), or its 405.
    uint64_t body_limit = 1024;
    // Told of what clients made the server do (a client closed to make room
    // at the limit, a connection refused), at most once a minute a kind,
    // with the count since; null: not told.
    std::function<void(const std::string&)> on_client_event;
};

struct Request {
    std::string method;         // "GET", "HEAD", "POST", ...
    std::string path;           // the target up to '?', as sent (not decoded)
    std::string query;          // after '?', "" when none
    std::string authorization;  // the Authorization header, "" when absent
    bool has_host = false;      // a Host header was sent
    std::string host;           // its value, as sent
    // Every header field, its name in lower case, in the order sent.
    std::vector<std::pair<std::string, std::string>> fields;
    std::string body;  // at most HttpLimits::body_limit bytes
    // Where the connection came in, and from.
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint peer;
    bool read_only() const { return method == "GET" || method == "HEAD"; }
    // The value of the field `lower_name`; null when it is absent, and when
    // it is given more than once (`*repeated` then set).
    const std::string* Field(const std::string& lower_name, bool* repeated = nullptr) const;
};

struct Response {
    unsigned status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // more header fields
};

// Plain-text answers of the usual kinds.
Response TextResponse(unsigned status, std::string text);
// 405 with the Allow header of a read-only resource, or of one that
// `allow` lists.
Response MethodNotAllowed(const std::string& allow = "GET, HEAD");

class HttpServer {
  public:
    // Called once per answer, on the io_context's thread; a call after the
    // server closed, or a second one, is ignored. For HEAD the body is
    // dropped and only its length sent.
    using Respond = std::function<void(Response)>;
    using Handler = std::function<void(const Request&, Respond)>;

    // Binds and listens at once; throws boost::system::system_error when it
    // cannot.
    HttpServer(boost::asio::io_context& io, const boost::asio::ip::tcp::endpoint& at,
               HttpLimits limits, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Every connection accepted from now on speaks TLS with the context
    // `tls` returns then (a reload may change it); null: plain HTTP.
    using TlsSource = std::function<std::shared_ptr<boost::asio::ssl::context>()>;
    void UseTls(TlsSource tls);

    boost::asio::ip::tcp::endpoint local_endpoint() const;
    // Stops accepting and closes every connection; the handler is not called
    // again.
    void Close();
    // Connections being served now (on the io_context's thread).
    std::size_t clients() const;
    // Connections refused at the limit, and clients closed to make room.
    uint64_t refused() const;
    uint64_t made_room() const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

// An endpoint as a URL writes it: "127.0.0.1:80", "[::1]:80".
std::string EndpointText(const boost::asio::ip::tcp::endpoint& at);

}  // namespace jx3http
