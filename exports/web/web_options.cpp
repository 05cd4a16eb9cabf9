// The page's option and its start in jx3-host, apart from the export: its
// tests link the export without the bench host.
#include <unistd.h>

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
                   "loopback; beyond loopback it asks for a user of nutUsers, over HTTPS only)")
        ->type_name("ADDR:PORT")
        ->check(
            [](const std::string& text) {
                std::string error;
                return jx3common::ParseListen(text, jx3common::ListenForm{}, &error) ? std::string()
                                                                                     : error;
            },
            // The type name already says ADDR:PORT; a description here
            // would be printed after it a second time.
            "");
    app.add_option("--web-title", options.title,
                   "the name the web page shows as the unit's (default: this machine's host "
                   "name)")
        ->type_name("TEXT");
    app.add_option("--http-tls-cert", options.tls_cert,
                   "serve the web page over HTTPS only, with this certificate (PEM, the chain "
                   "after it); beyond loopback the page is served only so; read again on SIGHUP")
        ->type_name("FILE");
    app.add_option("--http-tls-key", options.tls_key,
                   "the private key of --http-tls-cert (PEM, not encrypted); read again on SIGHUP")
        ->type_name("FILE");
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
    const auto at = jx3common::ParseListen(options.listen, jx3common::ListenForm{}, &error);
    if (!at) throw std::runtime_error("--http-listen: " + error);
    return *at;
}

std::string HostName() {
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "jx3-host";
    return name;
}

// The page's identity when one is given; throws what is wrong with it.
std::shared_ptr<jx3tls::ServerTls> TlsOf(const WebOptions& options) {
    const std::string pair =
        jx3tls::PairProblem(options.tls_cert, options.tls_key, "--http-tls-cert", "--http-tls-key");
    if (!pair.empty()) throw std::runtime_error(pair);
    if (options.tls_cert.empty()) return nullptr;
    try {
        return std::make_shared<jx3tls::ServerTls>(options.tls_cert, options.tls_key);
    } catch (const jx3tls::TlsFileProblem& e) {
        throw std::runtime_error(jx3tls::ProblemOf(e, "--http-tls-cert", "--http-tls-key"));
    }
}

}  // namespace

std::string PageUrl(const WebOptions& options) {
    if (options.listen.empty()) return "";
    std::string error;
    const auto at = jx3common::ParseListen(options.listen, jx3common::ListenForm{}, &error);
    if (!at || at->port() == 0) return "";
    const std::string scheme = options.tls_cert.empty() ? "http://" : "https://";
    if (at->address().is_unspecified())
        return scheme + HostName() + ":" + std::to_string(at->port()) + "/";
    return scheme + jx3http::EndpointText(*at) + "/";
}

void CheckWeb(const WebOptions& options, const std::vector<jx3auth::User>& users) {
    // The files are read only for a page that is served: the package's
    // configuration names a certificate whether the page is on or not.
    if (options.listen.empty()) return;
    const bool secure = TlsOf(options) != nullptr;
    if (ListenAt(options).address().is_loopback()) return;
    if (users.empty())
        throw std::runtime_error("--http-listen " + options.listen +
                                 " is beyond loopback: the page then asks for a user, and the "
                                 "settings key nutUsers lists none");
    // Refused outright rather than answered 403 per request: by the time a
    // request is read, its password has crossed the network already.
    if (!secure)
        throw std::runtime_error("--http-listen " + options.listen +
                                 " is beyond loopback without TLS: the page's passwords would "
                                 "cross the network in the clear; give --http-tls-cert and "
                                 "--http-tls-key (or listen on loopback behind a TLS proxy)");
}

void WebExport::ReloadTls() {
    if (!config_.tls) return;
    try {
        config_.tls->Reload();
        JX3_LOG("web: TLS certificate read again: " << config_.tls->summary());
    } catch (const std::exception& e) {
        JX3_LOG_ERROR("web: " << e.what() << "; the certificate in use is kept");
    }
}

std::unique_ptr<jx3engine::HostObserver> StartWeb(const WebOptions& options,
                                                  jx3engine::HostApi& host,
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
    c.title = options.title.empty() ? HostName() : options.title;
    c.tls = TlsOf(options);
    c.interval = [&host] { return host.interval(); };
    c.low_levels = [&host] { return host.low_levels(); };
    c.commands.allowed = [&host] { return host.CommandsAllowed(); };
    c.commands.submit = [&host](const jx3engine::CommandRequest& r, jx3engine::CommandDone done) {
        return host.SubmitCommand(r, std::move(done));
    };
    c.commands.delays = [&host](uint32_t data_id) { return host.Delays(data_id); };
    std::unique_ptr<WebExport> web;
    try {
        web = std::make_unique<WebExport>(host.io(), std::move(c));
    } catch (const boost::system::system_error& e) {
        throw std::runtime_error("cannot listen for the web page on " + options.listen + ": " +
                                 e.code().message());
    }
    const std::string where = jx3http::EndpointText(web->endpoint());
    if (web->secure()) {
        JX3_LOG("web: serving https://" << where << "/ (certificate " << options.tls_cert << ": "
                                        << web->secure_summary() << ")");
    } else {
        JX3_LOG("web: serving http://" << where << "/");
    }
    return web;
}

}  // namespace jx3web
