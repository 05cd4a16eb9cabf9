// A record the plug-in published in this pass of the loop and not handed to
// the exports yet: what its second look decided and the line it prints.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "engine/api.h"

namespace jx3engine {

class Device;

// With its held row's ticket (0: no row of its own) and the wall-clock
// moment it was published at.
struct Unnotified {
    Device* device = nullptr;
    PublishedRecord record;
    uint64_t ticket = 0;
    std::time_t wall_now = 0;
    // The threshold signals as this record's round left them.
    std::vector<ThresholdAlarm> alarms;
    // Decided when its round ended (Device::SecondLook): held for the next
    // round, and what becomes of the record held before it.
    bool hold = false;
    bool release_held = false;  // confirmed: published first
    bool drop_held = false;     // contradicted: never published
    std::string line;           // its line, printed once it is shown
    // A record of answers of a form not agreed yet: the answers, which must
    // have the form learned by the time a round confirms it.
    bool provisional = false;
    std::array<std::string, 3> answers;
};

}  // namespace jx3engine
