#include "exports/modbus/modbus_options.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "common/listen_address.h"
#include "common/numbers.h"
#include "exports/modbus/modbus_server.h"

namespace jx3modbus {

namespace {

// Modbus's own port is 502, below 1024: the port is always given, so that
// a site picks a free one or grants the capability knowingly.
std::optional<boost::asio::ip::tcp::endpoint> Listen(const std::string& text, std::string* why) {
    return jx3common::ParseListen(text, jx3common::ListenForm{}, why);
}

}  // namespace

void AddModbusOptions(CLI::App& app, ModbusOptions& o) {
    app.add_option("--modbus-listen", o.listen,
                   "serve every UPS as a Modbus TCP unit on ADDR:PORT (a bare PORT is "
                   "loopback; 502 needs CAP_NET_BIND_SERVICE); repeatable; Modbus has no "
                   "authentication: bind it to the BMS network only")
        ->type_name("ADDR:PORT")
        ->check(
            [](const std::string& text) {
                std::string why;
                return Listen(text, &why) ? std::string() : why;
            },
            "");
    app.add_option("--modbus-max-clients", o.max_clients, "Modbus clients at once")
        ->type_name("N")
        ->check(jx3common::WholeNumber(1, 100000))
        ->capture_default_str();
    app.add_option("--modbus-max-per-address", o.max_per_address,
                   "Modbus clients at once from one address (an IPv6 /64)")
        ->type_name("N")
        ->check(jx3common::WholeNumber(1, 100000))
        ->capture_default_str();
    app.add_option("--modbus-idle-timeout", o.idle_timeout,
                   "seconds a Modbus client may stay without a request before it is closed")
        ->type_name("SECONDS")
        ->check(jx3common::DecimalIn(1.0, 86400.0, "a number of seconds"))
        ->capture_default_str();
    app.add_option("--modbus-unit", o.units,
                   "the Modbus unit id (1 to 247) of a UPS by its name; default its data id "
                   "when that is 1 to 247; repeatable")
        ->type_name("UPS=ID");
}

void CheckModbus(ModbusOptions& o, const std::vector<std::string>& ups_names) {
    o.endpoints.clear();
    o.unit_of.clear();
    for (const std::string& text : o.listen) {
        std::string why;
        const auto at = Listen(text, &why);
        if (!at) throw std::runtime_error("--modbus-listen " + text + ": " + why);
        o.endpoints.push_back(*at);
    }
    std::map<int, std::string> owner;
    for (const std::string& text : o.units) {
        const std::size_t eq = text.rfind('=');
        const std::string name = eq == std::string::npos ? "" : text.substr(0, eq);
        const std::string id = eq == std::string::npos ? "" : text.substr(eq + 1);
        const bool digits =
            !id.empty() && id.size() <= 3 &&
            std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
        const int unit = digits ? std::stoi(id) : 0;
        if (name.empty() || unit < 1 || unit > 247)
            throw std::runtime_error("--modbus-unit " + text +
                                     ": UPS=ID, the UPS's name and a unit id from 1 to 247");
        if (std::find(ups_names.begin(), ups_names.end(), name) == ups_names.end())
            throw std::runtime_error("--modbus-unit " + text + ": no UPS is named \"" + name +
                                     "\"");
        if (o.unit_of.count(name) != 0)
            throw std::runtime_error("--modbus-unit " + text + ": " + name + " has a unit already");
        if (owner.count(unit) != 0)
            throw std::runtime_error("--modbus-unit " + text + ": unit " + id + " is " +
                                     owner[unit] + "'s already");
        owner[unit] = name;
        o.unit_of[name] = static_cast<uint8_t>(unit);
    }
}

std::unique_ptr<jx3engine::HostObserver> StartModbus(jx3engine::HostApi& host,
                                                     const ModbusOptions& o) {
    if (o.endpoints.empty()) return nullptr;
    ServerConfig c;
    c.listen = o.endpoints;
    c.max_clients = o.max_clients;
    c.max_per_address = o.max_per_address;
    c.idle_timeout = o.idle_timeout;
    c.units = o.unit_of;
    c.counts = &host.ClientCountsOf("modbus");
    try {
        return std::make_unique<Server>(host.io(), std::move(c));
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("modbus: ") + e.what());
    }
}

}  // namespace jx3modbus
