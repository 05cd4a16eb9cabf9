// The services the plug-in calls (HostSink): its commands go to the port's
// rounds, its published record to the cache, the history, the exports and
// the lines, its checks to the device's threshold signals.
#pragma once

#include <json/value.h>

#include <string>

#include "engine/device.h"
#include "engine/event_log.h"
#include "engine/host_config.h"
#include "engine/publisher.h"
#include "engine/stopper.h"
#include "engine/store_link.h"
#include "host/host_sink.h"

namespace jx3engine {

class PluginServices : public HostSink {
  public:
    // `config` is the host's, as a reload leaves it.
    PluginServices(const HostConfig& config, Devices& devices, StoreLink& store,
                   Publisher& publisher, Stopper& stopper, EventLog& events)
        : config_(config),
          devices_(devices),
          store_(store),
          publisher_(publisher),
          stopper_(stopper),
          events_(events) {}

    void OnRefreshStatus(ZRNSPDevice& dev) override;
    int SendData(ZRNSPDevice& dev, const unsigned char* data, unsigned int len) override;
    int SendSP(ZRNVDevice& dev, int data_type, const unsigned char* data, unsigned int len,
               bool flag) override;
    bool CheckAOReport(ZRNVDevice& dev, const std::string& key, float value) override;
    int CheckThreshold(ZRNVDevice& dev, const std::string& key, const std::string& text,
                       const float& value, int kind) override;
    int SaveDeviceHistory(ZRNVDevice& dev, const unsigned char* data, unsigned int len) override;
    int InitSetting(ZRNVDevice& dev, const Json::Value& setting) override;

    // The line of the record the plug-in published, and (for a round's
    // record) the count that may end the host's run. `u`: the record's own
    // entry, which prints the line once the record is shown; without one (a
    // record without a history row) that is now.
    void TakePending(Device& d, Unnotified* u = nullptr);

  private:
    // A round's record counted; the host stops once every device has its
    // rounds.
    void CountRecord(Device& d);

    const HostConfig& config_;
    Devices& devices_;
    StoreLink& store_;
    Publisher& publisher_;
    Stopper& stopper_;
    EventLog& events_;
};

}  // namespace jx3engine
