#include "nut/server.h"

#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <system_error>

#include "hostapp/log.h"
#include "hostapp/seconds.h"
#include "nut/protocol.h"
#include "nut/settings.h"

namespace jx3nut {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Output a client has not read yet, beyond what the kernel holds for it.
// Past the first mark its further requests wait (and are not read) until
// the output drains; the second is never reached by answers to one read
// of requests, and a client that gets there anyway is closed. A client
// that stops reading is closed by the idle timeout: it sends no request
// that gets answered.
constexpr std::size_t kHighWater = 16 * 1024;
constexpr std::size_t kMaxOutput = 64 * 1024;
// After a failed accept (out of descriptors), the listener waits this long.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

using jx3host::Seconds;

std::string EndpointText(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

}  // namespace

class Server::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, tcp::socket socket, uint64_t id, std::string address)
        : server_(server),
          socket_(std::move(socket)),
          idle_(server.io_),
          session_(server.registry_, id, std::move(address)),
          id_(id) {}

    void Start() {
        ArmIdle();
        Read();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.close(ignored);
        idle_.cancel();
        session_.End();
        server_.Remove(id_);  // may drop the last owner but one: the caller's handler holds us
    }

  private:
    void Read() {
        if (closed_ || reading_) return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(rbuf_), [self = shared_from_this()](
                                                         const boost::system::error_code& ec,
                                                         std::size_t n) { self->OnRead(ec, n); });
    }

    void OnRead(const boost::system::error_code& ec, std::size_t n) {
        reading_ = false;
        if (closed_) return;
        if (ec == asio::error::eof) {
            // A client that shut its side down still gets the answers to
            // what it sent.
            eof_ = true;
        } else if (ec) {
            Close();
            return;
        } else {
            lines_.Append(rbuf_.data(), n);
        }
        Resume();
    }

    // Answers what is received and reads on, unless something holds it up.
    void Resume() {
        Drain();
        if (!closed_ && !checking_ && !closing_ && !eof_ && !Blocked()) Read();
    }

    bool Blocked() const { return pending_.size() + inflight_.size() >= kHighWater; }

    // Answers the whole lines received, until a login check, a close, or
    // output the client has yet to read.
    void Drain() {
        std::string line;
        while (!closed_ && !checking_ && !closing_ && !Blocked()) {
            const LineAssembler::Status s = lines_.Next(&line);
            if (s == LineAssembler::Status::NeedMore) break;
            if (s == LineAssembler::Status::TooLong) {
                Send("ERR TOO-LONG\n");
                closing_ = true;
                break;
            }
            ArmIdle();
            Reply r = session_.Handle(line, Clock::now());
            Send(r.text);
            if (r.close) closing_ = true;
            if (r.login) StartCheck(std::move(*r.login));
        }
        if (closed_) return;
        if ((closing_ || (eof_ && !checking_)) && !writing_) Close();
    }

    void StartCheck(LoginCheck check) {
        checking_ = true;
        const std::string& stand_in = server_.config_.users.front().password_hash;
        asio::post(server_.checker_,
                   [self = shared_from_this(), check = std::move(check), stand_in]() mutable {
                       const bool ok = CheckLogin(check, stand_in);
                       check.password.assign(check.password.size(), '\0');
                       asio::post(self->server_.io_, [self, ok] { self->FinishCheck(ok); });
                   });
    }

    void FinishCheck(bool ok) {
        checking_ = false;
        if (closed_) return;
        Send(session_.FinishLogin(ok).text);
        Resume();
    }

    void Send(const std::string& text) {
        if (closed_ || text.empty()) return;
        if (pending_.size() + inflight_.size() + text.size() > kMaxOutput) {
            Close();
            return;
        }
        pending_ += text;
        if (!writing_) Write();
    }

    void Write() {
        inflight_.swap(pending_);
        pending_.clear();
        writing_ = true;
        asio::async_write(
            socket_, asio::buffer(inflight_),
            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t) {
                self->writing_ = false;
                if (self->closed_) return;
                if (ec) {
                    self->Close();
                    return;
                }
                self->inflight_.clear();
                if (!self->pending_.empty()) {
                    self->Write();
                } else if (self->closing_ || (self->eof_ && !self->checking_)) {
                    // What came before the end is answered first.
                    self->Resume();
                    if (!self->writing_) self->Close();
                } else if (!self->reading_) {
                    self->Resume();  // held up by its output until now
                }
            });
    }

    void ArmIdle() {
        idle_.expires_after(Seconds(server_.config_.idle_timeout));
        idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (!ec) self->Close();
        });
    }

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer idle_;
    Session session_;
    LineAssembler lines_;
    uint64_t id_;
    std::array<char, 4096> rbuf_{};
    std::string pending_;
    std::string inflight_;
    bool reading_ = false;
    bool writing_ = false;
    bool checking_ = false;
    bool closing_ = false;  // close once what is queued is written
    bool eof_ = false;
    bool closed_ = false;
};

Server::Server(asio::io_context& io, ServerConfig config)
    : io_(io), config_(std::move(config)), registry_(config_.users, config_.force_shutdown) {
    for (const tcp::endpoint& e : config_.listen) {
        auto a = std::make_unique<tcp::acceptor>(io_);
        boost::system::error_code ec;
        a->open(e.protocol(), ec);
        if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
        // An IPv6 listener takes only IPv6, whatever the system's default,
        // so that "[::]" and "0.0.0.0" can be given side by side.
        if (!ec && e.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
        if (!ec) a->bind(e, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec)
            throw std::system_error(ec.value(), std::generic_category(),
                                    "cannot listen on " + EndpointText(e));
        acceptors_.push_back(std::move(a));
        retry_timers_.push_back(std::make_unique<asio::steady_timer>(io_));
    }
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        const tcp::endpoint bound = acceptors_[i]->local_endpoint();
        if (bound.address().is_loopback()) {
            JX3_LOG("UPS network server listening on " << EndpointText(bound));
        } else {
            JX3_LOG_WARN("UPS network server listening on "
                         << EndpointText(bound)
                         << ", not a loopback address: passwords cross the network in plain text "
                            "(no TLS)");
        }
        Accept(i);
    }
}

Server::~Server() {
    Shutdown();
}

std::vector<tcp::endpoint> Server::endpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& a : acceptors_) {
        boost::system::error_code ec;
        out.push_back(a->local_endpoint(ec));
    }
    return out;
}

void Server::Accept(std::size_t listener) {
    acceptors_[listener]->async_accept(
        [this, listener](const boost::system::error_code& ec, tcp::socket socket) {
            if (stopped_ || ec == asio::error::operation_aborted) return;
            if (ec) {
                // Out of descriptors and the like: try again shortly rather
                // than spin on the error.
                retry_timers_[listener]->expires_after(kAcceptRetry);
                retry_timers_[listener]->async_wait(
                    [this, listener](const boost::system::error_code& e) {
                        if (!e && !stopped_) Accept(listener);
                    });
                return;
            }
            if (connections_.size() >= config_.max_clients) {
                if (!full_logged_)
                    JX3_LOG_WARN("UPS network server: " << config_.max_clients
                                                        << " clients connected, the limit; further "
                                                           "connections are closed at once");
                full_logged_ = true;
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                boost::system::error_code pe;
                const tcp::endpoint peer = socket.remote_endpoint(pe);
                const uint64_t id = next_id_++;
                auto c = std::make_shared<Connection>(
                    *this, std::move(socket), id,
                    pe ? std::string("unknown") : peer.address().to_string());
                connections_[id] = c;
                c->Start();
            }
            Accept(listener);
        });
}

void Server::Remove(uint64_t id) {
    connections_.erase(id);
    if (connections_.size() < config_.max_clients) full_logged_ = false;
}

void Server::OnReady(const std::vector<jx3host::UpsInfo>& upses) {
    registry_.SetUpses(upses);
}

void Server::OnState(const jx3host::UpsInfo& ups, const jx3host::UpsState& state) {
    registry_.SetState(ups, state);
}

void Server::OnStopping() {
    Shutdown();
}

void Server::Shutdown() {
    if (stopped_) return;
    stopped_ = true;
    for (auto& a : acceptors_) {
        boost::system::error_code ignored;
        a->close(ignored);
    }
    for (auto& t : retry_timers_) t->cancel();
    // Closing takes each out of the map.
    while (!connections_.empty()) {
        const std::shared_ptr<Connection> c = connections_.begin()->second;
        c->Close();
    }
    checker_.join();
}

}  // namespace jx3nut
