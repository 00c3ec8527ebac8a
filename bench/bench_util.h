// Timing helper of the plain-main benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

namespace ksbench {

inline constexpr int kRounds = 15;

// The shortest of `rounds` runs of f, in milliseconds.
template <class F>
double bestOf(F f, int rounds = kRounds) {
    double best = 1e99;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

}  // namespace ksbench
