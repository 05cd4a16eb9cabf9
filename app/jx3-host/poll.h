// Polling and what it shares with a reload and with --check-config: the
// one check of the options and settings, so that whatever one of them
// accepts the others accept too.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/jx3-host/host_options.h"
#include "engine/host.h"
#include "exports/mqtt/mqtt_options.h"

namespace jx3app {

// What the check made of the options, short of opening anything.
struct Checked {
    Json::Value settings{Json::objectValue};
    std::unique_ptr<jx3mqtt::MqttConfig> mqtt;
    jx3engine::HostConfig config;
    std::size_t count = 1;
};

// Throws BadInput, or the error of the export or key that is wrong.
Checked Check(Options& o);

// The checked number of devices made on `host` and handed their settings,
// as the start makes them: "" or the problem's text (placed at the
// settings the plug-in refused).
std::string CreateDevices(const Options& o, const Checked& checked, jx3engine::Host& host);

// The command line and the configuration file, read again (SIGHUP).
using Reread = std::function<Options()>;

// Runs the host until it stops; the process's exit status.
int Poll(Options o, const Reread& reread);

// --check-config: the file read as the host would read it at start, the
// settings handed to the plug-in's devices, nothing polled or written.
int CheckConfig(Options o);

}  // namespace jx3app
