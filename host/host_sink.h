// The seam between our host classes and the program that hosts the plug-in.
//
// ZRNVDevice and ZRNSPDevice are implemented once (host/*.cpp) and forward
// every service a plug-in calls to the HostSink of the device. The test host
// records the calls; the host (jx3-host) talks to a serial port and a database.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/host_types.h"

// The step (cur_cmd_) of a serial device that waits for no answer: the one it
// is constructed with and the one Reset leaves. A driver drops an answer that
// completes in it, so bytes after a round ended, was refused or overflowed
// are not read as an answer until the driver starts its next round.
inline constexpr int32_t kNoStep = 0;

class ZRNVDevice;
class ZRNSPDevice;

class HostSink {
  public:
    virtual ~HostSink();

    virtual void OnRefreshStatus(ZRNSPDevice& /*dev*/) {}
    virtual void OnReset(ZRNVDevice& /*dev*/) {}
    virtual int SendData(ZRNSPDevice& /*dev*/, const unsigned char* /*data*/, unsigned int len) {
        return static_cast<int>(len);
    }
    virtual int SendSP(ZRNVDevice& /*dev*/, int /*data_type*/, const unsigned char* /*data*/,
                       unsigned int /*len*/, bool /*flag*/) {
        return 0;
    }
    virtual bool CheckAOReport(ZRNVDevice& /*dev*/, const std::string& /*key*/, float /*value*/) {
        return false;
    }
    virtual int CheckThreshold(ZRNVDevice& /*dev*/, const std::string& /*key*/,
                               const std::string& /*text*/, const float& /*value*/, int /*kind*/) {
        return 0;
    }
    virtual bool DoBatchCheckThreshold(ZRNVDevice& /*dev*/, const std::vector<rule_value>& /*r*/) {
        return false;
    }
    virtual int SaveDeviceHistory(ZRNVDevice& /*dev*/, const unsigned char* /*data*/,
                                  unsigned int /*len*/) {
        return 0;
    }
    virtual int InitSetting(ZRNVDevice& /*dev*/, const Json::Value& /*setting*/) { return 0; }
};

// The sink that devices constructed from now on are attached to. A host sets
// it before it asks a provider for devices; a device may be moved to another
// sink later by assigning its host_sink_.
void SetDefaultHostSink(HostSink* sink);
HostSink* DefaultHostSink();

// The sink a device forwards to (a do-nothing sink if it has none).
HostSink& SinkFor(ZRNVDevice& dev);
