// The host's own settings keys: under each member of `thresholdSetting`,
// which record field the signal watches, its threshold and the change that
// makes a report due. The plug-in reads its own keys of the same members
// (NMAlarmID, ID, SignalNumber, SignalName); these sit beside them.
#pragma once

#include <json/value.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver/jx3_50m_fields.h"

namespace jx3engine {

struct SignalConfig {
    std::string key;                             // the member's name: the signal key
    const jx3driver::FieldRow* field = nullptr;  // "Field": a reading's name or a numeric member
    std::optional<float> threshold;              // "Threshold": alarm when crossed
    int level = 1;                               // "Level": alarm level
    bool below = false;                          // "Direction": "above" (default) or "below"
    std::optional<double> report_change;         // "ReportChange": a report is due beyond this
};

class SettingsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The signals of a settings document, in the order JsonCpp walks the
// members (by name). A member that carries none of the host's keys is not
// the host's and is left out; one that carries any must be complete and
// valid, else SettingsError names the key at fault.
std::vector<SignalConfig> ParseSignals(const Json::Value& settings);

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(const std::string& text);
// A signal key for a log or error line: control bytes (NUL included) and,
// in a key that is not UTF-8, every byte from 0x80 as \xNN.
std::string KeyForLog(const std::string& key);

}  // namespace jx3engine
