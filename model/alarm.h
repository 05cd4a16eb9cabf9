// A threshold alarm raised or cleared, as the host records it and every
// writer shows it.
#pragma once

#include <cstdint>
#include <string>

namespace jx3model {

struct AlarmRow {
    uint32_t data_id = 0;
    std::string signal;
    std::string field;
    bool raised = false;
    double value = 0.0;
    double threshold = 0.0;
    std::string direction;
    int level = 0;
    std::string at;
};

}  // namespace jx3model
