// The hooks of the UPS MIB export into jx3-host: its option and starting it
// on the host's event loop.
#pragma once

#include <memory>
#include <string>

#include "engine/api.h"

namespace CLI {
class App;
}
namespace jx3snmp {

// Where Debian's snmpd listens for subagents unless told otherwise.
inline constexpr const char* kDefaultAgentxSocket = "/var/agentx/master";

struct SnmpOptions {
    bool enabled = false;
    std::string socket;  // empty: kDefaultAgentxSocket
    // Take sets of the UPS MIB's test and control objects (with the host's
    // --allow-commands).
    bool commands = false;
};

void AddSnmpOptions(CLI::App& app, SnmpOptions& options);

// What StartSnmp would refuse: a socket path too long for a socket.
// Throws std::runtime_error naming the option.
void CheckSnmp(const SnmpOptions& options);

// The export when the option is given (else null); the host must be told
// of it with AddObserver. It connects once the host is ready, and keeps
// trying while the master is away. Must be destroyed before the host.
std::unique_ptr<jx3engine::HostObserver> StartSnmp(const SnmpOptions& options,
                                                   jx3engine::HostApi& host);

}  // namespace jx3snmp
