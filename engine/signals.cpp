#include "engine/signals.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "model/jx3_50m_readings.h"

namespace jx3engine {

namespace {
// One of these is enough to make a member the host's. A new key belongs here too, else a member
// carrying it alone is skipped without an error.
const char* const kHostKeys[] = {"Field", "Threshold", "Level", "Direction", "ReportChange"};

double FiniteNumber(const Json::Value& v, const std::string& where) {
    // The type is tested first because asDouble throws JsonCpp's own error on a value it cannot
    // convert.
    if (!v.isNumeric() || !std::isfinite(v.asDouble()))
        throw SettingsError(where + " must be a finite number");
    return v.asDouble();
}

// A threshold is compared as the float the device's map holds: beyond a
// float's range it would turn into an infinity.
float FiniteFloat(const Json::Value& v, const std::string& where) {
    const double d = FiniteNumber(v, where);
    // Tested before the cast: 1e39 is finite as a double but above FLT_MAX, about 3.4e38.
    if (std::fabs(d) > static_cast<double>(FLT_MAX))
        throw SettingsError(where + " is beyond the range of a float");
    return static_cast<float>(d);
}
}  // namespace

// The lead byte gives the length and the top bits, and each following byte adds six more: E2 82 AC
// goes 0x2, 0x82, 0x20AC. Empty text passes.
bool IsUtf8(const std::string& text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        std::size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            // C0 and C1 match no branch below, since they could only begin overlong forms of
            // ASCII.
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false;
        }
        // Keeps the loop below from reading past the end when the text stops inside a character.
        if (static_cast<std::size_t>(end - p) < len) return false;
        for (std::size_t i = 1; i < len; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3Fu);
        }
        // Overlong forms, surrogates and code points past U+10FFFF.
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += len;
    }
    return true;
}

std::string KeyForLog(const std::string& key) {
    const bool utf8 = IsUtf8(key);
    std::string out;
    for (const char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        // One bad byte changes how the whole key is shown: C3 A9 alone stays as it is, but C3 A9
        // FF becomes \xc3\xa9\xff.
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        } else {
            out += ch;
        }
    }
    return out;
}

std::vector<SignalConfig> ParseSignals(const Json::Value& settings) {
    std::vector<SignalConfig> out;
    const Json::Value& all = settings["thresholdSetting"];
    if (all.isNull()) return out;
    if (!all.isObject()) throw SettingsError("thresholdSetting must be an object");
    for (const std::string& key : all.getMemberNames()) {
        const Json::Value& sig = all[key];
        if (!sig.isObject()) continue;  // the plug-in skips these too
        const std::string where = "thresholdSetting." + KeyForLog(key);
        bool ours = false;
        for (const char* k : kHostKeys) ours = ours || sig.isMember(k);
        if (!ours) continue;

        if (!IsUtf8(key))
            throw SettingsError("thresholdSetting: the signal key \"" + KeyForLog(key) +
                                "\" is not UTF-8 text");
        SignalConfig c;
        c.key = key;
        const Json::Value& field = sig["Field"];
        if (!field.isString()) throw SettingsError(where + ".Field must name a record field");
        // A reading's name ("input.voltage") or its record member's.
        c.field = jx3model::NumericFieldByName(field.asString());
        if (c.field == nullptr)
            throw SettingsError(where + ".Field: \"" + field.asString() +
                                "\" is not a numeric field of the record nor a reading's name");
        if (sig.isMember("Threshold"))
            c.threshold = FiniteFloat(sig["Threshold"], where + ".Threshold");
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

}  // namespace jx3engine
