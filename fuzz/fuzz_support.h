// Helpers shared by the fuzz targets.
#pragma once

#include <cstdio>
#include <iostream>
#include <streambuf>

namespace fuzz {

// Swallows everything: the driver's diagnostic lines would otherwise make
// every run I/O bound.
class NullBuf : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline void SilenceStdout() {
    static NullBuf null;
    std::cout.rdbuf(&null);
}

// A broken invariant: say which one, then stop so libFuzzer keeps the input.
[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "invariant broken at %s:%d: %s\n", file, line, what);
    std::fflush(stderr);
    __builtin_trap();
}

}  // namespace fuzz

#define FUZZ_CHECK(cond)                                      \
    do {                                                      \
        if (!(cond)) ::fuzz::Fail(#cond, __FILE__, __LINE__); \
    } while (0)
#define FUZZ_FAIL(what) ::fuzz::Fail(what, __FILE__, __LINE__)
