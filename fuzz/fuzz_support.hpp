#pragma once
// What every fuzz target shares: silent calculation logs, and a failure that libFuzzer reports as a crash.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

namespace tarvolt::fuzz {

// The request entry logs every refused request; at thousands of inputs a second that output would cost
// more than the calculation and bury libFuzzer's own report.
inline void silenceLogs() {
    std::cout.setstate(std::ios::badbit);
    std::cerr.setstate(std::ios::badbit);
}

// A broken property of the code under test: printed, then the process aborts so the input is kept.
[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "propriété violée : %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

inline void require(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

}  // namespace tarvolt::fuzz
