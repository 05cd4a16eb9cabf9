// The UPS MIB export: an AgentX subagent of the system's snmpd on the host's
// event loop. It follows the host's events like every export and serves one
// SNMP context per UPS name, the first UPS also in the default context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/api.h"
#include "exports/snmp/agentx_session.h"
#include "exports/snmp/mib_view.h"
#include "exports/snmp/ups_control.h"
#include "exports/snmp/ups_mib.h"

namespace jx3snmp {

struct ExportConfig {
    std::string socket_path;
    std::string agent_version;  // upsIdentAgentSoftwareVersion
    // The host's interval and low-battery levels as they are now (a reload
    // changes both); the interval also says when communications count as
    // lost before a first record.
    std::function<double()> interval;
    std::function<jx3model::LowLevels()> low_levels;
    std::chrono::milliseconds first_retry{1000};
    std::chrono::milliseconds max_retry{10000};
    // What the set requests may do; with `control.commands` false every
    // set is refused (notWritable).
    ControlHost control;
    // How the UPS's last battery test went, by data id.
    std::function<TestStatus(uint32_t)> test_status;
};

class SnmpExport : public jx3engine::HostObserver, private SetHandler {
  public:
    using Clock = std::chrono::steady_clock;

    SnmpExport(boost::asio::io_context& io, ExportConfig config);
    ~SnmpExport() override;

    void OnReady(const std::vector<jx3engine::UpsInfo>& upses) override;
    void OnPublished(const jx3engine::UpsInfo& ups, const jx3engine::PublishedRecord& rec) override;
    void OnPortState(const jx3engine::UpsInfo& ups, bool open) override;
    void OnState(const jx3engine::UpsInfo& ups, const jx3engine::UpsState& state) override;
    void OnThreshold(const jx3engine::UpsInfo& ups,
                     const jx3engine::ThresholdEvent& event) override;
    void OnCommandEvent(const jx3engine::UpsInfo& ups, const jx3engine::CommandEvent& e) override;
    void OnSelfTest(const jx3engine::UpsInfo& ups, const jx3engine::SelfTestStatus& s) override;
    void OnStopping() override;

    // The view of a context as the master would be answered now; nullptr
    // for a context not served.
    const MibView* View(const Context& context);

  private:
    struct Ups {
        jx3engine::UpsInfo info;
        jx3engine::PublishedRecord rec;
        bool have = false;               // a record was published
        bool host_fresh = false;         // the host's state takes the record as current
        bool port_failed = false;        // closed after a failure, not open again
        std::optional<bool> on_battery;  // as the last fresh record said
        std::optional<Clock::time_point> battery_since;
        uint32_t line_bads = 0;
        std::vector<std::pair<Oid, std::string>> record_alarms;  // from the last fresh record
        std::map<std::string, Oid> thresholds;  // raised threshold alarms, by signal key
        bool fresh = false;
        bool comm_lost = false;
        AlarmTable alarms;
        std::unique_ptr<UpsControl> control;
        MibView view;
        bool dirty = true;
        Clock::time_point built_at{};
    };

    Ups& Find(const jx3engine::UpsInfo& u);
    Ups* FindContext(const Context& c);
    // Whether the record is served: the host's one state decides.
    bool Fresh(const Ups& u) const;
    // Brings freshness and the alarms table up to date; notifies changes.
    void Evaluate(Ups& u, Clock::time_point now);
    void Tick();
    void OnSession();
    Context ContextOf(const Ups& u) const;
    TestStatus TestOf(const Ups& u) const;

    std::pair<uint16_t, uint16_t> TestSet(const Context& context,
                                          const std::vector<VarBind>& binds) override;
    std::pair<uint16_t, uint16_t> CommitSet() override;
    std::pair<uint16_t, uint16_t> UndoSet() override;
    void CleanupSet() override;

    boost::asio::io_context& io_;
    ExportConfig config_;
    std::vector<std::unique_ptr<Ups>> upses_;
    std::unique_ptr<AgentxSession> session_;
    boost::asio::steady_timer tick_;
    Clock::time_point started_;
    // The master's sysUpTime at the last tick, and when that was.
    uint32_t master_uptime_ = 0;
    Clock::time_point master_uptime_at_{};
    bool stopping_ = false;
    Ups* setting_ = nullptr;  // the UPS of the set between TestSet and CleanupSet
};

}  // namespace jx3snmp
