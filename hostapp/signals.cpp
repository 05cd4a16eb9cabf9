/*
 * Turns the "thresholdSetting" object of the settings into a list of signals, one for each member
 * that carries at least one of the host's own keys. Such a member is checked key by key, and the
 * first bad value throws a SettingsError naming the setting's path, so the caller gets the whole
 * list or nothing. No settings there at all means an empty list.
 */
#include "hostapp/signals.h"

#include <cmath>

#include "hostapp/record_json.h"
#include "ups/jx3_50m_readings.h"

namespace jx3host {

namespace {
const char* const kHostKeys[] = {"Field", "Threshold", "Level", "Direction", "ReportChange"};

// The type test comes first because asDouble on an object or on text throws JsonCpp's own error,
// which would not name the setting.
double FiniteNumber(const Json::Value& v, const std::string& where) {
    if (!v.isNumeric() || !std::isfinite(v.asDouble()))
        throw SettingsError(where + " must be a finite number");
    return v.asDouble();
}
}  // namespace

std::vector<SignalConfig> ParseSignals(const Json::Value& settings) {
    std::vector<SignalConfig> out;
    // A missing member reads as null here, so leaving it out and writing null come to the same.
    const Json::Value& all = settings["thresholdSetting"];
    if (all.isNull()) return out;
    if (!all.isObject()) throw SettingsError("thresholdSetting must be an object");
    for (const std::string& key : all.getMemberNames()) {
        const Json::Value& sig = all[key];
        const std::string where = "thresholdSetting." + key;
        if (!sig.isObject()) continue;  // the plug-in skips these too
        bool ours = false;
        // One host key claims the member: {"Level": 2} alone is taken as ours and then refused,
        // because its missing Field reads as null and not as a string.
        for (const char* k : kHostKeys) ours = ours || sig.isMember(k);
        if (!ours) continue;

        SignalConfig c;
        c.key = key;
        const Json::Value& field = sig["Field"];
        if (!field.isString()) throw SettingsError(where + ".Field must name a record field");
        // A reading's name ("input.voltage") or its record member's.
        c.field = jx3::NumericFieldByName(field.asString());
        if (c.field == nullptr)
            throw SettingsError(where + ".Field: \"" + field.asString() +
                                "\" is not a numeric field of the record nor a reading's name");
        // From here on the keys are optional, and an absent one leaves the default of SignalConfig
        // standing.
        if (sig.isMember("Threshold"))
            c.threshold = FiniteNumber(sig["Threshold"], where + ".Threshold");
        if (sig.isMember("Level")) {
            const Json::Value& level = sig["Level"];
            if (!level.isInt()) throw SettingsError(where + ".Level must be an integer");
            c.level = level.asInt();
        }
        if (sig.isMember("Direction")) {
            const Json::Value& dir = sig["Direction"];
            const std::string d = dir.isString() ? dir.asString() : std::string();
            if (d != "above" && d != "below")
                throw SettingsError(where + ".Direction must be \"above\" or \"below\"");
            c.below = d == "below";
        }
        if (sig.isMember("ReportChange")) {
            c.report_change = FiniteNumber(sig["ReportChange"], where + ".ReportChange");
            if (*c.report_change < 0.0)
                throw SettingsError(where + ".ReportChange must not be negative");
        }
        out.push_back(std::move(c));
    }
    return out;
}

}  // namespace jx3host
