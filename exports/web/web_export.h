// The host's web page: `--http-listen ADDR:PORT` serves an overview of the
// UPSes, each UPS's history as plots, and the JSON API both read, on the
// host's loop. Read-only: nothing served changes the UPSes or the host.
// Beyond loopback every request needs one of the host's users (HTTP Basic).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "auth/users.h"
#include "engine/api.h"
#include "exports/web/web_api.h"
#include "http/http_server.h"

namespace CLI {
class App;
}
namespace jx3web {

struct WebOptions {
    std::string listen;  // ADDR:PORT; empty: no page
};

void AddWebOptions(CLI::App& app, WebOptions& options);

struct WebConfig {
    boost::asio::ip::tcp::endpoint at;
    // The host's history and alarms; none: every read of them fails.
    jx3host::HistoryReader* history = nullptr;
    std::vector<jx3auth::User> users;  // asked for when `require_user`
    bool require_user = false;
    // The host's interval and battery.charge.low as they are now.
    std::function<double()> interval = [] { return 5.0; };
    std::function<jx3::LowLevels()> low_levels = [] { return jx3::LowLevels{}; };
    jx3http::HttpLimits limits;
    std::function<std::time_t()> now = [] { return std::time(nullptr); };
};

class WebExport : public jx3host::HostObserver {
  public:
    // Binds and listens at once; throws boost::system::system_error when it
    // cannot, std::runtime_error when a user is required and none is given.
    WebExport(boost::asio::io_context& io, WebConfig config);
    ~WebExport() override;
    WebExport(const WebExport&) = delete;
    WebExport& operator=(const WebExport&) = delete;

    boost::asio::ip::tcp::endpoint endpoint() const { return server_.local_endpoint(); }

    void OnReady(const std::vector<jx3host::UpsInfo>& upses) override;
    void OnPublished(const jx3host::UpsInfo& ups, const jx3host::PublishedRecord& rec) override;
    void OnPortState(const jx3host::UpsInfo& ups, bool open) override;
    void OnState(const jx3host::UpsInfo& ups, const jx3host::UpsState& state) override;
    void OnPowerEvent(const jx3host::UpsInfo& ups, const jx3host::PowerEvent& ev) override;
    void OnCommandEvent(const jx3host::UpsInfo& ups, const jx3host::CommandEvent& ev) override;
    void OnStopping() override;

    // The port events, and the host's forced shutdown and communication
    // events, kept in memory since the start (they are in no table; the
    // power source and low battery are read from the history).
    static constexpr std::size_t kMaxPortEvents = 1000;

    struct AuthCache;

  private:
    using Respond = jx3http::HttpServer::Respond;

    UpsState& Find(const jx3host::UpsInfo& ups);
    void Handle(const jx3http::Request& req, Respond respond);
    void Route(const jx3http::Request& req, const jx3auth::User* user, const Respond& respond);
    void Overview(const jx3auth::User* user, const Respond& respond);
    void History(const UpsState& ups, const jx3http::Request& req, const Respond& respond);
    void Events(const jx3http::Request& req, const jx3auth::User* user, const Respond& respond);
    bool Allowed(const jx3auth::User* user, const UpsState& ups) const;
    // Has the host run `make` off the loop on the database, and sends what
    // it makes (or `failed` with the reason, should the read fail) back on
    // the loop.
    void Read(std::function<jx3http::Response(jx3host::HistoryView&)> make,
              const std::string& failed, const Respond& respond);

    boost::asio::io_context& io_;
    WebConfig config_;
    std::vector<UpsState> upses_;
    std::deque<Event> port_events_;  // and the host's events of the same kind
    void KeepEvent(Event e);
    std::shared_ptr<AuthCache> auth_;
    // False once the export is gone: what the checker hands back is dropped.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    // The database is read by the host (config_.history) and passwords are
    // checked here, both off the loop; each connection has at most one
    // request waiting, so the queues are bounded by the server's clients.
    // The export waits for its reads when it goes: each posts to the loop.
    struct Reads;
    std::shared_ptr<Reads> reads_;
    boost::asio::thread_pool checker_{1};
    jx3http::HttpServer server_;
};

// What StartWeb would refuse short of listening: an address that is not
// one, or one beyond loopback while `users` (the settings' nutUsers) is
// empty. Throws std::runtime_error naming the option.
void CheckWeb(const WebOptions& options, const std::vector<jx3auth::User>& users);

// Listens as the options say and returns the observer to register with the
// host, or nullptr when no address is given. Checks with CheckWeb first.
// Throws std::runtime_error when the address cannot be listened on. The
// result must be destroyed before the host.
std::unique_ptr<jx3host::HostObserver> StartWeb(const WebOptions& options, jx3host::HostApi& host,
                                                const std::vector<jx3auth::User>& users);

// "Basic <base64 of user:password>" split; nullopt when it is not that.
std::optional<std::pair<std::string, std::string>> BasicCredentials(const std::string& header);

}  // namespace jx3web
