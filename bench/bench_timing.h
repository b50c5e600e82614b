#pragma once

// The benches' one timing rule: the best wall-clock time of `runs` calls, in milliseconds, or -1
// when a call reports failure (the figure would mean nothing).

#include <algorithm>
#include <chrono>
#include <functional>

inline double best_ms(int runs, const std::function<bool()>& body) {
    using Clock = std::chrono::steady_clock;
    double best = -1.0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        if (!body()) return -1.0;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}
