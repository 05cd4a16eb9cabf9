// The host's generic device class. Its constructor and non-inline operations
// live in the host process; the plug-in compiles only the inline parts below.
#pragma once

#include <json/value.h>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/host_types.h"
#include "framework/vdevice_interface.h"
#include "framework/zrn_api.h"

class HostSink;

class ZRN_API ZRNVDevice : public VDeviceInterface,
                           public std::enable_shared_from_this<ZRNVDevice> {
  public:
    // Analog-output setting of a signal (host's own).
    struct BAOSetting {
        std::string signal_key;
        float value = 0.0f;
        int level = 0;
    };
    // An alert the host keeps pending for this device (host's own).
    struct pi_alert_ {
        std::string signal_key;
        std::string text;
        float value = 0.0f;
        int level = 0;
    };

    ZRNVDevice();
    virtual ~ZRNVDevice() {}

    // The default from the root interface is replaced by the host's.
    int DeviceIoControl(int code, const void* in, int in_len, void* out, int out_len,
                        int& ret_len) override;

    virtual void Reset();
    virtual int InitV(ZRNVDevice* parent, unsigned int index, const Json::Value& setting);
    virtual int Init(std::weak_ptr<ZRNController> controller, unsigned int index,
                     const Json::Value& setting);
    virtual int InitSetting(const Json::Value& setting);
    virtual bool IsSupportDevice(const std::string& type) const;
    virtual std::shared_ptr<ZRNVDevice> GetChildVDevice(unsigned int /*index*/) {
        return std::shared_ptr<ZRNVDevice>();
    }
    virtual std::vector<std::shared_ptr<ZRNVDevice>> GetAllChildVDevices() {
        return std::vector<std::shared_ptr<ZRNVDevice>>();
    }
    virtual int SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag);
    virtual int SendDelayData(int delay);
    virtual int SendDoData(int channel, char value);
    virtual int ReadDi(int channel);
    virtual float ReadAi(int channel);
    virtual double Get_SP_Value(unsigned int index, const std::string& name);

    // Plain host services the record holder calls at every round end.
    bool CheckAOReport(const std::string& key, float value);
    int CheckThreshold(const std::string& key, const std::string& text, const float& value,
                       int kind);
    bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
    int SaveDeviceHistory(const unsigned char* data, unsigned int len);

    std::map<std::string, BAOSetting> bao_settings_;
    int16_t round_status_ = 0;
    boost::posix_time::ptime last_update_;
    bool data_ready_ = false;
    std::vector<rule_value> rule_values_;
    std::vector<boost::shared_ptr<pi_alert_>> pi_alerts_;
    boost::mutex alert_mutex_;
    std::map<std::string, bool> alarm_states_;
    std::weak_ptr<ZRNController> controller_;
    bool report_due_ = false;
    std::map<std::string, float> last_report_values_;
    std::vector<std::string> ao_signal_names_;
    std::map<std::string, float> ao_signal_values_;
    std::vector<std::string> di_signal_names_;
    std::vector<std::string> do_signal_names_;
    std::vector<std::string> ai_signal_names_;
    std::map<std::string, int> threshold_level_map_;
    std::map<std::string, float> threshold_value_map_;
    // Which host implementation serves this device (our host layer).
    HostSink* host_sink_ = nullptr;
};
