// The paths each suite gives through its compile definitions. Apart from
// e2e_support.cpp so that the helpers are compiled once, in jx3e2esupport.
#include "tests/e2e/e2e_support.h"

// Suites that do not start the test plug-ins need not name them.
#ifndef JX3_E2E_NO_ENTRY
#define JX3_E2E_NO_ENTRY ""
#endif
#ifndef JX3_E2E_THROW_IN_GET_PROVIDERS
#define JX3_E2E_THROW_IN_GET_PROVIDERS ""
#endif
#ifndef JX3_E2E_THROW_IN_CREATE
#define JX3_E2E_THROW_IN_CREATE ""
#endif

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
