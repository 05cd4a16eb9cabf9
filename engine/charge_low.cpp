#include "engine/charge_low.h"

#include "engine/signals.h"

namespace jx3engine {

namespace {

int WholeKey(const Json::Value& settings, const char* key, int fallback, int most,
             const char* what) {
    if (!settings.isObject() || !settings.isMember(key)) return fallback;
    const Json::Value& v = settings[key];
    // isInt() also takes 20.0, a whole number written as a fraction.
    if (!v.isInt() || v.asInt() < 0 || v.asInt() > most)
        throw SettingsError(std::string(key) + " must be a whole number of " + what +
                            " from 0 to " + std::to_string(most));
    return v.asInt();
}

}  // namespace

int ChargeLowOf(const Json::Value& settings) {
    return WholeKey(settings, kChargeLowKey, jx3model::kDefaultChargeLow, 100, "percent");
}

jx3model::LowLevels LowLevelsOf(const Json::Value& settings) {
    jx3model::LowLevels low;
    low.charge = ChargeLowOf(settings);
    low.runtime =
        WholeKey(settings, kRuntimeLowKey, jx3model::kDefaultRuntimeLow, 86400, "seconds");
    return low;
}

}  // namespace jx3engine
