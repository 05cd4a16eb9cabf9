#include "exports/modbus/modbus_server.h"

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <system_error>

#include "common/listen_address.h"
#include "common/log.h"
#include "common/seconds.h"

namespace jx3modbus {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Answers a client has not read yet. Past this mark its further requests
// wait (and nothing more is read) until they drain: one answer is at most
// kMaxFrame bytes, so what is queued stays below the mark plus one answer.
constexpr std::size_t kHighWater = 16 * 1024;
constexpr std::size_t kReadChunk = 2048;
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

std::string EndpointText(const tcp::endpoint& e) {
    const std::string a = e.address().to_string();
    return (e.address().is_v6() ? "[" + a + "]" : a) + ":" + std::to_string(e.port());
}

// The address a share is counted by: an IPv4 address, an IPv6 /64 (one
// host may have a whole prefix).
}  // namespace

class Server::Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, tcp::socket socket, uint64_t id, std::string address,
               std::string key)
        : server_(server),
          socket_(std::move(socket)),
          idle_(server.io_),
          request_(server.io_),
          id_(id),
          address_(std::move(address)),
          key_(std::move(key)) {}

    const std::string& address() const { return address_; }
    const std::string& key() const { return key_; }
    bool answered() const { return answered_; }
    Clock::time_point since() const { return since_; }

    // No deadline before the first byte: a BMS may open its connection a
    // scan period before its first read. A silent client holds its place
    // for the idle timeout, or until the limit needs it (MakeRoom).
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
        request_.cancel();
        server_.Remove(id_);
    }

  private:
    void Read() {
        if (closed_ || reading_) return;
        reading_ = true;
        const std::size_t at = in_.size();
        in_.resize(at + kReadChunk);
        socket_.async_read_some(
            asio::buffer(in_.data() + at, kReadChunk),
            [self = shared_from_this(), at](const boost::system::error_code& ec, std::size_t n) {
                self->reading_ = false;
                self->in_.resize(at + (ec ? 0 : n));
                if (self->closed_) return;
                if (ec == asio::error::eof) {
                    self->eof_ = true;  // what it sent before is still answered
                } else if (ec) {
                    self->Close();
                    return;
                }
                self->Resume();
            });
    }

    bool Blocked() const { return pending_.size() + inflight_.size() >= kHighWater; }

    // Answers the whole frames held, then reads on unless the client's
    // unread answers hold it up. Input is read only once every whole frame
    // held is answered, so it stays within a frame and a read.
    void Resume() {
        std::size_t done = 0;
        while (!closed_ && !Blocked()) {
            Request r;
            std::size_t used = 0;
            const Parse p = ParseFrame(in_.data() + done, in_.size() - done, &r, &used);
            if (p == Parse::NeedMore) break;
            if (p == Parse::Malformed) {
                ++server_.counts_.malformed;
                server_.Note("malformed", "modbus: a client at " + address_ +
                                              " sent bytes that are no Modbus TCP frame; "
                                              "closed");
                Close();
                return;
            }
            const Exception e = Answer(r, server_.Lookup(r.unit), std::time(nullptr), &pending_);
            if (e == Exception::None) {
                ++server_.counts_.answers;
            } else {
                ++server_.counts_.exceptions[e];
                server_.Note(std::string("exception ") + ExceptionName(e),
                             "modbus: a client at " + address_ + " was answered exception " +
                                 std::to_string(static_cast<int>(e)) + " (" + ExceptionName(e) +
                                 ")");
            }
            answered_ = true;
            ArmIdle();
            done += used;
        }
        if (closed_) return;
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(done));
        if (!pending_.empty() && !writing_) Write();
        // A frame begun keeps its clock; one begun behind frames just
        // answered starts its own; none held, none.
        if (in_.empty()) {
            request_armed_ = false;
            request_.cancel();
        } else if (!request_armed_ || done > 0) {
            ArmRequest();
        }
        if (eof_) {
            if (!writing_) Close();
            return;
        }
        if (!Blocked()) Read();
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
                } else if (!self->reading_) {
                    self->Resume();  // held up by its answers, or at its end
                }
            });
    }

    void ArmIdle() {
        idle_.expires_after(jx3common::Seconds(server_.config_.idle_timeout));
        idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_) return;
            ++self->server_.counts_.idle;
            self->Close();
        });
    }

    void ArmRequest() {
        request_armed_ = true;
        request_.expires_after(server_.config_.request_time);
        request_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->closed_ || !self->request_armed_) return;
            ++self->server_.counts_.slow;
            self->server_.Note("slow", "modbus: a client at " + self->address_ +
                                           " sent no whole request in time; closed");
            self->Close();
        });
    }

    Server& server_;
    tcp::socket socket_;
    asio::steady_timer idle_;
    asio::steady_timer request_;
    uint64_t id_;
    std::string address_;
    std::string key_;
    Clock::time_point since_ = Clock::now();
    std::vector<uint8_t> in_;
    std::vector<uint8_t> pending_;
    std::vector<uint8_t> inflight_;
    bool request_armed_ = false;
    bool answered_ = false;
    bool reading_ = false;
    bool writing_ = false;
    bool eof_ = false;
    bool closed_ = false;
};

Server::Server(asio::io_context& io, ServerConfig config)
    : io_(io), config_(std::move(config)), log_timer_(io) {
    unit_index_.fill(-1);
    for (const tcp::endpoint& e : config_.listen) {
        auto a = std::make_unique<tcp::acceptor>(io_);
        boost::system::error_code ec;
        a->open(e.protocol(), ec);
        if (!ec) a->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && e.address().is_v6()) a->set_option(asio::ip::v6_only(true), ec);
        if (!ec) a->bind(e, ec);
        if (!ec) a->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) {
            std::string why = "cannot listen on " + EndpointText(e);
            if (ec == boost::system::errc::permission_denied && e.port() < 1024)
                why += " (a port below 1024 needs CAP_NET_BIND_SERVICE)";
            throw std::system_error(ec.value(), std::generic_category(), why);
        }
        acceptors_.push_back(std::move(a));
        retry_timers_.push_back(std::make_unique<asio::steady_timer>(io_));
    }
    for (std::size_t i = 0; i < acceptors_.size(); ++i) {
        const tcp::endpoint bound = acceptors_[i]->local_endpoint();
        if (bound.address().is_loopback()) {
            JX3_LOG("modbus: Modbus TCP server listening on " << EndpointText(bound));
        } else {
            JX3_LOG_WARN("modbus: Modbus TCP server listening on "
                         << EndpointText(bound)
                         << ", not a loopback address: Modbus TCP has no authentication, every "
                            "host that reaches it reads every UPS; bind it to the BMS network "
                            "only");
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
            boost::system::error_code pe;
            const tcp::endpoint peer = socket.remote_endpoint(pe);
            const std::string address = pe ? std::string("unknown") : peer.address().to_string();
            const std::string key =
                pe ? std::string("unknown") : jx3common::ClientAddressKey(peer.address());
            const char* refused = nullptr;
            std::size_t limit = 0;
            const auto share = per_address_.find(key);
            const std::size_t held = share == per_address_.end() ? 0 : share->second;
            if (held >= config_.max_per_address) {
                refused = "connections from one address";
                limit = config_.max_per_address;
            } else if (connections_.size() >= config_.max_clients && !MakeRoom()) {
                refused = "clients";
                limit = config_.max_clients;
            }
            if (refused != nullptr) {
                ++counts_.refused;
                if (config_.counts != nullptr) ++config_.counts->refused;
                Note(std::string("limit ") + refused,
                     "modbus: " + std::to_string(limit) + " " + refused +
                         " connected, the limit; a connection from " + address + " closed at once");
                boost::system::error_code ignored;
                socket.close(ignored);
            } else {
                const uint64_t id = next_id_++;
                auto c = std::make_shared<Connection>(*this, std::move(socket), id, address, key);
                connections_[id] = c;
                ++per_address_[key];
                c->Start();
            }
            Accept(listener);
        });
}

// At the client limit, the client that has had no request answered for
// the longest goes, so that connections that send nothing cannot hold out
// the ones that poll.
bool Server::MakeRoom() {
    std::shared_ptr<Connection> oldest;
    for (const auto& [id, c] : connections_)
        if (!c->answered() && (!oldest || c->since() < oldest->since())) oldest = c;
    if (!oldest) return false;
    Note("room",
         "modbus: at the client limit; the longest connected client without a request "
         "answered (" +
             oldest->address() + ") closed to make room");
    oldest->Close();
    return true;
}

void Server::Remove(uint64_t id) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) return;
    const auto share = per_address_.find(it->second->key());
    if (share != per_address_.end() && --share->second == 0) per_address_.erase(share);
    connections_.erase(it);
}

UnitLookup Server::Lookup(uint8_t unit) const {
    const int i = unit_index_[unit];
    if (i < 0) return UnitLookup{};
    const Unit& u = units_[static_cast<std::size_t>(i)];
    return UnitLookup{true, u.has_image ? &u.image : nullptr};
}

void Server::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    units_.clear();
    unit_index_.fill(-1);
    // The configured ids first: a UPS's default never takes another's
    // configured one.
    std::vector<int> ids(upses.size(), -1);
    for (std::size_t i = 0; i < upses.size(); ++i) {
        const auto it = config_.units.find(upses[i].name);
        if (it != config_.units.end()) ids[i] = it->second;
    }
    std::array<bool, 256> taken{};
    for (int id : ids)
        if (id >= 0) taken[static_cast<std::size_t>(id)] = true;
    for (std::size_t i = 0; i < upses.size(); ++i) {
        const jx3engine::UpsInfo& u = upses[i];
        if (ids[i] < 0) {
            if (!DefaultUnitFits(u.data_id) || taken[u.data_id]) {
                JX3_LOG_WARN("modbus: " << u.name << " (data id " << u.data_id
                                        << ") is served by no unit: its data id is not a free "
                                           "unit id from 1 to 247; give it one with "
                                           "--modbus-unit "
                                        << u.name << "=ID");
                continue;
            }
            ids[i] = static_cast<int>(u.data_id);
            taken[u.data_id] = true;
        }
        unit_index_[static_cast<std::size_t>(ids[i])] = static_cast<int>(units_.size());
        units_.push_back(Unit{u, false, {}});
        JX3_LOG("modbus: unit " << ids[i] << " is " << u.name);
    }
}

void Server::OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) {
    for (Unit& u : units_) {
        if (u.info.data_id != ups.data_id) continue;
        UnitImage image = MakeImage(u.info, state);
        if (!u.has_image || image.thresholds != u.image.thresholds) {
            for (std::size_t i = 0; i < image.thresholds.size(); ++i)
                JX3_LOG("modbus: " << u.info.name << ": discrete input " << ThresholdBase() + i
                                   << " is threshold " << image.thresholds[i]);
            if (state.alarms.size() > kMaxThresholds)
                JX3_LOG_WARN("modbus: " << u.info.name << ": only the first " << kMaxThresholds
                                        << " of " << state.alarms.size()
                                        << " threshold signals are served");
        }
        u.image = std::move(image);
        u.has_image = true;
    }
}

void Server::Note(const std::string& kind, const std::string& line) {
    Noted& n = noted_[kind];
    const Clock::time_point now = Clock::now();
    if (n.logged == Clock::time_point{} || now - n.logged >= config_.log_period) {
        JX3_LOG_NOTICE(line);
        n.logged = now;
        n.since = 0;
    } else {
        ++n.since;
        n.line = line;
        ArmLog();
    }
}

void Server::ArmLog() {
    if (log_armed_ || stopped_) return;
    log_armed_ = true;
    log_timer_.expires_after(config_.log_period);
    log_timer_.async_wait([this](const boost::system::error_code& ec) {
        log_armed_ = false;
        if (ec) return;
        bool more = false;
        for (auto& [kind, n] : noted_) {
            if (n.since == 0) continue;
            JX3_LOG_NOTICE(n.line << " (and " << n.since << " more of the kind since the last "
                                  << "such line)");
            n.since = 0;
            n.logged = Clock::now();
            more = true;
        }
        if (more) ArmLog();
    });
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
    log_timer_.cancel();
    while (!connections_.empty()) {
        const std::shared_ptr<Connection> c = connections_.begin()->second;
        c->Close();
    }
}

}  // namespace jx3modbus
