#include "engine/charge_low.h"

#include "engine/signals.h"
#include "model/jx3_50m_readings.h"

namespace jx3host {

int ChargeLowOf(const Json::Value& settings) {
    if (!settings.isObject() || !settings.isMember(kChargeLowKey)) return jx3::kDefaultChargeLow;
    const Json::Value& v = settings[kChargeLowKey];
    // isInt() also takes 20.0, a whole number written as a fraction.
    if (!v.isInt() || v.asInt() < 0 || v.asInt() > 100)
        throw SettingsError(std::string(kChargeLowKey) +
                            " must be a whole number of percent from 0 to 100");
    return v.asInt();
}

}  // namespace jx3host
