// A plug-in whose provider's create() throws something that is not a
// std::exception: a host must catch whatever crosses the plug-in boundary.
#include <memory>
#include <vector>

#include "framework/provider.h"

namespace {
struct NotAnException {
    int code;
};

class ThrowingProvider : public ZRNSPDeviceProvider {
  public:
    ZRNSPDevice* create() const override { throw NotAnException{7}; }
};
}  // namespace

// The host's own signature: a C++ type through a plain C name.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    return {std::make_shared<ThrowingProvider>()};
}
