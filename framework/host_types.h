// Host types that the plug-in names or passes on but never looks into.
#pragma once

#include <cstdint>
#include <string>

// One batch threshold rule, filled by the host before a round ends.
struct rule_value {
    std::string signal_key;
    std::string rule_text;
    std::string unit;
    std::string comment;
    float value = 0.0f;
    int level = 0;
};

// The host's controller; the plug-in holds it only through a weak pointer.
class ZRNController;

// Parity of SendParityData.
enum EnumParity {
    PARITY_NONE = 0,
    PARITY_ODD = 1,
    PARITY_EVEN = 2,
    PARITY_MARK = 3,
    PARITY_SPACE = 4
};
