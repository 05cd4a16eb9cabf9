// The subagent's session with the master agent (snmpd) over its AgentX
// stream socket, on the host's event loop: opens the session, registers the
// UPS MIB in each context, answers the master's requests from the views,
// sends notifications, and when the master is absent, refuses or goes away,
// connects again, with a pause that grows to kMaxRetry.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "exports/snmp/agentx_pdu.h"
#include "exports/snmp/mib_view.h"

namespace jx3snmp {

// std::nullopt is the default context.
using Context = std::optional<std::string>;

// The master's set requests, in its steps (RFC 2741, 7.2.4): TestSet checks
// every varbind and keeps the set, CommitSet does it, UndoSet takes it back
// after another part failed, CleanupSet ends it either way. One set at a
// time per session; the error index counts varbinds from 1.
struct SetHandler {
    virtual ~SetHandler() = default;
    virtual std::pair<uint16_t, uint16_t> TestSet(const Context& context,
                                                  const std::vector<VarBind>& binds) = 0;
    virtual std::pair<uint16_t, uint16_t> CommitSet() = 0;
    virtual std::pair<uint16_t, uint16_t> UndoSet() = 0;
    virtual void CleanupSet() = 0;
};

struct SessionConfig {
    std::string socket_path;
    Oid subtree;                    // registered in every context
    std::vector<Context> contexts;  // in registration order
    std::string description;        // the Open PDU's descr
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds max_retry{10000};
    // While registered, a Ping this often; a master that has not answered
    // the last one by the next is given up and connected again.
    std::chrono::milliseconds ping_every{15000};
    // A view for a context, brought up to date; nullptr for one not served.
    std::function<const MibView*(const Context&)> view;
    IsObjectInstance is_instance;
    // Takes the set requests; none: nothing is writable (notWritable).
    SetHandler* sets = nullptr;
    // Called once the registrations are answered (each time the session is
    // set up again).
    std::function<void()> on_ready;
};

class AgentxSession {
  public:
    AgentxSession(boost::asio::io_context& io, SessionConfig config);
    ~AgentxSession();
    AgentxSession(const AgentxSession&) = delete;
    AgentxSession& operator=(const AgentxSession&) = delete;

    void Start();
    // Closes the session (a Close PDU when open) and stops retrying.
    void Stop();
    bool ready() const { return state_ == State::Ready; }
    // Sends a notification (snmpTrapOID.0 first) in `context`; false, and
    // nothing sent, while the session is not registered.
    bool Notify(const Context& context, std::vector<VarBind> binds);
    // The master's sysUpTime at this moment, in hundredths of a second,
    // from the last value it sent; 0 before it sent one.
    uint32_t MasterUptime() const;

    // Bytes queued for the master at most; a master that reads nothing
    // while more comes is given up and connected again.
    static constexpr std::size_t kMaxQueued = 1024 * 1024;

  private:
    enum class State : uint8_t { Idle, Connecting, Opening, Registering, Ready, Stopped };
    using Clock = std::chrono::steady_clock;

    void Connect();
    void OnConnected(const boost::system::error_code& ec);
    void Read();
    void OnRead(const boost::system::error_code& ec, std::size_t n);
    void Handle(const Pdu& pdu);
    void HandleResponse(const Pdu& pdu);
    void Answer(const Pdu& request, std::vector<VarBind> binds, uint16_t error = kNoError,
                uint16_t index = 0);
    void Send(const Pdu& pdu);
    void Write();
    void Lost(const std::string& why);
    void Disconnect();
    void SchedulePing();
    uint32_t NextPacketId() { return ++packet_id_; }
    void HandleSet(const Pdu& pdu);
    void EndSet();

    SessionConfig config_;
    boost::asio::local::stream_protocol::socket socket_;
    boost::asio::steady_timer retry_;
    boost::asio::steady_timer ping_;
    uint32_t ping_id_ = 0;  // the Ping not answered yet; 0: none
    State state_ = State::Idle;
    std::chrono::milliseconds delay_;
    uint64_t generation_ = 0;  // a new one per connection: older handlers see it changed
    unsigned attempts_ = 0;    // failed since the last session
    std::string last_error_;
    Clock::time_point last_logged_{};
    uint32_t session_id_ = 0;
    uint32_t packet_id_ = 0;
    uint32_t open_id_ = 0;
    std::map<uint32_t, Context> registering_;  // packet id -> context
    std::vector<unsigned char> in_;
    std::vector<unsigned char> chunk_;
    std::deque<std::vector<unsigned char>> out_;
    std::size_t queued_ = 0;
    bool writing_ = false;
    uint32_t master_uptime_ = 0;
    Clock::time_point master_uptime_at_{};
    bool have_uptime_ = false;
    // The set between its TestSet and its CleanupSet, by transaction id.
    std::optional<uint32_t> set_transaction_;
};

}  // namespace jx3snmp
