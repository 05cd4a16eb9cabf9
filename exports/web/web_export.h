// The host's web page: `--http-listen ADDR:PORT` serves an overview of the
// UPSes, each UPS's history as plots, and the JSON API both read, on the
// host's loop. Beyond loopback every request needs one of the host's users
// (HTTP Basic). The one thing it changes is a UPS's commands, when the host
// allows them: each needs a user logged in with the page's form (even on
// loopback), this page's Origin and the session's token (web_session.h).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/client_log.h"
#include "auth/login_gate.h"
#include "auth/users.h"
#include "engine/api.h"
#include "exports/web/web_api.h"
#include "exports/web/web_session.h"
#include "http/http_server.h"
#include "tls/server_tls.h"

namespace CLI {
class App;
}
namespace jx3web {

struct WebOptions {
    std::string listen;  // ADDR:PORT; empty: no page
    std::string title;   // which unit the page is of; empty: the machine's host name
    // PEM files: given, the page is served over HTTPS only.
    std::string tls_cert;
    std::string tls_key;
    // Names the page answers to beside its addresses (and localhost on
    // loopback): a name it is reached by through DNS or a proxy.
    std::vector<std::string> hosts;
};

void AddWebOptions(CLI::App& app, WebOptions& options);

// Where the page is, for links to it from elsewhere: "http://ADDR:PORT/",
// the machine's host name for every interface's address; empty when there
// is no page or its port is the system's choice.
std::string PageUrl(const WebOptions& options);

// What the page may ask of the host's commands (HostApi's).
struct WebCommandHooks {
    std::function<bool()> allowed = [] { return false; };  // --allow-commands
    std::function<jx3engine::CommandSubmitted(const jx3engine::CommandRequest&,
                                              jx3engine::CommandDone)>
        submit;
    std::function<std::optional<jx3engine::CommandDelays>(uint32_t)> delays;
};

struct WebConfig {
    boost::asio::ip::tcp::endpoint at;
    // The host's history and alarms; none: every read of them fails.
    jx3engine::HistoryReader* history = nullptr;
    // The names, beside the addresses, a request's Host may give.
    std::vector<std::string> hosts;
    std::vector<jx3auth::User> users;  // asked for when `require_user`
    bool require_user = false;
    std::string title;  // the page's heading: which unit this is
    // The host's interval and battery.charge.low as they are now.
    std::function<double()> interval = [] { return 5.0; };
    std::function<jx3model::LowLevels()> low_levels = [] { return jx3model::LowLevels{}; };
    jx3http::HttpLimits limits;
    // Set: HTTPS only, with this identity (ReloadTls reads it again).
    std::shared_ptr<jx3tls::ServerTls> tls;
    // Where failed logins are counted (the host's, for the metrics); null:
    // not counted.
    jx3engine::ClientCounts* counts = nullptr;
    jx3auth::LoginLimits login_limits;
    std::chrono::seconds client_log_period{60};
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
    WebCommandHooks commands;
    // A form login's session: dropped unused for `session_idle`, and
    // `session_life` after the login in any case.
    std::chrono::seconds session_idle{30 * 60};
    std::chrono::seconds session_life{12 * 3600};
};

class WebExport : public jx3engine::HostObserver {
  public:
    // Binds and listens at once; throws boost::system::system_error when it
    // cannot, std::runtime_error when a user is required and none is given.
    WebExport(boost::asio::io_context& io, WebConfig config);
    ~WebExport() override;
    WebExport(const WebExport&) = delete;
    WebExport& operator=(const WebExport&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const { return server_.local_endpoint(); }
    bool secure() const { return config_.tls != nullptr; }
    std::string secure_summary() const { return config_.tls ? config_.tls->summary() : ""; }
    // A reload: the certificate and key read again (a renewal), for the
    // connections to come. What cannot be used is logged and the identity
    // in use kept.
    void ReloadTls();

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnPublished(const jx3engine::UpsInfo& ups, const jx3engine::PublishedRecord& rec) override;
    void OnPortState(const jx3engine::UpsInfo& ups, bool open) override;
    void OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) override;
    void OnStopping() override;

    // The commands sent from the page whose outcome may be asked for.
    static constexpr std::size_t kMaxTracked = 256;

    struct AuthCache;

  private:
    using Respond = jx3http::HttpServer::Respond;

    UpsState& Find(const jx3engine::UpsInfo& ups);
    void Handle(const jx3http::Request& req, Respond respond);
    void Route(const jx3http::Request& req, const jx3auth::User* user, const Respond& respond);
    void Overview(const jx3auth::User* user, const Respond& respond);
    void History(const UpsState& ups, const jx3http::Request& req, const Respond& respond);
    void Events(const jx3http::Request& req, const jx3auth::User* user, const Respond& respond);
    bool Allowed(const jx3auth::User* user, const UpsState& ups) const;
    // What changes something, and the login that it needs (web_commands.cpp).
    bool Posted(const jx3http::Request& req, const Respond& respond);
    void Login(const jx3http::Request& req, const Respond& respond);
    void LoggedIn(const jx3http::Request& req, const jx3auth::User* user, const Respond& respond,
                  const char* why = "wrong user or password");
    void SessionInfo(const jx3http::Request& req, const Respond& respond);
    void CommandList(const UpsState& ups, const jx3http::Request& req, const Respond& respond);
    void SendCommand(const UpsState& ups, const Sessions::Session& session,
                     const jx3http::Request& req, const Respond& respond);
    void CommandStatus(const std::string& id, const jx3auth::User* user, const Respond& respond);
    // The session a request's cookie names, or null.
    const Sessions::Session* SessionOf(const jx3http::Request& req);
    // A refusal, logged as the UPS network server logs its own.
    void Refuse(const jx3http::Request& req, const std::string& what, const std::string& who,
                unsigned status, const std::string& why, const Respond& respond);
    bool Secure() const { return config_.tls != nullptr; }
    // The password checks, as the UPS network server's: queued per client
    // address and user (LoginGate), run one at a time on checker_, each
    // answered no sooner than the costliest hash's check.
    struct Check {
        jx3http::Request req;
        Respond respond;
        std::string address;
        std::string user;
        std::string password;
        bool form = false;  // the page's login form, not HTTP Basic
    };
    void QueueCheck(Check check);
    void Pump();
    void CheckDone(uint64_t ticket, Check check, const jx3auth::User* user,
                   std::chrono::steady_clock::duration pad);
    void LoginFailed(const std::string& address, const std::string& user, const char* how);
    void ArmLogTimer();
    // Has the host run `make` off the loop on the database, and sends what
    // it makes (or `failed` with the reason, should the read fail) back on
    // the loop.
    void Read(std::function<jx3http::Response(jx3engine::HistoryView&)> make,
              const std::string& failed, const Respond& respond);

    boost::asio::io_context& io_;
    WebConfig config_;
    std::vector<UpsState> upses_;
    std::shared_ptr<AuthCache> auth_;
    // False once the export is gone: what the checker hands back is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The database is read by the host (config_.history) and passwords are
    // checked here, both off the loop; each connection has at most one
    // request waiting, so the queues are bounded by the server's clients.
    // The export waits for its reads when it goes: each posts to the loop.
    struct Reads;
    std::shared_ptr<Reads> reads_;
    jx3auth::LoginGate gate_;
    std::map<uint64_t, Check> waiting_;  // queued in gate_, not yet running
    uint64_t next_ticket_ = 1;
    bool check_running_ = false;
    boost::asio::steady_timer gate_timer_;
    Sessions sessions_;
    struct Tracked {
        std::string ups;
        std::string command;
        std::string value;
        std::string who;
        std::time_t asked = 0;
        std::vector<jx3engine::CommandEvent> outcomes;
    };
    std::map<uint64_t, Tracked> tracked_;  // by the host's id, the last kMaxTracked
    jx3auth::ClientLog log_;
    boost::asio::steady_timer log_timer_;
    bool log_timer_armed_ = false;
    // Set by the checker's first task, then only read there.
    jx3auth::StandIn stand_in_;
    boost::asio::thread_pool checker_{1};
    jx3http::HttpServer server_;
};

// What StartWeb would refuse short of listening: an address that is not
// one, or one beyond loopback while `users` (the settings' nutUsers) is
// empty or no certificate is given (a password would cross the network in
// the clear), a certificate without its key or one that cannot be used.
// Throws std::runtime_error naming the option.
void CheckWeb(const WebOptions& options, const std::vector<jx3auth::User>& users);

// Listens as the options say and returns the observer to register with the
// host, or nullptr when no address is given. Checks with CheckWeb first.
// Throws std::runtime_error when the address cannot be listened on. The
// result must be destroyed before the host.
std::unique_ptr<jx3engine::HostObserver> StartWeb(const WebOptions& options,
                                                  jx3engine::HostApi& host,
                                                  const std::vector<jx3auth::User>& users);

// Whether a request's Host header names this page: the address the
// connection came in on (any loopback address for a loopback one), with
// the port it came in on or none; "localhost" on loopback; or one of
// `names`, without regard to case. Anything else may be a name of an
// attacker's that resolves here (DNS rebinding): a page in the admin's
// browser could then read the API.
bool HostIsOurs(const std::string& header, const boost::asio::ip::tcp::endpoint& local,
                const std::vector<std::string>& names);

// "Basic <base64 of user:password>" split; nullopt when it is not that.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const std::string& header);

}  // namespace jx3web
