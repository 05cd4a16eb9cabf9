// A stream that is plain `Next` (a TCP socket, or Beast's tcp_stream with
// its timeouts) until Secure() puts TLS over it: at accept for a listener
// that is TLS only, or after a protocol's STARTTLS. Reads and writes go
// through whichever is in use, so the protocol's code is one for both.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <optional>
#include <utility>

namespace jx3tls {

template <class Next>
class MaybeTls {
  public:
    using executor_type = typename Next::executor_type;
    using Tls = boost::asio::ssl::stream<Next>;

    explicit MaybeTls(Next next) : plain_(std::move(next)) {}

    executor_type get_executor() { return next().get_executor(); }
    // The layer below TLS, or the stream itself while plain: for closing
    // it, its timeouts, its address.
    Next& next() { return tls_ ? tls_->next_layer() : *plain_; }
    bool secure() const { return tls_ != nullptr; }

    // From now on over TLS with `context`, which the stream keeps: a
    // reload gives new connections a new one.
    void Secure(std::shared_ptr<boost::asio::ssl::context> context) {
        context_ = std::move(context);
        tls_ = std::make_unique<Tls>(std::move(*plain_), *context_);
        plain_.reset();
    }

    template <class Handler>
    void async_accept_tls(Handler&& handler) {
        tls_->async_handshake(boost::asio::ssl::stream_base::server,
                              std::forward<Handler>(handler));
    }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) return tls_->async_read_some(buffers, std::forward<Handler>(handler));
        return plain_->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        if (tls_) return tls_->async_write_some(buffers, std::forward<Handler>(handler));
        return plain_->async_write_some(buffers, std::forward<Handler>(handler));
    }

  private:
    std::optional<Next> plain_;
    // Before the stream that uses it, so that it goes after it.
    std::shared_ptr<boost::asio::ssl::context> context_;
    std::unique_ptr<Tls> tls_;
};

}  // namespace jx3tls
