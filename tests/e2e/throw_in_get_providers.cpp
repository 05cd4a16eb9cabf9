// A plug-in whose get_providers throws something that is not a
// std::exception: a host must catch whatever crosses the plug-in boundary.
#include <memory>
#include <vector>

#include "framework/provider.h"

extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    throw 42;
}
