// How the host's database writes fare, for the exports and `status`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx3store {

// The database as the host's writes find it.
struct StoreState {
    bool failing = false;   // the last write failed; records wait in memory
    std::string error;      // what the last failed write said
    uint64_t failures = 0;  // writes (transactions) that failed, since the start
    std::size_t held = 0;   // records (and alarm rows) waiting to be written
    uint64_t dropped = 0;   // records dropped because the wait queue was full, since the start
    bool checking = false;  // the integrity check of the file is running: writes wait
    bool damaged = false;   // the check found the file damaged: nothing is written to it
    std::string check;      // what the check found wrong, or why it could not check
    uint64_t reopened = 0;  // times the file was found deleted or replaced and opened afresh
};

}  // namespace jx3store
