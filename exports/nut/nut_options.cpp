#include "exports/nut/nut_options.h"

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "common/numbers.h"
#include "engine/api.h"
#include "exports/nut/server.h"
#include "exports/nut/settings.h"

namespace jx3nut {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void AddNutOptions(CLI::App& app, NutOptions& o) {
    app.add_option("--nut-listen", o.listen,
                   "serve the UPS network protocol (upsc, upsmon) on ADDR[:PORT], default port "
                   "3493; repeatable; an address that is not loopback is open to the network")
        ->type_name("ADDR:PORT");
    app.add_option("--nut-max-clients", o.max_clients, "clients of that server at once")
        ->type_name("N")
        ->check(jx3common::WholeNumber(1, 100000))
        ->capture_default_str();
    app.add_option("--nut-idle-timeout", o.idle_timeout,
                   "seconds a client may stay without a request before it is closed")
        ->type_name("SECONDS")
        ->check(jx3common::DecimalIn(1.0, 86400.0, "a number of seconds"))
        ->capture_default_str();
    app.add_option("--nut-tls-cert", o.tls_cert,
                   "offer STARTTLS to the UPS network clients with this certificate (PEM, the "
                   "chain after it); read again on SIGHUP")
        ->type_name("FILE");
    app.add_option("--nut-tls-key", o.tls_key,
                   "the private key of --nut-tls-cert (PEM, not encrypted); read again on SIGHUP")
        ->type_name("FILE");
}

std::unique_ptr<jx3engine::HostObserver> StartNut(jx3engine::HostApi& host, const NutOptions& o) {
    if (o.endpoints.empty()) return nullptr;
    ServerConfig c;
    c.listen = o.endpoints;
    c.max_clients = o.max_clients;
    c.idle_timeout = o.idle_timeout;
    c.force_shutdown = [&host](const jx3engine::UpsInfo& ups) {
        return host.ForceShutdown(ups.data_id);
    };
    c.users = o.users;
    c.commands.allowed = host.CommandsAllowed();
    c.commands.submit = [&host](const jx3engine::CommandRequest& r, jx3engine::CommandDone done) {
        return host.SubmitCommand(r, std::move(done));
    };
    c.commands.delays = [&host](uint32_t data_id) { return host.Delays(data_id); };
    c.commands.set_delay = [&host](uint32_t data_id, const std::string& var,
                                   const std::string& value, const std::string& who,
                                   const std::string& where) {
        return host.SetDelay(data_id, var, value, who, where);
    };
    c.counts = &host.ClientCountsOf("nut");
    c.tls = o.tls;
    return std::make_unique<Server>(host.io(), std::move(c));
}

void ReloadNutTls(jx3engine::HostObserver& started) {
    static_cast<Server&>(started).ReloadTls();
}

}  // namespace jx3nut
