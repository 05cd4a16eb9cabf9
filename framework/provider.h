// Provider bases shared by the host and every plug-in; wholly inline.
#pragma once

#include "framework/zrn_api.h"

class ZRNSPDevice;

class ZRN_API Provider {
  public:
    Provider() = default;
    virtual ~Provider() {}
};

// A provider whose devices are serial-port devices.
class ZRN_API ZRNSPDeviceProvider : public Provider {
  public:
    ZRNSPDeviceProvider() = default;
    ~ZRNSPDeviceProvider() override {}
    virtual ZRNSPDevice* create() const = 0;
};

#include <memory>
#include <vector>

// The type of a plug-in's exported `get_providers`, as a host looks it up.
using GetProvidersFn = std::vector<std::shared_ptr<Provider>> (*)();
