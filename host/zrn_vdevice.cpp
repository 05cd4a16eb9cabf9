/*
 * Carries a device's service calls to the HostSink it is attached to, passing the device itself
 * along so that one sink can serve several. A device takes the current default sink when it is
 * constructed, and SinkFor looks at its pointer again on each call, so a sink assigned later takes
 * effect with the next one. The I/O calls that have no counterpart in the sink answer with a fixed
 * failure or zero value.
 */
#include "framework/zrn_vdevice.h"

#include "host/host_sink.h"

namespace {
// Used when a device is created before its host attached a sink: every
// service then succeeds and goes nowhere.
HostSink g_null_sink;
HostSink* g_default_sink = &g_null_sink;
}  // namespace

HostSink& SinkFor(ZRNVDevice& dev) {
    return dev.host_sink_ != nullptr ? *dev.host_sink_ : g_null_sink;
}

HostSink::~HostSink() = default;

void SetDefaultHostSink(HostSink* sink) {
    // The sink is not owned: it has to outlive the devices that still point to it. Null restores
    // the do-nothing sink, and devices built earlier keep theirs.
    g_default_sink = sink != nullptr ? sink : &g_null_sink;
}
HostSink* DefaultHostSink() {
    return g_default_sink;
}

ZRNVDevice::ZRNVDevice() : host_sink_(g_default_sink) {}

int ZRNVDevice::DeviceIoControl(int, const void*, int, void*, int, int& ret_len) {
    ret_len = 0;
    return -1;
}

void ZRNVDevice::Reset() {
    SinkFor(*this).OnReset(*this);
}

// Ignores the device and the index and, unlike Init, leaves controller_ as it was.
int ZRNVDevice::InitV(ZRNVDevice*, unsigned int, const Json::Value& setting) {
    return InitSetting(setting);
}

int ZRNVDevice::Init(std::weak_ptr<ZRNController> controller, unsigned int,
                     const Json::Value& setting) {
    controller_ = controller;
    return InitSetting(setting);
}

int ZRNVDevice::InitSetting(const Json::Value& setting) {
    return SinkFor(*this).InitSetting(*this, setting);
}

bool ZRNVDevice::IsSupportDevice(const std::string& type) const {
    return type == device_type_;
}

int ZRNVDevice::SendSP(int data_type, const unsigned char* data, unsigned int len, bool flag) {
    return SinkFor(*this).SendSP(*this, data_type, data, len, flag);
}

int ZRNVDevice::SendDelayData(int) {
    return -1;
}
int ZRNVDevice::SendDoData(int, char) {
    return -1;
}
int ZRNVDevice::ReadDi(int) {
    return -1;
}
float ZRNVDevice::ReadAi(int) {
    return 0.0f;
}
double ZRNVDevice::Get_SP_Value(unsigned int, const std::string&) {
    return 0.0;
}

bool ZRNVDevice::CheckAOReport(const std::string& key, float value) {
    return SinkFor(*this).CheckAOReport(*this, key, value);
}

int ZRNVDevice::CheckThreshold(const std::string& key, const std::string& text, const float& value,
                               int kind) {
    return SinkFor(*this).CheckThreshold(*this, key, text, value, kind);
}

bool ZRNVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
    return SinkFor(*this).DoBatchCheckThreshold(*this, rules);
}

int ZRNVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int len) {
    return SinkFor(*this).SaveDeviceHistory(*this, data, len);
}
