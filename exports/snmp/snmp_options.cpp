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
    app.add_flag("--snmp-commands", o.commands,
                 "take SNMP sets of the UPS MIB's battery test (upsTestId) and shutdown objects "
                 "(upsShutdownAfterDelay, upsStartupAfterDelay, upsAutoRestart) as commands to "
                 "the UPS; snmpd's access control decides who may set them (needs "
                 "--allow-commands)");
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
    if (!o.enabled) {
        if (o.commands) JX3_LOG_WARN("snmp: --snmp-commands without --snmp-agentx does nothing");
        return nullptr;
    }
    CheckSnmp(o);
    ExportConfig c;
    c.socket_path = SocketPath(o);
    c.agent_version = "jx3-host " JX3_VERSION;
    // Both may change while the host runs (a reload).
    c.interval = [&host] { return host.interval(); };
    c.low_levels = [&host] { return host.low_levels(); };
    c.control.commands = o.commands && host.CommandsAllowed();
    c.control.submit = [&host](const jx3engine::CommandRequest& r, jx3engine::CommandDone done) {
        return host.SubmitCommand(r, std::move(done));
    };
    c.control.delays = [&host](uint32_t data_id) { return host.Delays(data_id); };
    c.control.set_delay = [&host](uint32_t data_id, const std::string& var,
                                  const std::string& value, const std::string& who,
                                  const std::string& where) {
        return host.SetDelay(data_id, var, value, who, where);
    };
    c.test_status = [&host](uint32_t data_id) {
        const std::optional<jx3engine::SelfTestStatus> s = host.SelfTest(data_id);
        return s ? TestStatusOf(*s) : TestStatus{};
    };
    if (o.commands && !host.CommandsAllowed())
        JX3_LOG_WARN("snmp: --snmp-commands without --allow-commands: every set is refused");
    JX3_LOG("snmp: serving the UPS MIB through the AgentX master at "
            << c.socket_path
            << (c.control.commands ? ", taking sets of its test and control objects" : ""));
    return std::make_unique<SnmpExport>(host.io(), std::move(c));
}

}  // namespace jx3snmp
