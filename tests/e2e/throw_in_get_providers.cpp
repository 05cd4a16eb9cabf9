// A plug-in whose get_providers throws something that is not a
// std::exception: a host must catch whatever crosses the plug-in boundary.
#include <memory>
#include <vector>

#include "framework/provider.h"

// The host's own signature: a C++ type through a plain C name.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    throw 42;
}
