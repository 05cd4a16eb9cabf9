// Replaces every form of the global operator new and delete, so that each
// heap allocation of the program, the plug-in's and the standard library's
// included, is counted with its size.
#include "bench/alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {
// Constant initialization sets both counters before any dynamic initializer runs, so a static
// object in another file may allocate before main and still be counted.
std::atomic<uint64_t> g_calls{0};
std::atomic<uint64_t> g_bytes{0};

// Relaxed order is enough for totals: each addition is atomic, so threads lose no count, but a
// reader may see a call before its bytes.
void Count(std::size_t size) {
    g_calls.fetch_add(1, std::memory_order_relaxed);
    g_bytes.fetch_add(size, std::memory_order_relaxed);
}

// What the standard operator new does: retry through the new handler, and
// throw when there is none.
void* Allocate(std::size_t size, std::size_t align, bool nothrow) {
    // Counted once, ahead of the loop and with the size as asked: a zero-size request adds one
    // call and 0 bytes, a retry adds nothing, and a request that fails still counts.
    Count(size);
    // malloc(0) may return null, which the loop would take for exhausted memory.
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        // The forms without an alignment pass 0 and so use malloc. With a max_align_t alignment of
        // 16, a request for 16 also goes to malloc and one for 64 to posix_memalign.
        if (align <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, align, size) != 0) {
            // A failed posix_memalign need not leave p null, and the test below relies on it.
            p = nullptr;
        }
        if (p != nullptr) return p;
        // Read again on each pass, since a handler may install another one or remove itself to end
        // the retries.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
        if (nothrow) {
            // The nothrow operators are noexcept, so a bad_alloc from the handler has to become a
            // null result here; an exception of another type would end the program.
            try {
                handler();
            } catch (const std::bad_alloc&) {
                return nullptr;
            }
        } else {
            handler();
        }
    }
}

std::size_t AlignOf(std::align_val_t a) {
    return static_cast<std::size_t>(a);
}
}  // namespace

namespace bench {
// The totals only grow, as frees are not subtracted; a caller measures a stretch of code by the
// difference of two results.
AllocCount AllocationsSoFar() {
    AllocCount c;
    c.calls = g_calls.load(std::memory_order_relaxed);
    c.bytes = g_bytes.load(std::memory_order_relaxed);
    return c;
}
}  // namespace bench

void* operator new(std::size_t n) {
    return Allocate(n, 0, false);
}
void* operator new[](std::size_t n) {
    return Allocate(n, 0, false);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n, 0, true);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return Allocate(n, 0, true);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return Allocate(n, AlignOf(a), false);
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return Allocate(n, AlignOf(a), false);
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, AlignOf(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return Allocate(n, AlignOf(a), true);
}

// malloc and posix_memalign memory are both released by free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
