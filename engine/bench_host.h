// The bench host: drives devices of a plug-in over serial ports, one event
// loop thread (Boost.Asio), and keeps what they publish in the database.
//
// It is the HostSink of its devices: the host classes forward the plug-in's
// calls here (SendData to the port, SendSP to the cache, SaveDeviceHistory
// to the history, the checks to the signals of the settings).
#pragma once

#include <json/value.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_out.h"
#include "engine/api.h"
#include "engine/signals.h"
#include "engine/ups_states.h"
#include "host/host_sink.h"
#include "model/jx3_50m_readings.h"
#include "store/retention_config.h"

namespace jx3host {

using Clock = std::chrono::steady_clock;

class Plugin;
class Retention;
class StateFile;
class Store;
class StoreAccess;
class StoreWriter;
struct AlarmRow;
struct HeldHistory;
struct RetentionBatch;

struct HostConfig {
    uint32_t first_data_id = 1;
    // The data id of device k; when this is shorter, first_data_id + k.
    std::vector<uint32_t> data_ids;
    Json::Value settings{Json::objectValue};
    std::vector<SignalConfig> signals;
    double interval = 5.0;       // seconds between round starts
    double round_timeout = 5.0;  // seconds a round may take
    // How long the line must stay quiet after an answer's carriage return
    // (and one line feed) for it to be the end; unset: 10 byte times at the
    // device's baud rate.
    std::optional<double> answer_quiet;
    uint64_t rounds = 0;  // stop after this many records per device; 0: run until a signal
    // The UPS name of device k for the exports (naming.h); empty or
    // missing: "jx3-<data id>".
    std::vector<std::string> ups_names;
    // battery.charge.low and battery.runtime.low: on battery at or below
    // either is "OB LB".
    jx3::LowLevels low;
    // Seconds a UPS must have been back on line before a primary client's
    // FSD clears.
    double fsd_clear_after = jx3state::kDefaultFsdClearAfter;
    // Records (and alarm rows) held in memory while the database fails.
    std::size_t store_queue = 10000;
    RetentionConfig retention;
    std::string db;  // the database's path, for the exports' reads (store_access.h)
};

class BenchHost : public HostSink, public HostApi {
  public:
    BenchHost(HostConfig config, const Plugin& plugin, JsonOut& out);
    ~BenchHost() override;
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    // Creates one device per port and hands it its data id and settings.
    // The plug-in's exceptions (a settings value it cannot read) pass on.
    void CreateDevices(std::size_t count);
    // Restores each device's cached record and polls the ports until the
    // rounds are done, a signal comes, or the database fails. `ports` are
    // the devices' port paths, in order. Returns the exit status.
    int Run(Store& store, const std::vector<std::string>& ports);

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
                     const jx3::LowLevels& low, double fsd_clear_after);
    // An administrator's clear of the forced shutdown of the UPS named `ups`
    // (every UPS: ""), logged with the UPS's name.
    void ClearForcedShutdown(const std::string& ups);

    // What the exports see (api.h). Exports register before Run; they are
    // called on the event loop thread.
    void AddObserver(HostObserver* observer) override { observers_.push_back(observer); }
    boost::asio::io_context& io() override { return io_; }
    std::vector<UpsInfo> Upses() const override;
    double interval() const override { return config_.interval; }
    jx3::LowLevels low_levels() const override { return config_.low; }
    ClientCounts& ClientCountsOf(const std::string& name) override { return client_counts_[name]; }
    const std::map<std::string, ClientCounts>& client_counts() const override {
        return client_counts_;
    }
    StoreState StoreStatus() const override;
    bool ForceShutdown(uint32_t data_id) override;
    const UpsState* State(uint32_t data_id) const override;
    HistoryReader& History() override;
    OutboxAccess& Outbox() override;

    const HostConfig& config() const { return config_; }

    void OnRefreshStatus(ZRNSPDevice& dev) override;
    int SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) override;
    int SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
               bool flag) override;
    bool CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) override;
    int CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                       const float& value, int kind) override;
    int SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override;
    int InitSetting(ZRNVDevice& dev, const Json::Value& setting) override;

  private:
    struct Device;
    struct Unnotified;

    Device* Find(const ZRNVDevice& dev);
    // Run's steps: the store and what it keeps beside the history, the
    // devices' cached records, the alarms still raised, the polling.
    void OpenStore(Store& store);
    void CloseStore();
    void NameDevices(const std::vector<std::string>& ports);
    bool LoadAlarmStates();
    bool RestoreAll();
    bool LogRaisedAlarms();
    void OpenPorts();
    void AnnounceReady();
    void ClosePorts();
    void Restore(Device& d);
    void PortChanged(Device& d, bool open);
    // A power event of the states: logged, then handed to the exports.
    void TellPowerEvent(const UpsInfo& u, PowerEvent ev);
    jx3state::StateConfig StateConfigOf() const;

    // The HostSink services (host_services.cpp).
    jx3::Annex RoundAnnex(Device& d);
    // The moment of the record being published, for its cache row, history
    // row, alarm rows and state: its stamp's (TakeRecordTime), else one
    // read of the clock.
    std::time_t RecordTime(Device& d);
    void TakeRecordTime(Device& d, const unsigned char* data, unsigned int len);
    // The line of a record the plug-in published, for FlushLines; none
    // when it is no record this host decodes.
    std::optional<std::string> LineOf(Device& d);
    // A round's record shown and counted; the host stops once every device
    // has its rounds.
    void CountRecord(Device& d);
    void TakePending(Device& d, Unnotified* u = nullptr);
    void SecondLook(Device& d, Unnotified& u);

    // The threshold signals (thresholds.cpp).
    void TakeSignals(Device& d, const Json::Value& setting);
    void SetCheckedValues(Device& d, const unsigned char* data, unsigned int len,
                          const jx3::Snapshot& snap);
    AlarmRow AlarmRowOf(const Device& d, const std::string& key, bool in_alarm, float value,
                        float threshold, int level) const;
    std::vector<ThresholdAlarm> AlarmsOf(const Device& d) const;
    void ReloadSignals(Device& d);

    // The database (store_link.cpp).
    void WriteHeld(std::vector<HeldHistory>* written, bool* attempted);
    void DatabaseFailed(const std::exception& e);
    void StoreFailed(const std::string& error);
    void StoreRecovered();
    void ReportStoreState();
    void ScheduleStoreRetry();
    void WriteHeldAtStop();
    void ScheduleRetention(double after_s);
    void RetentionBatchNow();
    void LogRetention(const RetentionBatch& b);

    // Publishing and the lines (publish.cpp).
    void FlushLines();
    void AnnounceStoredLate(std::vector<HeldHistory>& written, std::map<uint64_t, int64_t>* seq_of);
    void PublishPass(const std::map<uint64_t, int64_t>& seq_of);
    void PrintLines();
    void Publish(const Unnotified& u);
    void PrintHeldLines();
    void StateOfRecord(const Device& d, const PublishedRecord& rec,
                       const std::vector<ThresholdAlarm>& alarms, std::time_t wall_now);
    void ScheduleStale();

    void Stop(int status);
    void WaitForSignal();
    void LogStatus();
    // Runs a call into the plug-in; whatever it throws stops the host (status 1).
    template <typename F>
    bool PluginCall(Device& d, const char* doing, F&& f);
    void PollLoop();
    template <typename F>
    void Notify(F&& f) {
        for (HostObserver* o : observers_) f(*o);
    }

    HostConfig config_;
    const Plugin& plugin_;
    JsonOut& out_;
    Store* store_ = nullptr;
    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::map<const ZRNVDevice*, Device*> by_device_;
    bool stopping_ = false;
    std::unique_ptr<StoreWriter> writer_;
    std::unique_ptr<Retention> retention_;
    std::unique_ptr<StateFile> state_file_;
    std::time_t failing_since_ = 0;
    StoreState store_state_;
    bool reported_failing_ = false;
    uint64_t reported_failures_ = 0;
    bool dropping_logged_ = false;
    uint64_t outage_failures_ = 0;
    uint64_t outage_dropped_from_ = 0;
    std::chrono::steady_clock::time_point store_retry_at_{};
    std::chrono::steady_clock::time_point store_logged_at_{};
    std::chrono::steady_clock::time_point retention_logged_at_{};
    boost::asio::steady_timer store_timer_;
    boost::asio::steady_timer retention_timer_;
    bool retry_scheduled_ = false;
    // Lines whose rows are written but not yet committed (FlushLines).
    std::vector<std::string> unprinted_;
    // Records of this pass not yet published (bench_device.h).
    std::vector<Unnotified> unnotified_;
    std::vector<HostObserver*> observers_;
    // The one state of each UPS that the exports show, and when the next
    // fresh one turns stale.
    std::unique_ptr<jx3state::UpsStates> states_;
    std::unique_ptr<boost::asio::steady_timer> stale_timer_;
    std::function<void()> reload_;
    std::map<std::string, ClientCounts> client_counts_;
    int status_ = 0;
    // Last: its reader threads post to io_, so they end before it goes.
    std::unique_ptr<StoreAccess> store_access_;
};

}  // namespace jx3host
