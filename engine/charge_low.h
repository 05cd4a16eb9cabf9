// The low-battery levels, the host's settings below which a UPS on battery
// is also low on battery ("OB LB"): battery.charge.low, the top-level key
// "batteryChargeLow" of the settings document, and battery.runtime.low,
// "batteryRuntimeLow", beside the plug-in's keys (which the plug-in reads
// and these it ignores).
#pragma once

#include <json/value.h>

#include "model/jx3_50m_readings.h"

namespace jx3engine {

inline constexpr const char* kChargeLowKey = "batteryChargeLow";
inline constexpr const char* kRuntimeLowKey = "batteryRuntimeLow";

// The setting's value in percent, jx3model::kDefaultChargeLow when the key is
// not there; SettingsError unless it is a whole number from 0 to 100.
int ChargeLowOf(const Json::Value& settings);

// Both levels: the charge as ChargeLowOf, the runtime in seconds
// (jx3model::kDefaultRuntimeLow when the key is not there; SettingsError unless
// a whole number from 0, no runtime level, to 86400).
jx3model::LowLevels LowLevelsOf(const Json::Value& settings);

}  // namespace jx3engine
