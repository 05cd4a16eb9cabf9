#include "exports/snmp/snmp_options.h"

#include <sys/un.h>

#include <CLI/CLI.hpp>
#include <stdexcept>

#include "common/log.h"
#include "engine/api.h"
#include "exports/snmp/snmp_export.h"

#ifndef JX3_VERSION
#define JX3_VERSION "unversioned"
#endif

namespace jx3snmp {

void AddSnmpOptions(CLI::App& app, SnmpOptions& o) {
    app.add_option_function<std::vector<std::string>>(
           "--snmp-agentx",
           [&o](const std::vector<std::string>& v) {
               o.enabled = true;
               o.socket = v.empty() ? std::string() : v.back();
           },
           std::string("serve the UPS MIB (RFC 1628) through the system's snmpd, as an AgentX "
                       "subagent on its socket (default ") +
               kDefaultAgentxSocket + ")")
        ->type_name("SOCKET")
        ->expected(0, 1)
        ->check(
            [](const std::string& text) {
                return text.find('\0') == std::string::npos ? std::string()
                                                            : std::string("a path without NUL");
            },
            "");
}

namespace {

std::string SocketPath(const SnmpOptions& o) {
    return o.socket.empty() ? kDefaultAgentxSocket : o.socket;
}

}  // namespace

void CheckSnmp(const SnmpOptions& o) {
    if (!o.enabled) return;
    const std::string path = SocketPath(o);
    if (path.size() >= sizeof(sockaddr_un::sun_path))
        throw std::runtime_error("--snmp-agentx " + path + ": too long for a socket path");
}

std::unique_ptr<jx3engine::HostObserver> StartSnmp(const SnmpOptions& o, jx3engine::HostApi& host) {
    if (!o.enabled) return nullptr;
    CheckSnmp(o);
    ExportConfig c;
    c.socket_path = SocketPath(o);
    c.agent_version = "jx3-host " JX3_VERSION;
    // Both may change while the host runs (a reload).
    c.interval = [&host] { return host.interval(); };
    c.low_levels = [&host] { return host.low_levels(); };
    JX3_LOG("snmp: serving the UPS MIB through the AgentX master at " << c.socket_path);
    return std::make_unique<SnmpExport>(host.io(), std::move(c));
}

}  // namespace jx3snmp
