// The one provider this plug-in offers: it makes JX3-50M UPS drivers.
#pragma once

#include "framework/provider.h"

class ZRNSPDevice;

class JX3_50MProvider : public ZRNSPDeviceProvider {
  public:
    JX3_50MProvider() = default;
    ~JX3_50MProvider() override {}
    ZRNSPDevice* create() const override;
};
