// The hooks of the Modbus TCP server into jx3-host: its options (and so
// its configuration file keys) and starting it on the host's event loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api.h"

namespace CLI {
class App;
}

namespace jx3modbus {

struct ModbusOptions {
    std::vector<std::string> listen;  // ADDR:PORT, as given; none: no server
    std::size_t max_clients = 64;
    std::size_t max_per_address = 16;
    double idle_timeout = 120.0;
    std::vector<std::string> units;  // UPS=ID, as given
    // Filled by CheckModbus.
    std::vector<boost::asio::ip::tcp::endpoint> endpoints;
    std::map<std::string, uint8_t> unit_of;
};

void AddModbusOptions(CLI::App& app, ModbusOptions& options);

// Checks the listen addresses and the unit ids of the UPSes named
// `ups_names`, into `options`. Throws std::runtime_error naming the option.
void CheckModbus(ModbusOptions& options, const std::vector<std::string>& ups_names);

// The server when there is a listen address (else null); the host must
// then be told of it with AddObserver. Throws std::runtime_error when an
// address cannot be bound.
std::unique_ptr<jx3engine::HostObserver> StartModbus(jx3engine::HostApi& host,
                                                     const ModbusOptions& options);

}  // namespace jx3modbus
