// Seconds as the host's options and settings give them (a double), as a
// duration of the steady clock every timer of the host runs on.
#pragma once

#include <chrono>

namespace jx3common {

inline std::chrono::steady_clock::duration Seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(s));
}

}  // namespace jx3common
