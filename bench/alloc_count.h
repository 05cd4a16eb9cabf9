// Heap allocations made by this program, counted by its replacement of the
// global operator new (alloc_count.cpp).
#pragma once

#include <cstdint>

namespace bench {

struct AllocCount {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};

// Every allocation since the program started.
AllocCount AllocationsSoFar();

}  // namespace bench
