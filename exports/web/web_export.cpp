#include "exports/web/web_export.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "common/json_text.h"
#include "common/log.h"
#include "exports/web/web_assets.h"
#include "model/jx3_50m_readings.h"

namespace jx3web {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using jx3http::Request;
using jx3http::Response;
using jx3http::TextResponse;

namespace {

// What clients made the page's listener do goes to the log below alarms.
jx3http::HttpLimits Logged(jx3http::HttpLimits l) {
    // A handler the caller has set is kept; only an empty one is filled in, and on a copy of the
    // limits.
    if (!l.on_client_event)
        l.on_client_event = [](const std::string& line) { JX3_LOG_NOTICE("web: " << line); };
    return l;
}

constexpr std::time_t kMaxRange = 31 * 86400;  // one request's span of history
constexpr std::time_t kMaxColumns = 10000;     // columns of one history answer
constexpr std::size_t kDefaultColumns = 1000;  // when no step is asked for
constexpr std::size_t kDefaultEvents = 500;
constexpr std::size_t kMaxEvents = 5000;
constexpr std::size_t kAuthCacheSize = 32;
constexpr auto kAuthCacheLife = std::chrono::minutes(10);

Response Json(std::string body) {
    Response r;
    r.content_type = "application/json";
    r.body = std::move(body);
    // The body is the state of a moment and can depend on the user, so no cache may keep it.
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

Response Bad(const std::string& why) {
    return TextResponse(400, why + "\n");
}

// Also the answer for a UPS the user may not see, so that it looks the same as one that does not
// exist.
Response NotFound() {
    return TextResponse(404, "not found\n");
}

// Whole seconds since the epoch, plain digits.
std::optional<std::time_t> WholeSeconds(const std::string& text) {
    // At most 12 digits keep the value below 10^12, so the multiplication cannot overflow a 64-bit
    // time_t. Signs and spaces fail the digit test.
    if (text.empty() || text.size() > 12) return std::nullopt;
    std::time_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// since/until of a query, defaults applied; an error text when bad.
std::string TimeRange(const std::map<std::string, std::string>& q, std::time_t now,
                      std::time_t default_span, std::time_t* since, std::time_t* until) {
    *until = now;
    // until is settled first because the default for since counts back from it: until=10000 with a
    // span of 3600 gives since 6400.
    if (const auto it = q.find("until"); it != q.end()) {
        const auto v = WholeSeconds(it->second);
        if (!v) return "until is not whole seconds since the epoch";
        *until = *v;
    }
    *since = *until - default_span;
    if (const auto it = q.find("since"); it != q.end()) {
        const auto v = WholeSeconds(it->second);
        if (!v) return "since is not whole seconds since the epoch";
        *since = *v;
    }
    // Equal ends are allowed and mean a range of one second. Past this test the difference is not
    // negative, so the length test below can rely on it.
    if (*since > *until) return "since is after until";
    if (*until - *since > kMaxRange) return "the range is longer than 31 days";
    return "";
}

// '=' is no digit and gives -1; the caller deals with padding before it asks here.
int Base64Digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Goes through all bytes and gathers the differences, so the time taken does not tell where the
// first one is. Only a difference in length returns early.
bool SameBytes(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Response Unauthorized() {
    Response r = TextResponse(401, "a user of this host is needed\n");
    // This header makes a browser ask for a name and password, and tells it to send them as UTF-8.
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"jx3-host\", charset=\"UTF-8\"");
    return r;
}

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

}  // namespace

bool HostIsOurs(const std::string& header, const tcp::endpoint& local,
                const std::vector<std::string>& names) {
    // "name", "name:port", "1.2.3.4:port", "[v6]:port"; one trailing dot of
    // a fully qualified name is the same name.
    std::string name = header;
    std::string port;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close == std::string::npos) return false;
        port = name.substr(close + 1);
        name = name.substr(1, close - 1);
        if (!port.empty() && port.front() != ':') return false;
        if (!port.empty()) port.erase(0, 1);
    } else if (const std::size_t colon = name.find(':'); colon != std::string::npos) {
        port = name.substr(colon + 1);
        name = name.substr(0, colon);
    }
    if (!port.empty() && port != std::to_string(local.port())) return false;
    if (name.empty()) return false;
    if (name.back() == '.') name.pop_back();
    boost::system::error_code ec;
    const auto literal = boost::asio::ip::make_address(name, ec);
    if (!ec) {
        // The address this connection came in on: a page reached by its
        // address is no rebinding.
        auto plain = [](boost::asio::ip::address a) {
            if (a.is_v6() && a.to_v6().is_v4_mapped())
                return boost::asio::ip::address(
                    boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6()));
            return a;
        };
        return plain(literal) == plain(local.address()) ||
               (literal.is_loopback() && local.address().is_loopback());
    }
    if (SameName(name, "localhost") && local.address().is_loopback()) return true;
    for (const std::string& n : names)
        if (SameName(name, n)) return true;
    return false;
}

// Takes "Basic dTpw" apart into the user "u" and the password "p", as dTpw decodes to "u:p".
// Anything malformed gives nullopt, which Handle answers like a missing login.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const std::string& header) {
    constexpr const char* kScheme = "Basic ";
    // The scheme name is compared without regard to case, as HTTP asks.
    if (header.size() < 6 || strncasecmp(header.c_str(), kScheme, 6) != 0) return std::nullopt;
    std::string b64 = header.substr(6);
    while (!b64.empty() && b64.front() == ' ') b64.erase(0, 1);
    // With a multiple of 4 the loop below can read whole groups without checking for the end. 1024
    // characters decode to at most 768 bytes.
    if (b64.empty() || b64.size() % 4 != 0 || b64.size() > 1024) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 4) {
        int d[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = b64[i + static_cast<std::size_t>(k)];
            // Padding may stand only in the third or fourth place of the last group, and once it
            // has begun no digit may follow.
            if (c == '=' && i + 4 == b64.size() && k >= 2) {
                d[k] = 0;
                ++pad;
            } else if (pad > 0 || (d[k] = Base64Digit(c)) < 0) {
                return std::nullopt;
            }
        }
        // Four digits of 6 bits make 24 bits, or three bytes. One '=' leaves two of them and two
        // leave one.
        const unsigned v = (static_cast<unsigned>(d[0]) << 18) |
                           (static_cast<unsigned>(d[1]) << 12) |
                           (static_cast<unsigned>(d[2]) << 6) | static_cast<unsigned>(d[3]);
        out += static_cast<char>((v >> 16) & 0xFF);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    // The first colon splits the text, so a password may contain colons but a user name may not.
    const std::size_t colon = out.find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(out.substr(0, colon), out.substr(colon + 1));
}

// Authorization headers that passed the password check lately, so that a
// page polling every few seconds costs one crypt(3) per ten minutes, not
// one per request. Kept on the loop thread.
struct WebExport::AuthCache {
    // The whole header is the key, so another password is a miss and goes through the full check.
    // The user is an index into config_.users.
    struct Entry {
        std::string header;
        std::size_t user = 0;
        // On the steady clock, so setting the system time neither lengthens nor shortens an
        // entry's life.
        std::chrono::steady_clock::time_point until;
    };
    std::vector<Entry> entries;

    // Expired entries are dropped before the search, so a hit is within its lifetime. A hit does
    // not renew it, so even a page that polls without pause is checked again after ten minutes.
    std::optional<std::size_t> Find(const std::string& header) {
        const auto now = std::chrono::steady_clock::now();
        entries.erase(std::remove_if(entries.begin(), entries.end(),
                                     [&](const Entry& e) { return e.until <= now; }),
                      entries.end());
        for (const Entry& e : entries)
            if (SameBytes(e.header, header)) return e.user;
        return std::nullopt;
    }
    void Add(const std::string& header, std::size_t user) {
        // Entries are appended with equal lifetimes, so the first is the oldest and makes room.
        // Two requests checked at the same time can add the same header twice; Find then takes the
        // first.
        if (entries.size() >= kAuthCacheSize) entries.erase(entries.begin());
        entries.push_back({header, user, std::chrono::steady_clock::now() + kAuthCacheLife});
    }
};

struct WebExport::Reads {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t running = 0;

    // Held by a read from when it is asked for until its job is gone, run
    // or not.
    struct Ticket {
        std::shared_ptr<Reads> reads;
        ~Ticket() {
            if (!reads) return;
            std::lock_guard<std::mutex> lock(reads->mutex);
            if (--reads->running == 0) reads->idle.notify_all();
        }
    };
    static std::shared_ptr<Ticket> Take(const std::shared_ptr<Reads>& self) {
        auto ticket = std::make_shared<Ticket>();
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->running;
        ticket->reads = self;
        return ticket;
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        idle.wait(lock, [this] { return running == 0; });
    }
};

WebExport::WebExport(asio::io_context& io, WebConfig config)
    : io_(io),
      config_(std::move(config)),
      auth_(std::make_shared<AuthCache>()),
      reads_(std::make_shared<Reads>()),
      gate_(config_.login_limits),
      gate_timer_(io),
      sessions_(config_.session_idle, config_.session_life),
      log_(config_.client_log_period),
      log_timer_(io),
      server_(io, config_.at, Logged(config_.limits),
              [this](const Request& req, Respond respond) { Handle(req, std::move(respond)); }) {
    if (config_.require_user && config_.users.empty())
        throw std::runtime_error("no users to ask for");
    if (config_.tls) server_.UseTls([tls = config_.tls] { return tls->context(); });
    // Before any check runs: the stand-in for unknown users is the
    // costliest hash, and its cost the time every check takes at least.
    asio::post(checker_, [this] { stand_in_ = jx3auth::SlowestHash(config_.users); });
}

WebExport::~WebExport() {
    *alive_ = false;
    gate_timer_.cancel();
    log_timer_.cancel();
    log_.FlushAll(std::chrono::steady_clock::now());
    server_.Close();
    reads_->Wait();
    checker_.join();
}

UpsState& WebExport::Find(const jx3engine::UpsInfo& u) {
    for (UpsState& s : upses_)
        if (s.info.data_id == u.data_id) return s;
    UpsState s;
    s.info = u;
    upses_.push_back(std::move(s));
    return upses_.back();
}

void WebExport::OnReady(const std::vector<jx3engine::UpsInfo>& upses) {
    for (const jx3engine::UpsInfo& u : upses) Find(u).info = u;
}

void WebExport::OnPublished(const jx3engine::UpsInfo& u, const jx3engine::PublishedRecord& rec) {
    UpsState& s = Find(u);
    s.record = rec.record;
    s.annex = rec.annex;
    s.record_time = rec.unix_time;
    s.restored = rec.restored;
    // A record read from the UPS comes over an open port.
    if (!rec.restored) s.port_open = true;
}

void WebExport::OnPortState(const jx3engine::UpsInfo& u, bool open) {
    Find(u).port_open = open;
}

void WebExport::OnState(const jx3engine::UpsInfo& u, const jx3engine::UpsState& state) {
    UpsState& s = Find(u);
    s.fresh = state.fresh;
    s.status = state.status;
}

void WebExport::OnStopping() {
    gate_timer_.cancel();
    log_.FlushAll(std::chrono::steady_clock::now());
    server_.Close();
}

// A null user means that no login is asked for, and every UPS is shown.
bool WebExport::Allowed(const jx3auth::User* user, const UpsState& ups) const {
    return user == nullptr || user->Allows(ups.info.name);
}

void WebExport::Handle(const Request& req, Respond plain) {
    // Every answer: the page's own files only, never inside another's frame.
    Respond respond = [plain = std::move(plain)](Response r) {
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; frame-ancestors 'none'; form-action 'none'");
        r.headers.emplace_back("X-Content-Type-Options", "nosniff");
        r.headers.emplace_back("Referrer-Policy", "no-referrer");
        plain(std::move(r));
    };
    if (!req.has_host) return respond(Bad("a request needs a Host header"));
    if (!HostIsOurs(req.host, req.local, config_.hosts))
        return respond(TextResponse(421, "this page does not answer to that host name\n"));
    if (Posted(req, respond)) return;
    if (!req.read_only()) return respond(jx3http::MethodNotAllowed());
    if (!config_.require_user) return Route(req, nullptr, respond);
    if (const auto hit = auth_->Find(req.authorization))
        return Route(req, &config_.users[*hit], respond);
    auto creds = BasicCredentials(req.authorization);
    if (!creds) return respond(Unauthorized());
    Check check;
    check.req = req;
    check.respond = respond;
    check.address = jx3auth::GateKey(req.peer.address());
    check.user = creds->first;
    check.password = creds->second;
    explicit_bzero(creds->second.data(), creds->second.size());
    QueueCheck(std::move(check));
}

void WebExport::QueueCheck(Check check) {
    const uint64_t ticket = next_ticket_++;
    if (!gate_.Enqueue(ticket, check.address, check.user, std::chrono::steady_clock::now())) {
        LoginFailed(check.address, check.user,
                    "refused unchecked: too many logins wait from there");
        explicit_bzero(check.password.data(), check.password.size());
        if (check.form)
            return LoggedIn(check.req, nullptr, check.respond,
                            "too many logins wait from this address: try again later");
        return check.respond(Unauthorized());
    }
    waiting_.emplace(ticket, std::move(check));
    Pump();
}

void WebExport::Pump() {
    if (!*alive_ || check_running_) return;
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> wake;
    const std::optional<uint64_t> ticket = gate_.Next(Clock::now(), &wake);
    if (!ticket) {
        if (wake) {
            gate_timer_.expires_at(*wake);
            gate_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
                if (!ec && *alive) Pump();
            });
        }
        return;
    }
    const auto it = waiting_.find(*ticket);
    if (it == waiting_.end()) {  // cannot be: every ticket queued waits here
        gate_.Done(*ticket, true, Clock::now());
        return Pump();
    }
    Check check = std::move(it->second);
    waiting_.erase(it);
    check_running_ = true;
    // The users do not change while the export lives.
    asio::post(checker_, [this, &io = io_, alive = alive_, t = *ticket,
                          check = std::move(check)]() mutable {
        const auto start = Clock::now();
        const auto& users = config_.users;
        const auto it = std::find_if(users.begin(), users.end(),
                                     [&](const jx3auth::User& u) { return u.name == check.user; });
        // An unknown user is checked against the costliest hash all the same.
        const bool match = jx3auth::CheckPassword(
            it != users.end() ? it->password_hash : stand_in_.hash, check.password);
        explicit_bzero(check.password.data(), check.password.size());
        check.password.clear();
        const jx3auth::User* user = it != users.end() && match ? &*it : nullptr;
        const Clock::duration took = Clock::now() - start;
        const auto floor =
            std::chrono::duration_cast<Clock::duration>(jx3auth::AnswerFloor(stand_in_.cost));
        const Clock::duration pad = floor > took ? floor - took : Clock::duration::zero();
        asio::post(io, [this, alive, t, check = std::move(check), user, pad]() mutable {
            if (!*alive) return;
            CheckDone(t, std::move(check), user, pad);
        });
    });
}

void WebExport::CheckDone(uint64_t ticket, Check check, const jx3auth::User* user,
                          std::chrono::steady_clock::duration pad) {
    check_running_ = false;
    gate_.Done(ticket, user != nullptr, std::chrono::steady_clock::now());
    if (user == nullptr) LoginFailed(check.address, check.user, nullptr);
    auto answer = [this, alive = alive_, check = std::move(check), user] {
        if (!*alive) return;
        if (check.form) return LoggedIn(check.req, user, check.respond);
        if (user == nullptr) return check.respond(Unauthorized());
        auth_->Add(check.req.authorization, static_cast<std::size_t>(user - config_.users.data()));
        Route(check.req, user, check.respond);
    };
    if (pad <= std::chrono::steady_clock::duration::zero()) {
        answer();
    } else {
        auto timer = std::make_shared<asio::steady_timer>(io_, pad);
        timer->async_wait([timer, answer = std::move(answer)](const boost::system::error_code& ec) {
            if (!ec) answer();
        });
    }
    Pump();
}

void WebExport::LoginFailed(const std::string& address, const std::string& user, const char* how) {
    if (config_.counts != nullptr) ++config_.counts->login_failures;
    std::string line = "web: failed login as \"" + jx3auth::Printable(user) + "\" from " + address;
    if (how != nullptr) line += std::string(" (") + how + ")";
    log_.Note("login " + address, line, "web: failed logins from " + address,
              std::chrono::steady_clock::now());
    ArmLogTimer();
}

void WebExport::ArmLogTimer() {
    if (log_timer_armed_ || !*alive_) return;
    const auto next = log_.Flush(std::chrono::steady_clock::now());
    if (!next) return;
    log_timer_armed_ = true;
    log_timer_.expires_at(*next);
    log_timer_.async_wait([this, alive = alive_](const boost::system::error_code& ec) {
        if (!*alive) return;
        log_timer_armed_ = false;
        if (!ec) ArmLogTimer();
    });
}

void WebExport::Route(const Request& req, const jx3auth::User* user, const Respond& respond) {
    const std::string& p = req.path;
    if (p == "/" || p == "/index.html") {
        const Asset* a = FindAsset("/index.html");
        Response r;
        r.content_type = a->type;
        r.body = std::string(a->body);
        return respond(std::move(r));
    }
    if (const Asset* a = FindAsset(p); a != nullptr && p.rfind("/assets/", 0) == 0) {
        Response r;
        r.content_type = a->type;
        r.body = std::string(a->body);
        r.headers.emplace_back("Cache-Control", "no-cache");
        return respond(std::move(r));
    }
    if (p.rfind("/ups/", 0) == 0) {
        const auto name = DecodeSegment(p.substr(5));
        const auto it = std::find_if(upses_.begin(), upses_.end(), [&](const UpsState& u) {
            return name && u.info.name == *name;
        });
        if (it == upses_.end() || !Allowed(user, *it)) return respond(NotFound());
        const Asset* a = FindAsset("/index.html");
        Response r;
        r.content_type = a->type;
        r.body = std::string(a->body);
        return respond(std::move(r));
    }
    if (p == "/api/ups") {
        // Which unit this is goes first in the overview: the page's heading.
        const std::string title = "\"title\":" + jx3common::JsonText(config_.title) + ",";
        return Overview(user, [respond, title](Response r) {
            if (r.status == 200 && r.body.size() > 1 && r.body[0] == '{') r.body.insert(1, title);
            respond(std::move(r));
        });
    }
    if (p == "/api/events") return Events(req, user, respond);
    if (p == "/api/session") return SessionInfo(req, respond);
    if (p.rfind("/api/commands/", 0) == 0) return CommandStatus(p.substr(14), user, respond);
    constexpr const char* kUpsApi = "/api/ups/";
    // A UPS's history, and the commands the logged-in user may send it.
    for (const char* kind : {"/history", "/commands"}) {
        if (p.rfind(kUpsApi, 0) != 0 || p.size() <= std::strlen(kUpsApi) + std::strlen(kind) ||
            p.compare(p.size() - std::strlen(kind), std::string::npos, kind) != 0)
            continue;
        const std::string seg =
            p.substr(std::strlen(kUpsApi), p.size() - std::strlen(kUpsApi) - std::strlen(kind));
        const auto name = DecodeSegment(seg);
        for (const UpsState& u : upses_)
            if (name && u.info.name == *name && Allowed(user, u))
                return std::strcmp(kind, "/history") == 0 ? History(u, req, respond)
                                                          : CommandList(u, req, respond);
        return respond(NotFound());
    }
    respond(NotFound());
}

void WebExport::Read(std::function<Response(jx3engine::HistoryView&)> make,
                     const std::string& failed, const Respond& respond) {
    if (config_.history == nullptr) return respond(TextResponse(503, failed + ": no database\n"));
    config_.history->Read([&io = io_, ticket = Reads::Take(reads_), make = std::move(make), failed,
                           respond](jx3engine::HistoryView& view) {
        Response r;
        try {
            r = make(view);
        } catch (const std::exception& e) {
            r = TextResponse(503, failed + ": " + e.what() + "\n");
        }
        asio::post(io, [respond, r = std::move(r)]() mutable { respond(std::move(r)); });
    });
}

void WebExport::Overview(const jx3auth::User* user, const Respond& respond) {
    std::vector<UpsState> upses;
    for (const UpsState& u : upses_)
        if (Allowed(user, u)) upses.push_back(u);
    const double interval = config_.interval();
    const jx3model::LowLevels low = config_.low_levels();
    const std::time_t now = config_.now();
    // The raised alarms are in the database only.
    auto make = [upses = std::move(upses), interval, low, now](jx3engine::HistoryView* view) {
        std::vector<jx3model::AlarmRow> raised;
        try {
            if (view != nullptr) raised = view->RaisedAlarms();
        } catch (const std::exception&) {
            // A database not there yet, or locked for longer than the
            // timeout: the overview goes without the alarms this once.
        }
        return Json(OverviewJson(upses, raised, now, interval, low));
    };
    if (config_.history == nullptr) return respond(make(nullptr));
    Read([make = std::move(make)](jx3engine::HistoryView& view) { return make(&view); }, "",
         respond);
}

void WebExport::History(const UpsState& ups, const Request& req, const Respond& respond) {
    const auto q = ParseQuery(req.query);
    if (!q) return respond(Bad("the query is not name=value pairs, each name once"));
    std::time_t since = 0, until = 0;
    const std::string bad = TimeRange(*q, config_.now(), 3600, &since, &until);
    if (!bad.empty()) return respond(Bad(bad));
    const std::time_t span = until - since + 1;
    std::time_t step = (span + static_cast<std::time_t>(kDefaultColumns) - 1) /
                       static_cast<std::time_t>(kDefaultColumns);
    if (const auto it = q->find("step"); it != q->end()) {
        const auto v = WholeSeconds(it->second);
        if (!v || *v < 1) return respond(Bad("step is not a whole number of seconds from 1"));
        step = *v;
    }
    if (span / step > kMaxColumns)
        return respond(Bad("step is too small for the range: at most 10000 columns"));
    std::vector<std::size_t> readings;
    if (const auto it = q->find("readings"); it != q->end()) {
        std::size_t at = 0;
        const std::string& list = it->second;
        while (at <= list.size()) {
            std::size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            const std::string name = list.substr(at, comma - at);
            const jx3model::ReadingRow* r = jx3model::ReadingByName(name);
            if (r == nullptr) return respond(Bad("readings: no reading named \"" + name + "\""));
            readings.push_back(jx3model::ReadingIndex(*r));
            at = comma + 1;
        }
    } else {
        for (std::size_t k = 0; k < jx3model::kReadingCount; ++k) readings.push_back(k);
    }
    for (const auto& [name, value] : *q)
        if (name != "since" && name != "until" && name != "step" && name != "readings")
            return respond(
                Bad("unknown query name \"" + name + "\" (since, until, step, readings)"));
    jx3engine::HistoryRange range;
    range.data_id = ups.info.data_id;
    range.since = since;
    range.until = until;
    Read(
        [range, name = ups.info.name, since, until, step, readings = std::move(readings),
         low = config_.low_levels()](jx3engine::HistoryView& view) {
            Thinner thin(since, step, readings, low);
            view.Records(range, [&](const jx3engine::StoredRecord& row) {
                thin.Add(row.saved_at, row.record);
            });
            return Json(HistoryJson(name, since, until, step, thin.Take()));
        },
        "the history cannot be read now", respond);
}

void WebExport::Events(const Request& req, const jx3auth::User* user, const Respond& respond) {
    const auto q = ParseQuery(req.query);
    if (!q) return respond(Bad("the query is not name=value pairs, each name once"));
    std::time_t since = 0, until = 0;
    const std::string bad = TimeRange(*q, config_.now(), 86400, &since, &until);
    if (!bad.empty()) return respond(Bad(bad));
    std::size_t limit = kDefaultEvents;
    if (const auto it = q->find("limit"); it != q->end()) {
        const auto v = WholeSeconds(it->second);
        if (!v || *v < 1 || *v > static_cast<std::time_t>(kMaxEvents))
            return respond(Bad("limit is not a whole number from 1 to 5000"));
        limit = static_cast<std::size_t>(*v);
    }
    bool found = false;
    std::map<uint32_t, std::string> names;  // the UPSes whose events are asked for
    const auto ups = q->find("ups");
    for (const UpsState& u : upses_) {
        if (!Allowed(user, u)) continue;
        if (ups != q->end() && ups->second != u.info.name) continue;
        names[u.info.data_id] = u.info.name;
        found = true;
    }
    if (ups != q->end() && !found) return respond(NotFound());
    for (const auto& [name, value] : *q)
        if (name != "since" && name != "until" && name != "ups" && name != "limit")
            return respond(Bad("unknown query name \"" + name + "\" (ups, since, until, limit)"));
    // The host stores each event as it happens; the newest `limit` of each
    // UPS asked for (and one more, to tell a list cut short) are read by
    // UPS and time, under the names the UPSes have now.
    Read(
        [names = std::move(names), since, until, limit](jx3engine::HistoryView& view) {
            std::vector<Event> events;
            for (const auto& entry : names) {
                jx3engine::HistoryRange range;
                range.data_id = entry.first;
                range.since = since;
                range.until = until;
                const std::string& name = entry.second;
                view.Events(range, limit + 1, [&](const jx3engine::StoredEvent& e) {
                    events.push_back({e.at, name, e.kind, e.detail});
                });
            }
            return Json(EventsJson(std::move(events), limit));
        },
        "the events cannot be read now", respond);
}

}  // namespace jx3web
