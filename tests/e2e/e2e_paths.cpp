// The built programs and plug-ins the suites start, from the compile
// definitions of the one library jx3e2epaths.
#include "tests/e2e/e2e_support.h"

namespace e2e {

const char* HostPath() {
    return JX3_E2E_HOST;
}
const char* SimPath() {
    return JX3_E2E_SIM;
}
const char* PluginPath() {
    return JX3_E2E_PLUGIN;
}
const char* NoEntryPluginPath() {
    return JX3_E2E_NO_ENTRY;
}
const char* ThrowInGetProvidersPluginPath() {
    return JX3_E2E_THROW_IN_GET_PROVIDERS;
}
const char* ThrowInCreatePluginPath() {
    return JX3_E2E_THROW_IN_CREATE;
}

}  // namespace e2e
