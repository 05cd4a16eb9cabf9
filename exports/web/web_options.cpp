// The page's option and its start in jx3-host, apart from the export: its
// tests link the export without the bench host.
#include <CLI/CLI.hpp>
#include <stdexcept>

#include "common/listen_address.h"
#include "common/log.h"
#include "engine/api.h"
#include "exports/web/web_export.h"

namespace jx3web {

void AddWebOptions(CLI::App& app, WebOptions& options) {
    app.add_option("--http-listen", options.listen,
                   "serve the web page of the UPSes at http://ADDR:PORT/ (a bare PORT is "
                   "loopback; beyond loopback it asks for a user of nutUsers)")
        ->type_name("ADDR:PORT")
        ->check(
            [](const std::string& text) {
                std::string error;
                return jx3host::ParseListen(text, jx3host::ListenForm{}, &error) ? std::string()
                                                                                 : error;
            },
            // The type name already says ADDR:PORT; a description here
            // would be printed after it a second time.
            "");
    app.add_option("--http-host", options.hosts,
                   "a host name the web page answers to beside its addresses (and localhost "
                   "on loopback), such as the name it is reached by; repeatable. A request "
                   "naming another host gets 421")
        ->type_name("NAME")
        ->check(
            [](const std::string& name) {
                if (name.empty() || name.size() > 253 ||
                    name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                           "0123456789.-") != std::string::npos)
                    return std::string("not a host name (letters, digits, . and -)");
                return std::string();
            },
            "");
}

namespace {

boost::asio::ip::tcp::endpoint ListenAt(const WebOptions& options) {
    std::string error;
    const auto at = jx3host::ParseListen(options.listen, jx3host::ListenForm{}, &error);
    if (!at) throw std::runtime_error("--http-listen: " + error);
    return *at;
}

}  // namespace

void CheckWeb(const WebOptions& options, const std::vector<jx3auth::User>& users) {
    if (options.listen.empty()) return;
    if (!ListenAt(options).address().is_loopback() && users.empty())
        throw std::runtime_error("--http-listen " + options.listen +
                                 " is beyond loopback: the page then asks for a user, and the "
                                 "settings key nutUsers lists none");
}

std::unique_ptr<jx3host::HostObserver> StartWeb(const WebOptions& options, jx3host::HostApi& host,
                                                const std::vector<jx3auth::User>& users) {
    if (options.listen.empty()) return nullptr;
    CheckWeb(options, users);
    WebConfig c;
    c.at = ListenAt(options);
    c.history = &host.History();
    c.users = users;
    c.hosts = options.hosts;
    c.counts = &host.ClientCountsOf("web");
    c.require_user = !c.at.address().is_loopback();
    c.interval = [&host] { return host.interval(); };
    c.low_levels = [&host] { return host.low_levels(); };
    std::unique_ptr<WebExport> web;
    try {
        web = std::make_unique<WebExport>(host.io(), std::move(c));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen for the web page on " + options.listen + ": " +
                                 e.code().message());
    }
    const std::string where = jx3http::EndpointText(web->endpoint());
    JX3_LOG("web: serving http://" << where << "/");
    if (web->endpoint().address().is_loopback()) return web;
    JX3_LOG_WARN("web page on " << where
                                << " is open to the network, asking for a user but without "
                                   "encryption: passwords cross it in the clear; keep it on a "
                                   "trusted network or behind a TLS proxy");
    return web;
}

}  // namespace jx3web
