#include "framework/zrn_spdevice.h"

#include "host/host_sink.h"

ZRNSPDevice::ZRNSPDevice() {
    cur_cmd_ = kNoStep;
}

void ZRNSPDevice::Reset() {
    recv_len_ = 0;
    cur_cmd_ = kNoStep;
    SinkFor(*this).OnReset(*this);
}

int ZRNSPDevice::Init(std::weak_ptr<ZRNController> controller, unsigned int index,
                      const Json::Value& setting) {
    recv_len_ = 0;
    return ZRNVDevice::Init(std::move(controller), index, setting);
}

// A new round drops whatever a round that timed out left half-collected, so
// the stale bytes cannot be glued in front of the next answer.
bool ZRNSPDevice::RefreshStatus() {
    recv_len_ = 0;
    SinkFor(*this).OnRefreshStatus(*this);
    return true;
}

bool ZRNSPDevice::process(unsigned char*, unsigned int) {
    return false;
}
bool ZRNSPDevice::IsProcessing() {
    return false;
}
bool ZRNSPDevice::IsStalled() {
    return false;
}

int ZRNSPDevice::SendData(const unsigned char* data, unsigned int len) {
    return SinkFor(*this).SendData(*this, data, len);
}

int ZRNSPDevice::SendParityData(const unsigned char* data, unsigned int len, EnumParity) {
    return SendData(data, len);
}

bool ZRNSPDevice::OpenPort() {
    return true;
}
void ZRNSPDevice::ClosePort() {}
