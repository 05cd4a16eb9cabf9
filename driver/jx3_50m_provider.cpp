/*
 * Hands the host a one-entry provider list whose provider builds the UPS drivers.
 */
#include "driver/jx3_50m_provider.h"

#include <memory>
#include <vector>

#include "driver/jx3_50m.h"

// The caller owns the new driver and must delete it while the plug-in is loaded.
ZRNSPDevice* JX3_50MProvider::create() const {
    return new JX3_50M();
}

#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

// The host finds the plug-in's providers under this plain name.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
    std::vector<std::shared_ptr<Provider>> providers;
    std::shared_ptr<JX3_50MProvider> provider = std::make_shared<JX3_50MProvider>();
    // Moving transfers the sole reference, leaving `provider` empty.
    providers.push_back(std::shared_ptr<Provider>(std::move(provider)));
    return providers;
}
