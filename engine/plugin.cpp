#include "engine/plugin.h"

#include <dlfcn.h>

#include <optional>

namespace jx3engine {

Plugin::Plugin(const std::string& path) {
    // A bare file name would make dlopen search the library path; the path
    // given is meant as a file, relative to the working directory.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW: a plug-in that needs a host symbol we lack fails here, not
    // in the middle of a round.
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* err = dlerror();
        throw PluginError("cannot load plug-in " + path + ": " + (err ? err : "unknown error"));
    }
    dlerror();
    void* entry = dlsym(handle_, "get_providers");
    if (entry == nullptr) {
        dlclose(handle_);
        throw PluginError("plug-in " + path + " has no get_providers");
    }
    GetProvidersFn get_providers = nullptr;
    static_assert(sizeof(get_providers) == sizeof(entry), "function and object pointers differ");
    __builtin_memcpy(&get_providers, &entry, sizeof(entry));
    // The exception object may belong to the library: it is gone, with the
    // handler, before the library is closed.
    std::optional<std::string> failure;
    try {
        providers_ = get_providers();
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "it threw something that is not a std::exception";
    }
    if (failure) {
        providers_.clear();
        dlclose(handle_);
        throw PluginError("get_providers of " + path + " failed: " + *failure);
    }
    for (const auto& p : providers_) {
        sp_provider_ = dynamic_cast<const ZRNSPDeviceProvider*>(p.get());
        if (sp_provider_ != nullptr) break;
    }
    if (sp_provider_ == nullptr) {
        providers_.clear();
        dlclose(handle_);
        throw PluginError("plug-in " + path + " offers no serial-port device provider");
    }
}

Plugin::~Plugin() {
    providers_.clear();  // their code lives in the library
    dlclose(handle_);
}

ZRNSPDevice* Plugin::Create() const {
    return sp_provider_->create();
}

}  // namespace jx3engine
