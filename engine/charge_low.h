// battery.charge.low, the host's setting below which a UPS on battery is
// also low on battery ("OB LB"): the top-level key "batteryChargeLow" of the
// settings document, beside the plug-in's keys (which the plug-in reads and
// this one it ignores).
#pragma once

#include <json/value.h>

namespace jx3host {

inline constexpr const char* kChargeLowKey = "batteryChargeLow";

// The setting's value in percent, jx3::kDefaultChargeLow when the key is
// not there; SettingsError unless it is a whole number from 0 to 100.
int ChargeLowOf(const Json::Value& settings);

}  // namespace jx3host
