#include "exports/nut/server.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include "common/log.h"
#include "common/seconds.h"
#include "exports/nut/protocol.h"
#include "exports/nut/settings.h"
#include "tls/maybe_tls.h"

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
// A client has this long to send a whole request line once it has begun
// one, or after connecting: a client that trickles bytes or sends nothing
// holds a place others need.
constexpr auto kRequestTime = std::chrono::seconds(2);

using jx3common::Seconds;

std::string EndpointText(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

}  // namespace

class Server::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, tcp::socket socket, uint64_t id, std::string address,
               std::string key)
        : server_(server),
          socket_(std::move(socket)),
          answer_(server.io_),
          session_(server.registry_, id, address),
          id_(id),
          address_(std::move(address)),
          key_(std::move(key)) {
        session_.OfferTls(server.config_.tls != nullptr);
    }

    const std::string& address() const { return address_; }
    // Whether it has had a request answered: a client that has not yet is
    // the first to make room at the client limit.
    bool answered() const { return answered_; }
    Clock::time_point since() const { return since_; }
    // When it last had a request answered (since it connected, when none).
    Clock::time_point last_request() const { return last_request_; }
    bool logged_in() const { return session_.logged_in(); }
    const std::string& key() const { return key_; }
    uint64_t ticket = 0;  // of the check queued for it, 0: none

    // The outcome of its check, given after `pad` (so that every check
    // takes as long as the costliest hash's).
    void AnswerCheck(bool ok, Clock::duration pad) {
        if (closed_) return;
        if (pad <= Clock::duration::zero()) return FinishCheck(ok);
        answer_.expires_after(pad);
        answer_.async_wait([self = shared_from_this(), ok](const boost::system::error_code& ec) {
            if (!ec) self->FinishCheck(ok);
        });
    }

    void FinishCheck(bool ok) {
        checking_ = false;
        if (closed_) return;
        Send(session_.FinishLogin(ok).text);
        Resume();
    }

    void Start() {
        idle_at_ = Clock::now() + Idle();
        ArmRequest();
        Read();
    }

    void Close() {
        if (closed_) return;
        closed_ = true;
        boost::system::error_code ignored;
        socket_.next().close(ignored);
        answer_.cancel();
        if (ticket != 0) server_.CancelCheck(ticket);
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
        if (!closed_ && !checking_ && !closing_ && !eof_ && !upgrading_ && !Blocked()) Read();
    }

    bool Blocked() const { return pending_.size() + inflight_.size() >= kHighWater; }

    // Answers the whole lines received, until a login check, a close, or
    // output the client has yet to read.
    void Drain() {
        std::string& line = line_;
        while (!closed_ && !checking_ && !closing_ && !upgrading_ && !Blocked()) {
            const LineAssembler::Status s = lines_.Next(&line);
            if (s == LineAssembler::Status::NeedMore) break;
            if (s == LineAssembler::Status::TooLong) {
                Send("ERR TOO-LONG\n");
                closing_ = true;
                break;
            }
            const Clock::time_point now = Clock::now();
            idle_at_ = now + Idle();  // the timer looks at it when it fires
            answered_ = true;
            last_request_ = now;
            Reply r = session_.Handle(line, now);
            Send(r.text);
            if (r.close) closing_ = true;
            if (r.login) StartCheck(std::move(*r.login));
            if (r.start_tls) StartTls();
        }
        if (closed_) return;
        if ((closing_ || (eof_ && !checking_)) && !writing_) {
            Close();
            return;
        }
        // A request begun and not ended keeps its clock; none pending, none.
        // Whole requests held back (behind a password check, which may be
        // delayed for long, or behind unread answers) are the server's
        // wait, not the client's.
        if (lines_.held() == 0 || lines_.HasLine()) {
            request_armed_ = false;  // the timer, when it fires, sees it
        } else if (!request_armed_) {
            ArmRequest();
        }
    }

    Clock::duration Idle() const {
        return std::chrono::duration_cast<Clock::duration>(Seconds(server_.config_.idle_timeout));
    }

    void ArmRequest() {
        request_armed_ = true;
        request_at_ = Clock::now() + kRequestTime;
        Schedule();
    }

    // The server's one timer for every client's idle and request time:
    // moving a deadline later (every request moves the idle one) costs
    // nothing, as the timer fires at the earlier moment and finds what is
    // left. Only a deadline earlier than every other client's sets it anew.
    void Schedule() { server_.WakeAt(Deadline()); }
    Clock::time_point Deadline() const {
        return request_armed_ ? std::min(request_at_, idle_at_) : idle_at_;
    }

  public:
    // At the server's timer: closes the client if a deadline has passed;
    // else its next deadline.
    std::optional<Clock::time_point> Expire(Clock::time_point now) {
        if (closed_) return std::nullopt;
        if (request_armed_ && now >= request_at_) {
            server_.NoteClientEvent("slow " + key_,
                                    "UPS network server: a client at " + address_ +
                                        " sent no whole request within 2 s; closed",
                                    "clients closed for sending no whole request within 2 s");
            Close();
            return std::nullopt;
        }
        if (now >= idle_at_) {
            Close();
            return std::nullopt;
        }
        return Deadline();
    }

  private:
    // Whatever came after STARTTLS in the clear is no client's: a client
    // waits for the answer before its handshake, so bytes already here were
    // put in by someone on the path, to be taken as sent over TLS. The
    // connection is closed rather than those bytes answered.
    void StartTls() {
        if (lines_.held() != 0) {
            server_.NoteClientEvent("starttls " + key_,
                                    "UPS network server: a client at " + address_ +
                                        " sent more after STARTTLS before its handshake; closed",
                                    "clients closed for sending more after STARTTLS");
            closing_ = true;
            return;
        }
        upgrading_ = true;
    }

    // Once "OK STARTTLS" is written: the handshake, in the time a request
    // has.
    void Handshake() {
        socket_.Secure(server_.config_.tls->context());
        ArmRequest();
        socket_.async_accept_tls([self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->closed_) return;
            if (ec) {
                self->server_.NoteClientEvent("handshake " + self->key_,
                                              "UPS network server: TLS handshake with " +
                                                  self->address_ + " failed: " + ec.message(),
                                              "failed TLS handshakes from " + self->key_);
                return self->Close();
            }
            self->upgrading_ = false;
            self->request_armed_ = false;
            self->Resume();
        });
    }

    void StartCheck(LoginCheck check) {
        checking_ = true;
        server_.QueueCheck(shared_from_this(), std::move(check));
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
                } else if (self->upgrading_ && !self->socket_.secure()) {
                    self->Handshake();
                } else if (self->closing_ || (self->eof_ && !self->checking_)) {
                    // What came before the end is answered first.
                    self->Resume();
                    if (!self->writing_) self->Close();
                } else if (!self->reading_) {
                    self->Resume();  // held up by its output until now
                }
            });
    }

    Server& server_;
    jx3tls::MaybeTls<tcp::socket> socket_;
    asio::steady_timer answer_;
    Clock::time_point idle_at_{};
    Clock::time_point request_at_{};
    bool request_armed_ = false;
    bool answered_ = false;
    Clock::time_point since_ = Clock::now();
    Clock::time_point last_request_ = since_;
    Session session_;
    LineAssembler lines_;
    uint64_t id_;
    std::string address_;
    std::string key_;
    std::array<char, 4096> rbuf_{};
    std::string line_;  // the request being answered, its room kept
    std::string pending_;
    std::string inflight_;
    bool reading_ = false;
    bool writing_ = false;
    bool checking_ = false;
    bool closing_ = false;  // close once what is queued is written
    bool eof_ = false;
    bool closed_ = false;
    bool upgrading_ = false;  // after STARTTLS, until the handshake is done
};

Server::Server(asio::io_context& io, ServerConfig config)
    : io_(io),
      config_(std::move(config)),
      registry_(config_.users, config_.force_shutdown),
      gate_(config_.login_limits),
      gate_timer_(io),
      log_(config_.client_log_period),
      log_timer_(io),
      sweep_timer_(io) {
    registry_.SetCommands(config_.commands);
    // The checker's first task: before any check runs, the stand-in for
    // unknown users is the costliest configured hash, and that cost the
    // time every check takes at least.
    asio::post(checker_, [this] { stand_in_ = SlowestHash(config_.users); });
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
        peers_.push_back(std::make_unique<tcp::endpoint>());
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
                         << (config_.tls
                                 ? "unless the client asks for STARTTLS (upsmon: FORCESSL 1)"
                                 : "(no TLS)"));
        }
        Accept(i);
    }
}

Server::~Server() {
    Shutdown();
}

void Server::ReloadTls() {
    if (!config_.tls) return;
    try {
        config_.tls->Reload();
        JX3_LOG("UPS network server: TLS certificate read again: " << config_.tls->summary());
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("UPS network server: " << e.what() << "; the certificate in use is kept");
    }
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
    // The peer's address comes with the accept itself (no getpeername).
    acceptors_[listener]->async_accept(
        *peers_[listener],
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
            const tcp::endpoint peer = *peers_[listener];
            const std::string key = GateKey(peer.address());
            if (!MakeRoom(key)) {
                if (config_.counts != nullptr) ++config_.counts->refused;
                NoteClientEvent("limit",
                                "UPS network server: " + std::to_string(config_.max_clients) +
                                    " clients connected, the limit, each with requests "
                                    "answered; further connections are closed at once",
                                "connections closed at once at the client limit");
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                const uint64_t id = next_id_++;
                auto c = std::make_shared<Connection>(*this, std::move(socket), id,
                                                      peer.address().to_string(), key);
                connections_[id] = c;
                c->Start();
            }
            Accept(listener);
        });
}

std::size_t Server::ShareOfOneAddress() const {
    return std::max<std::size_t>(1, config_.max_clients / 2);
}

// Room for a client from `key`, made by closing another when needed; false
// when none may go. One address holds at most its share of the clients
// (monitors behind one NAT, or one host with many connections, may not
// take every place); past it, one of its own clients goes: the one not
// logged in whose last request is oldest (a guesser, or a poller, before a
// monitor). At the client limit, the client that has had no request
// answered for the longest goes first, so that connections that never send
// anything cannot hold the clients that do out.
bool Server::MakeRoom(const std::string& key) {
    std::size_t held = 0;  // of this address
    for (const auto& [id, c] : connections_) held += c->key() == key ? 1 : 0;
    auto least_needed = [&](const std::string& of) {
        std::shared_ptr<Connection> pick;
        for (const auto& [id, c] : connections_) {
            if (c->key() != of) continue;
            if (!pick || (!c->logged_in() && pick->logged_in()) ||
                (c->logged_in() == pick->logged_in() && c->last_request() < pick->last_request()))
                pick = c;
        }
        return pick;
    };
    auto close = [&](const std::shared_ptr<Connection>& c, const char* kind,
                     const std::string& line, const char* summary) {
        if (config_.counts != nullptr) ++config_.counts->refused;
        NoteClientEvent(kind, line, summary);
        c->Close();
    };
    if (held >= ShareOfOneAddress()) {
        const std::shared_ptr<Connection> c = least_needed(key);
        if (!c) return false;
        close(c, "share",
              "UPS network server: " + std::to_string(held) + " clients from " + key +
                  ", its share of the client limit; its client longest without a request (" +
                  c->address() + ") closed to make room",
              "clients closed to keep an address within its share of the client limit");
        return true;
    }
    if (connections_.size() < config_.max_clients) return true;
    std::shared_ptr<Connection> oldest;
    for (const auto& [id, c] : connections_)
        if (!c->answered() && (!oldest || c->since() < oldest->since())) oldest = c;
    if (oldest) {
        close(oldest, "room",
              "UPS network server: at the client limit; the longest connected client "
              "without a request answered (" +
                  oldest->address() + ") closed to make room",
              "clients without a request closed to make room at the client limit");
        return true;
    }
    return false;
}

void Server::Remove(uint64_t id) {
    connections_.erase(id);
}

void Server::WakeAt(Clock::time_point at) {
    if (stopped_ || (sweep_armed_ && sweep_at_ <= at)) return;
    sweep_armed_ = true;
    sweep_at_ = at;
    sweep_timer_.expires_at(at);
    sweep_timer_.async_wait([this](const boost::system::error_code& ec) {
        if (!ec) Sweep();  // aborted: set again for an earlier moment, or stopped
    });
}

void Server::Sweep() {
    sweep_armed_ = false;
    const Clock::time_point now = Clock::now();
    // Closing takes a client out of the map.
    std::vector<std::shared_ptr<Connection>> all;
    all.reserve(connections_.size());
    for (const auto& [id, c] : connections_) all.push_back(c);
    std::optional<Clock::time_point> next;
    for (const std::shared_ptr<Connection>& c : all)
        if (const auto at = c->Expire(now)) next = next ? std::min(*next, *at) : *at;
    if (next) WakeAt(*next);
}

void Server::QueueCheck(const std::shared_ptr<Connection>& c, LoginCheck check) {
    const uint64_t ticket = next_ticket_++;
    if (!gate_.Enqueue(ticket, c->key(), check.name, Clock::now())) {
        // Refused unchecked, and answered from the loop's queue: a client
        // with many LOGINs in one read gets them one by one.
        LoginFailed(*c, check.name, check.ups,
                    "refused unchecked: too many logins wait from there");
        check.password.assign(check.password.size(), '\0');
        asio::post(io_, [c] { c->FinishCheck(false); });
        return;
    }
    c->ticket = ticket;
    waiting_[ticket] = Pending{c, std::move(check)};
    Pump();
}

void Server::CancelCheck(uint64_t ticket) {
    const auto it = waiting_.find(ticket);
    if (it == waiting_.end()) return;  // running: its end comes all the same
    gate_.Cancel(ticket);
    it->second.check.password.assign(it->second.check.password.size(), '\0');
    waiting_.erase(it);
}

void Server::Pump() {
    if (stopped_ || check_running_) return;
    std::optional<Clock::time_point> wake;
    const std::optional<uint64_t> ticket = gate_.Next(Clock::now(), &wake);
    if (!ticket) {
        if (wake) {
            gate_timer_.expires_at(*wake);
            gate_timer_.async_wait([this](const boost::system::error_code& ec) {
                if (!ec) Pump();
            });
        }
        return;
    }
    const auto it = waiting_.find(*ticket);
    if (it == waiting_.end()) {  // cannot be: every ticket queued is waiting here
        gate_.Done(*ticket, true, Clock::now());
        return Pump();
    }
    Pending p = std::move(it->second);
    waiting_.erase(it);
    p.connection->ticket = 0;
    check_running_ = true;
    asio::post(checker_, [this, t = *ticket, c = std::move(p.connection),
                          check = std::move(p.check)]() mutable {
        const auto start = Clock::now();
        const bool ok = CheckLogin(check, stand_in_.hash);
        const Clock::duration took = Clock::now() - start;
        // Every answer waits for a floor above the costliest check's time.
        const auto floor = std::chrono::duration_cast<Clock::duration>(AnswerFloor(stand_in_.cost));
        const Clock::duration pad = floor > took ? floor - took : Clock::duration::zero();
        check.password.assign(check.password.size(), '\0');
        asio::post(io_,
                   [this, t, c, ok, pad, user = std::move(check.name), ups = std::move(check.ups)] {
                       if (!ok) LoginFailed(*c, user, ups, nullptr);
                       CheckDone(t, c, ok, pad);
                   });
    });
}

void Server::CheckDone(uint64_t ticket, const std::shared_ptr<Connection>& c, bool ok,
                       Clock::duration pad) {
    check_running_ = false;
    gate_.Done(ticket, ok, Clock::now());
    c->AnswerCheck(ok, pad);
    Pump();
}

void Server::LoginFailed(const Connection& c, const std::string& user, const std::string& ups,
                         const char* how) {
    if (config_.counts != nullptr) ++config_.counts->login_failures;
    std::string line = "UPS network server: failed login as \"" + Printable(user) + "\" to " +
                       Printable(ups) + " from " + c.address();
    if (how != nullptr) line += std::string(" (") + how + ")";
    NoteClientEvent("login " + c.key(), line, "failed logins from " + c.key());
}

void Server::NoteClientEvent(const std::string& key, const std::string& line,
                             const std::string& summary) {
    log_.Note(key, line, "UPS network server: " + summary, Clock::now());
    ArmLogTimer();
}

void Server::ArmLogTimer() {
    if (log_timer_armed_ || stopped_) return;
    const std::optional<Clock::time_point> next = log_.Flush(Clock::now());
    if (!next) return;
    log_timer_armed_ = true;
    log_timer_.expires_at(*next);
    log_timer_.async_wait([this](const boost::system::error_code& ec) {
        log_timer_armed_ = false;
        if (!ec) ArmLogTimer();
    });
}

void Server::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    registry_.SetUpses(upses);
}

void Server::OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) {
    registry_.SetState(ups, state);
}

void Server::OnStoreState(const jx3store::StoreState& state) {
    // Shutdown clients keep their UPS while the disk is full; whoever looks
    // at the UPS sees that its history is not being kept.
    registry_.SetAlarm(state.failing ? "Database writes failing: records held in memory" : "");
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
    gate_timer_.cancel();
    log_timer_.cancel();
    sweep_timer_.cancel();
    log_.FlushAll(Clock::now());
    // Closing takes each out of the map.
    while (!connections_.empty()) {
        const std::shared_ptr<Connection> c = connections_.begin()->second;
        c->Close();
    }
    checker_.join();
}

}  // namespace jx3nut
