// The paths each suite gives through its compile definitions. Apart from
// e2e_support.cpp so that the helpers are compiled once, in jx3e2esupport.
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

}  // namespace e2e
