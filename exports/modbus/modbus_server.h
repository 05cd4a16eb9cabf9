// The Modbus TCP server: listeners and clients on the host's own event
// loop (no thread per client), each UPS a unit, answered from the register
// images made when the host hands over a state.
#pragma once

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/modbus/modbus_frame.h"
#include "exports/modbus/modbus_map.h"

namespace jx3modbus {

using Clock = std::chrono::steady_clock;

struct ServerConfig {
    std::vector<boost::asio::ip::tcp::endpoint> listen;
    std::size_t max_clients = 64;
    // Connections from one address (an IPv6 /64) at once: one BMS that
    // opens without end cannot hold every place.
    std::size_t max_per_address = 16;
    double idle_timeout = 120.0;  // seconds without a request before a client is closed
    // For a whole request once its first byte came.
    std::chrono::milliseconds request_time{2000};
    // Unit ids by UPS name; a UPS not named has its data id when that is 1 to 247.
    std::map<std::string, uint8_t> units;
    // Where refused connections are counted (the host's, for the metrics).
    jx3engine::ClientCounts* counts = nullptr;
    std::chrono::seconds log_period{60};
};

// What the clients made the server do.
struct ServerCounts {
    std::map<Exception, uint64_t> exceptions;  // answers of each exception code
    uint64_t answers = 0;                      // with data
    uint64_t malformed = 0;                    // connections closed: no Modbus TCP
    uint64_t slow = 0;                         // closed: no whole request in time
    uint64_t idle = 0;                         // closed: idle
    uint64_t refused = 0;                      // closed at once at a limit
};

// The unit id of a UPS that has none configured: its data id when it fits.
inline bool DefaultUnitFits(uint32_t data_id) {
    return data_id >= 1 && data_id <= 247;
}

class Server : public jx3engine::HostObserver {
  public:
    // Binds every listener; throws std::system_error naming the address.
    Server(boost::asio::io_context& io, ServerConfig config);
    ~Server() override;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::vector<boost::asio::ip::tcp::endpoint> endpoints() const;
    const ServerCounts& counts() const { return counts_; }
    std::size_t clients() const { return connections_.size(); }

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) override;
    void OnStopping() override;

  private:
    class Connection;
    struct Unit {
        jx3engine::UpsInfo info;
        bool has_image = false;
        UnitImage image;
    };

    void Accept(std::size_t listener);
    bool MakeRoom();
    void Remove(uint64_t id);
    void Shutdown();
    UnitLookup Lookup(uint8_t unit) const;
    // What clients did, logged at once the first time in a period and
    // then as a count at its end.
    void Note(const std::string& kind, const std::string& line);
    void ArmLog();

    boost::asio::io_context& io_;
    ServerConfig config_;
    ServerCounts counts_;
    std::array<int, 256> unit_index_{};  // -1: no UPS; else into units_
    std::vector<Unit> units_;
    std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors_;
    std::vector<std::unique_ptr<boost::asio::steady_timer>> retry_timers_;
    std::map<uint64_t, std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::size_t> per_address_;
    uint64_t next_id_ = 1;
    struct Noted {
        Clock::time_point logged{};
        uint64_t since = 0;  // not logged since then
        std::string line;
    };
    std::map<std::string, Noted> noted_;
    boost::asio::steady_timer log_timer_;
    bool log_armed_ = false;
    bool stopped_ = false;
};

}  // namespace jx3modbus
