// Wall-clock time of one call, for the benchmarks that time a step by hand.
#pragma once
#include <chrono>

template <class Fn>
double seconds_of(Fn&& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
