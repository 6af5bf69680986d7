#pragma once

// What a fuzz target checks beyond the sanitizers: a broken invariant says which one and stops
// the run as a crash, so that libFuzzer keeps the input.

#include <cstdio>

namespace fuzz_support {

inline void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        __builtin_trap();
    }
}

}  // namespace fuzz_support
