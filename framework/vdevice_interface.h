// Root interface of every device the host drives. Wholly inline: the host
// and every plug-in compile the same definitions.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "framework/zrn_api.h"

class ZRN_API VDeviceInterface {
  public:
    VDeviceInterface() = default;
    // Not virtual on purpose: devices are deleted through ZRNVDevice.
    ~VDeviceInterface() = default;
    VDeviceInterface(const VDeviceInterface&) = delete;
    VDeviceInterface& operator=(const VDeviceInterface&) = delete;

    virtual double Get_Value(unsigned int /*index*/, const std::string& /*name*/) const {
        throw std::out_of_range("数据未就绪");
    }
    // A cached record kept as text; a text too long for an int is passed as
    // INT_MAX rather than a wrapped length, so it can never look valid.
    virtual int LoadFromCache(const std::string& cached) {
        const int len = cached.size() > static_cast<std::size_t>(INT_MAX)
                            ? INT_MAX
                            : static_cast<int>(cached.size());
        return LoadFromCache(reinterpret_cast<const unsigned char*>(cached.data()), len);
    }
    virtual int LoadFromCache(const unsigned char* src, int len) = 0;
    virtual uint32_t DataId() const { return data_id_; }
    virtual const std::string& DeviceType() const { return device_type_; }
    virtual int DeviceIoControl(int, const void*, int, void*, int, int&) { return -2; }
    virtual void RoundDone() {}
    virtual bool UseControllerDb() { return use_controller_db_; }

    uint32_t data_id_ = 0;
    std::string device_type_;
    bool use_controller_db_ = false;
};
