#include "http/http_server.h"

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <optional>
#include <set>

#include "common/listen_address.h"
#include "tls/maybe_tls.h"

namespace jx3http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

class Session;

struct HttpServer::Core {
    Core(asio::io_context& io, HttpLimits l, Handler h)
        : acceptor(io), retry(io), limits(l), handler(std::move(h)) {}
    tcp::acceptor acceptor;
    tcp::endpoint peer;        // where the next accept puts its peer's address
    asio::steady_timer retry;  // after an accept error such as too many open files
    HttpLimits limits;
    Handler handler;
    HttpServer::TlsSource tls;  // null: plain HTTP
    std::set<Session*> sessions;
    uint64_t refused = 0;
    uint64_t made_room = 0;
    // Per kind of client event: when it was last told, and how many since.
    struct Told {
        std::chrono::steady_clock::time_point at{};
        uint64_t since = 0;
        bool ever = false;
    };
    Told told_refused, told_room;
    void Note(Told& t, const std::string& what) {
        const auto now = std::chrono::steady_clock::now();
        ++t.since;
        if (!limits.on_client_event || (t.ever && now - t.at < std::chrono::minutes(1))) return;
        limits.on_client_event(
            what + (t.since > 1 ? " (" + std::to_string(t.since) + " times since last said)"
                                : std::string()));
        t.at = now;
        t.since = 0;
        t.ever = true;
    }
    bool closed = false;
};

namespace {

using Parser = http::request_parser<http::string_body>;

beast::string_view Trim(beast::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Whether the request's end is where every reader would see it (RFC 9112
// 6.1 and 6.3): no transfer coding but chunked alone, never one beside a
// length nor in HTTP/1.0, and no body on GET or HEAD. A proxy in front
// might otherwise take the rest as a request of its own, or this one as
// longer; so such a request gets 400 and the connection is closed.
bool FramingIsSound(const Parser& p) {
    const auto& h = p.get();
    const std::size_t codings = h.count(http::field::transfer_encoding);
    const bool length = h.count(http::field::content_length) != 0;
    if (codings > 0) {
        if (codings > 1 || length || h.version() < 11) return false;
        if (!beast::iequals(Trim(h[http::field::transfer_encoding]), "chunked")) return false;
    }
    const bool bodiless = h.method() == http::verb::get || h.method() == http::verb::head;
    if (bodiless && (codings > 0 || p.content_length().value_or(0) > 0)) return false;
    return true;
}

void Accept(const std::shared_ptr<HttpServer::Core>& core);

}  // namespace

class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<HttpServer::Core> core, tcp::socket socket, std::string key,
            const tcp::endpoint& peer)
        : core_(std::move(core)),
          key_(std::move(key)),
          peer_(peer),
          stream_(beast::tcp_stream(std::move(socket))),
          // Room for a whole header and body at their limits, so that the
          // parser's limits, not the buffer's, decide.
          buffer_(core_->limits.header_limit + core_->limits.body_limit + 1024) {
        core_->sessions.insert(this);
    }
    ~Session() { core_->sessions.erase(this); }

    void Start() {
        if (!core_->tls) return Read();
        // The handshake is part of the first request: it has its time.
        stream_.Secure(core_->tls());
        stream_.next().expires_after(
            std::min(core_->limits.timeout, core_->limits.request_timeout));
        waiting_ = true;
        stream_.async_accept_tls([self = shared_from_this()](beast::error_code ec) {
            if (self->core_->closed) return;
            if (ec) return self->Close();
            self->Read();
        });
    }
    // Waiting for a request (none of it read yet, or not whole), since when.
    bool waiting() const { return waiting_; }
    std::chrono::steady_clock::time_point since() const { return since_; }
    const std::string& key() const { return key_; }
    // Writing an answer of which nothing was taken since `progress()`.
    bool writing() const { return writing_; }
    std::chrono::steady_clock::time_point progress() const { return progress_; }
    void Close() {
        waiting_ = false;
        // The last reference may be this one: it goes when Close is done.
        const std::shared_ptr<Session> keep = std::move(pending_);
        beast::error_code ignored;
        stream_.next().socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.next().close();
    }

  private:
    void Read() {
        parser_.emplace();
        parser_->header_limit(core_->limits.header_limit);
        parser_->body_limit(core_->limits.body_limit);
        stream_.next().expires_after(
            std::min(core_->limits.timeout, core_->limits.request_timeout));
        waiting_ = true;
        since_ = std::chrono::steady_clock::now();
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
    }

    // The head is in: its framing is judged before any body is read.
    void OnHeader(beast::error_code ec) {
        if (core_->closed) return;
        if (ec) return OnRead(ec);
        if (!FramingIsSound(*parser_)) return Fail(http::status::bad_request);
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
    }

    void OnRead(beast::error_code ec) {
        if (core_->closed) return;
        waiting_ = false;
        if (ec == http::error::header_limit)
            return Fail(http::status::request_header_fields_too_large);
        if (ec == http::error::body_limit) return Fail(http::status::payload_too_large);
        if (ec && ec.category() == beast::error_code(http::error::end_of_stream).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return Fail(http::status::bad_request);  // not HTTP
        if (ec) return Close();                      // gone, timed out, or cut off mid-request

        const auto& req = parser_->get();
        const beast::string_view target = req.target();
        const std::size_t q = target.find('?');
        Request r;
        r.method = std::string(req.method_string());
        r.path = std::string(target.substr(0, q));
        if (q != beast::string_view::npos) r.query = std::string(target.substr(q + 1));
        const auto auth = req.find(http::field::authorization);
        if (auth != req.end()) r.authorization = std::string(auth->value());
        const auto host = req.find(http::field::host);
        r.has_host = host != req.end();
        if (r.has_host) r.host = std::string(host->value());
        for (const auto& f : req) {
            std::string name(f.name_string());
            for (char& c : name)
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            r.fields.emplace_back(std::move(name), std::string(f.value()));
        }
        r.body = req.body();
        // The connection's ends, asked of the kernel once per connection.
        if (!local_known_) {
            beast::error_code ignored;
            local_ = stream_.next().socket().local_endpoint(ignored);
            local_known_ = true;
        }
        r.local = local_;
        r.peer = peer_;
        version_ = req.version() == 10 ? 10 : 11;
        keep_alive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        const uint64_t turn = ++turn_;
        // Nothing reads meanwhile: the session waits for its answer, and
        // this holds it while no operation of its own is pending.
        pending_ = shared_from_this();
        std::weak_ptr<Session> weak = pending_;
        core_->handler(r, [weak, turn](Response answer) {
            const std::shared_ptr<Session> self = weak.lock();
            // Gone, closed, or already answered.
            if (!self || self->core_->closed || self->answered_ == turn) return;
            self->answered_ = turn;
            self->Answer(std::move(answer));
        });
    }

    void Answer(Response answer) {
        const std::shared_ptr<Session> keep = std::move(pending_);
        res_ = {};
        res_.version(version_);
        res_.keep_alive(keep_alive_);
        res_.result(static_cast<http::status>(answer.status));
        res_.set(http::field::content_type, answer.content_type);
        for (const auto& [name, value] : answer.headers) res_.set(name, value);
        if (head_) {
            res_.content_length(answer.body.size());
        } else {
            res_.body() = std::move(answer.body);
            res_.prepare_payload();
        }
        Write(!res_.keep_alive());
    }

    void Plain(http::status status, const char* text) {
        res_.result(status);
        res_.set(http::field::content_type, "text/plain; charset=utf-8");
        res_.body() = text;
        res_.prepare_payload();
    }

    // A request that cannot be read on: answered, then the connection closed.
    void Fail(http::status status) {
        res_ = {};
        res_.version(11);
        res_.keep_alive(false);
        Plain(status, "bad request\n");
        Write(true);
    }

    // In pieces, so that what the client takes is seen: one that takes
    // nothing for a while may be cut off to make room.
    void Write(bool close) {
        stream_.next().expires_after(core_->limits.timeout);
        serializer_.emplace(res_);
        writing_ = true;
        progress_ = std::chrono::steady_clock::now();
        WriteSome(close);
    }
    void WriteSome(bool close) {
        http::async_write_some(
            stream_, *serializer_,
            [self = shared_from_this(), close](beast::error_code ec, std::size_t n) {
                if (self->core_->closed) return;
                if (ec) return self->Close();
                if (n > 0) self->progress_ = std::chrono::steady_clock::now();
                if (!self->serializer_->is_done()) return self->WriteSome(close);
                self->writing_ = false;
                self->serializer_.reset();
                if (close) return self->Linger();
                self->Read();
            });
    }

    // Closing with unread input makes the kernel reset the connection, and
    // the client may lose the answer; so the sending side is shut first and
    // what the client still sends is read and dropped, for a bounded time
    // and amount.
    void Linger() {
        beast::error_code ignored;
        stream_.next().socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.next().expires_after(
            std::min<std::chrono::milliseconds>(core_->limits.timeout, std::chrono::seconds(2)));
        Drain();
    }
    void Drain() {
        stream_.async_read_some(asio::buffer(scratch_),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->drained_ += n;
                                    if (self->core_->closed) return;
                                    if (ec || self->drained_ > kMaxDrain) return self->Close();
                                    self->Drain();
                                });
    }

    std::shared_ptr<HttpServer::Core> core_;
    std::string key_;  // the client's address, as the per-address limit counts it
    tcp::endpoint peer_;
    tcp::endpoint local_;
    bool local_known_ = false;
    jx3tls::MaybeTls<beast::tcp_stream> stream_;
    beast::flat_buffer buffer_;
    std::optional<Parser> parser_;
    bool waiting_ = false;
    std::chrono::steady_clock::time_point since_ = std::chrono::steady_clock::now();
    http::response<http::string_body> res_;
    std::optional<http::response_serializer<http::string_body>> serializer_;
    bool writing_ = false;
    std::chrono::steady_clock::time_point progress_{};
    // The request being answered: its number (so that an answer is taken
    // once), and what its response keeps of it.
    uint64_t turn_ = 0;
    uint64_t answered_ = 0;
    unsigned version_ = 11;
    bool keep_alive_ = false;
    bool head_ = false;
    // Itself while a handler has yet to answer, so that the session lives on
    // though no operation of its own is pending.
    std::shared_ptr<Session> pending_;
    static constexpr std::size_t kMaxDrain = 64 * 1024;
    char scratch_[2048];
    std::size_t drained_ = 0;
};

namespace {

// The address a client is counted by: IPv4 (also mapped into IPv6), or an
// IPv6 /64 (one site's network, whose hosts may pick any address in it).
std::string PeerKey(const tcp::endpoint& peer) {
    return jx3common::ClientAddressKey(peer.address());
}

// Room for a client from `key`, made by closing another when needed; false
// when none may go. An address at its share gives up one of its own
// clients; at the limit, any. The one to go: the client waiting longest
// for its request, else the one whose answer has been taken least lately,
// if nothing of it was taken for stalled_write; clients being answered
// otherwise keep theirs.
bool MakeRoom(HttpServer::Core& core, const std::string& key) {
    const std::size_t share = core.limits.per_address != 0
                                  ? core.limits.per_address
                                  : std::max<std::size_t>(1, core.limits.max_clients / 2);
    std::size_t same = 0;
    for (Session* s : core.sessions) same += s->key() == key ? 1 : 0;
    const bool own = same >= share;
    if (!own && core.sessions.size() < core.limits.max_clients) return true;
    const auto now = std::chrono::steady_clock::now();
    Session* waiting = nullptr;
    Session* stalled = nullptr;
    for (Session* s : core.sessions) {
        if (own && s->key() != key) continue;
        if (s->waiting() && (waiting == nullptr || s->since() < waiting->since())) waiting = s;
        if (s->writing() && now - s->progress() >= core.limits.stalled_write &&
            (stalled == nullptr || s->progress() < stalled->progress()))
            stalled = s;
    }
    Session* victim = waiting != nullptr ? waiting : stalled;
    if (victim == nullptr) return false;
    ++core.made_room;
    core.Note(core.told_room,
              waiting != nullptr
                  ? "HTTP: at the client limit; the client waiting longest for its request "
                    "closed to make room"
                  : "HTTP: at the client limit; a client that took nothing of its answer for " +
                        std::to_string(core.limits.stalled_write.count() / 1000) +
                        " s closed to make room");
    victim->Close();
    return true;
}

void Accept(const std::shared_ptr<HttpServer::Core>& core) {
    // The peer's address comes with the accept itself (no getpeername).
    core->acceptor.async_accept(core->peer, [core](beast::error_code ec, tcp::socket socket) {
        if (core->closed) return;
        if (ec) {
            // Out of descriptors and the like: try again shortly rather
            // than spin on an error that stays.
            core->retry.expires_after(std::chrono::milliseconds(100));
            core->retry.async_wait([core](beast::error_code e) {
                if (!e && !core->closed) Accept(core);
            });
            return;
        }
        const std::string key = PeerKey(core->peer);
        if (!MakeRoom(*core, key)) {
            ++core->refused;
            core->Note(core->told_refused, "HTTP: " + std::to_string(core->limits.max_clients) +
                                               " clients being answered, the limit (or " + key +
                                               "'s share of it); a connection closed at once");
            beast::error_code ignored;
            socket.close(ignored);
            Accept(core);
            return;
        }
        std::make_shared<Session>(core, std::move(socket), key, core->peer)->Start();
        Accept(core);
    });
}

}  // namespace

HttpServer::HttpServer(asio::io_context& io, const tcp::endpoint& at, HttpLimits limits,
                       Handler handler)
    : core_(std::make_shared<Core>(io, limits, std::move(handler))) {
    core_->acceptor.open(at.protocol());
    core_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    if (at.address().is_v6()) core_->acceptor.set_option(asio::ip::v6_only(true));
    core_->acceptor.bind(at);
    core_->acceptor.listen();
    Accept(core_);
}

HttpServer::~HttpServer() {
    Close();
}

tcp::endpoint HttpServer::local_endpoint() const {
    return core_->acceptor.local_endpoint();
}

void HttpServer::Close() {
    if (core_->closed) return;
    core_->closed = true;
    beast::error_code ignored;
    core_->acceptor.close(ignored);
    core_->retry.cancel();
    // Closing may end a session (its handlers hold the last reference), so
    // close a copy of the set.
    const std::set<Session*> open = core_->sessions;
    for (Session* s : open) s->Close();
}

void HttpServer::UseTls(TlsSource tls) {
    core_->tls = std::move(tls);
}

uint64_t HttpServer::refused() const {
    return core_->refused;
}

uint64_t HttpServer::made_room() const {
    return core_->made_room;
}

std::size_t HttpServer::clients() const {
    return core_->sessions.size();
}

Response TextResponse(unsigned status, std::string text) {
    Response r;
    r.status = status;
    r.body = std::move(text);
    return r;
}

Response MethodNotAllowed(const std::string& allow) {
    Response r = TextResponse(
        405, allow == "GET, HEAD" ? std::string("only GET and HEAD\n") : "only " + allow + "\n");
    r.headers.emplace_back("Allow", allow);
    return r;
}

const std::string* Request::Field(const std::string& lower_name, bool* repeated) const {
    const std::string* found = nullptr;
    if (repeated != nullptr) *repeated = false;
    for (const auto& [name, value] : fields) {
        if (name != lower_name) continue;
        if (found != nullptr) {
            if (repeated != nullptr) *repeated = true;
            return nullptr;
        }
        found = &value;
    }
    return found;
}

std::string EndpointText(const tcp::endpoint& at) {
    return (at.address().is_v6() ? "[" + at.address().to_string() + "]"
                                 : at.address().to_string()) +
           ":" + std::to_string(at.port());
}

}  // namespace jx3http
