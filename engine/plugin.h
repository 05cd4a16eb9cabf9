// Loads a device plug-in the way the unit's host process does: dlopen, then
// its exported get_providers, then the serial-port provider among those.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/provider.h"

class ZRNSPDevice;

namespace jx3engine {

class PluginError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

class Plugin {
  public:
    // Throws PluginError when the library does not load, has no
    // get_providers, or offers no serial-port provider.
    explicit Plugin(const std::string& path);
    // Every device made by Create must be deleted before the plug-in goes.
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // A new device, owned by the caller.
    ZRNSPDevice* Create() const;

  private:
    void* handle_ = nullptr;
    std::vector<std::shared_ptr<Provider>> providers_;
    const ZRNSPDeviceProvider* sp_provider_ = nullptr;
};

}  // namespace jx3engine
