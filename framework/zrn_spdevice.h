// The host's serial-port device class.
#pragma once

#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>

#include "framework/zrn_vdevice.h"

// Adds serial-port state and operations to the generic device. The operations are virtual, so a
// plug-in's device can override them while the rest keep the host's definitions.
class ZRN_API ZRNSPDevice : public ZRNVDevice {
  public:
    // The buffer lies inside the object, so changing this size moves the fields after it; host and
    // plug-ins must agree on it.
    static constexpr int kRecvBufSize = 4096;

    ZRNSPDevice();
    virtual ~ZRNSPDevice() {}

    void Reset() override;
    int Init(std::weak_ptr<ZRNController> controller, unsigned int index,
             const Json::Value& setting) override;

    virtual bool RefreshStatus();
    virtual bool process(unsigned char* buf, unsigned int len);
    virtual bool IsProcessing();
    virtual bool IsStalled();
    virtual int SendData(const unsigned char* data, unsigned int len);
    virtual int SendParityData(const unsigned char* data, unsigned int len, EnumParity parity);
    virtual bool OpenPort();
    virtual void ClosePort();

    int32_t cur_cmd_ = 0;
    unsigned char recv_buf_[kRecvBufSize] = {};
    int32_t recv_len_ = 0;
    boost::mutex port_mutex_;
    boost::shared_mutex state_mutex_;
    int32_t baud_rate_ = 9600;
};
