// The host: drives devices of a plug-in over serial ports, one event loop
// thread (Boost.Asio), and keeps what they publish in the database. It
// composes its parts and is what the exports see (HostApi):
// - PluginServices, the host's services to the plug-in (HostSink);
// - Devices, each device's state and its port's rounds;
// - StoreLink, the database, its writer, the retention and the state file;
// - Publisher, the observers, the records and lines of each pass and the
//   one state of each UPS.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/json_out.h"
#include "engine/api.h"
#include "engine/device.h"
#include "engine/event_log.h"
#include "engine/host_config.h"
#include "engine/plugin_services.h"
#include "engine/publisher.h"
#include "engine/self_test.h"
#include "engine/stopper.h"
#include "engine/store_link.h"
#include "engine/ups_states.h"
#include "model/jx3_50m_readings.h"

namespace jx3store {
class Store;
}  // namespace jx3store

namespace jx3engine {

class Plugin;
class StoreAccess;

class Host : public HostApi, DeviceEvents, StoreLink::Owner {
  public:
    Host(HostConfig config, const Plugin& plugin, jx3common::JsonOut& out);
    ~Host() override;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // Creates one device per port and hands it its data id and settings.
    // The plug-in's exceptions (a settings value it cannot read) pass on.
    void CreateDevices(std::size_t count);
    // Restores each device's cached record and polls the ports until the
    // rounds are done, a signal comes, or the database fails. `ports` are
    // the devices' port paths, in order. Returns the exit status.
    int Run(jx3store::Store& store, const std::vector<std::string>& ports);

    // What SIGHUP does, on the event loop thread; without it SIGHUP is only
    // logged.
    void SetReloadHandler(std::function<void()> reload) { reload_ = std::move(reload); }
    // Takes a new interval (from the next round on), round timeout,
    // settings document, low-battery levels and fsd-clear-after while
    // polling. The settings are first handed to a
    // scratch device: when the plug-in throws on them nothing changes and the
    // exception passes. Alarm states and report baselines stay with their
    // signals; a new signal's state is read from the database.
    void Reconfigure(double interval, double round_timeout, const Json::Value& settings,
                     const jx3model::LowLevels& low, double fsd_clear_after);
    // An administrator's clear of the forced shutdown of the UPS named `ups`
    // (every UPS: ""), logged with the UPS's name.
    void ClearForcedShutdown(const std::string& ups) {
        publisher_.ClearForcedShutdown(ups, devices_);
    }

    // What the exports see (api.h). Exports register before Run; they are
    // called on the event loop thread.
    void AddObserver(HostObserver* observer) override { publisher_.AddObserver(observer); }
    boost::asio::io_context& io() override { return io_; }
    std::vector<UpsInfo> Upses() const override { return devices_.Upses(); }
    double interval() const override { return config_.interval; }
    jx3model::LowLevels low_levels() const override { return config_.low; }
    ClientCounts& ClientCountsOf(const std::string& name) override { return client_counts_[name]; }
    const std::map<std::string, ClientCounts>& client_counts() const override {
        return client_counts_;
    }
    jx3store::StoreState StoreStatus() const override { return store_.state(); }
    BrokerAcks& Acks() override { return acks_; }
    bool ForceShutdown(uint32_t data_id) override { return publisher_.ForceShutdown(data_id); }
    const UpsState* State(uint32_t data_id) const override { return publisher_.State(data_id); }
    HistoryReader& History() override;
    OutboxAccess& Outbox() override;

    bool CommandsAllowed() const override { return config_.allow_commands; }
    CommandSubmitted SubmitCommand(const CommandRequest& request, CommandDone done) override;
    std::optional<CommandDelays> Delays(uint32_t data_id) const override;
    CommandError SetDelay(uint32_t data_id, const std::string& var, const std::string& value,
                          const std::string& who, const std::string& where) override;
    std::optional<SelfTestStatus> SelfTest(uint32_t data_id) const override;

    const HostConfig& config() const { return config_; }

  private:
    // DeviceEvents.
    RoundTiming Timing() const override;
    void Answered(Device& d) override { services_.TakePending(d); }
    void RoundStarted(const Device& d) override;
    void RoundEnded(const Device& d, RoundEnd how) override;
    void PortChanged(const Device& d, bool open) override {
        publisher_.PortChanged(d.info(), open);
    }
    void CommandOutcome(const Device& d, const CommandEvent& e, const CommandDone& done) override;
    // StoreLink::Owner.
    // Less than the time without a record that makes a UPS stale.
    double RecordWait() const override { return std::min(1.5 * config_.interval, 2.0); }
    void StoreStateChanged(const jx3store::StoreState& state) override;

    // A device of the plug-in's provider; its failures are PluginErrors.
    PluggedDevice NewPluginDevice() const;
    // Settings handed to a scratch device first: what the plug-in throws on
    // them passes, and nothing has changed.
    void TrySettings(const Json::Value& settings);
    // Run's steps: the devices' names and the states, the alarms still
    // raised, the devices' cached records, the polling.
    void NameDevices(const std::vector<std::string>& ports);
    bool LoadAlarmStates();
    bool RestoreAll();
    void Restore(Device& d);
    bool LogRaisedAlarms();
    void AnnounceReady();
    void WaitForSignal();
    void LogStatus();
    void PollLoop();
    // After each pass: the writes committed, the records published, the
    // lines printed.
    void FlushLines();
    StateConfig StateConfigOf() const;
    // A command of the host's own (the self-test schedule): the same
    // checks and queue as a client's, but not the clients' allow-commands.
    CommandSubmitted Submit(const CommandRequest& request, CommandDone done, bool own);
    void ArmSelfTestTimer(std::time_t next);

    // Sees each state before the exports: the self-tests follow the records.
    class SelfTestWatch : public HostObserver {
      public:
        explicit SelfTestWatch(SelfTestBook& book) : book_(book) {}
        void OnState(const UpsInfo& ups, const UpsState& state) override {
            book_.OnState(ups, state);
        }

      private:
        SelfTestBook& book_;
    };

    HostConfig config_;
    const Plugin& plugin_;
    jx3common::JsonOut& out_;
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    Stopper stopper_;
    Publisher publisher_;
    StoreLink store_;
    EventLog events_;
    Devices devices_;
    PluginServices services_;
    std::function<void()> reload_;
    std::map<std::string, ClientCounts> client_counts_;
    BrokerAcks acks_;
    uint64_t last_command_id_ = 0;
    SelfTestBook self_tests_;
    SelfTestWatch self_test_watch_{self_tests_};
    boost::asio::steady_timer self_test_timer_;
    // Last: its reader threads post to io_, so they end before it goes.
    std::unique_ptr<StoreAccess> store_access_;
};

}  // namespace jx3engine
