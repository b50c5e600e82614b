#pragma once

// Small numeric rules shared by the optimiser's stages. Everything is single precision, in the
// order written, so the stages give the same numbers on every machine and thread count.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

// First to the lower bound, then to the upper one. Unlike std::clamp this is defined when
// lo > hi (the upper bound wins) and lets NaN through.
inline float clamp_lo_hi(float v, float lo, float hi) {
    return std::min(std::max(v, lo), hi);
}

// s^2 (3 - 2s) with s = (x - e0) / (e1 - e0) clamped to 0..1.
inline float smoothstep(float e0, float e1, float x) {
    const float span = e1 - e0;
    const float s = clamp_lo_hi((x - e0) / span, 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

// The element at index floor(N / 2) of the values sorted ascending (the upper median for even
// N); `fallback` for no values. Reorders `values`.
inline float upper_median(std::vector<float>& values, float fallback) {
    if (values.empty()) return fallback;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    return *mid;
}

// max(1, ceil(q)) as a row count, at most `rows`; a zero-width band (q infinite or NaN) gives
// `rows` rather than an undefined conversion.
inline int rows_at_least_one(float q, uint32_t rows) {
    const float cap = static_cast<float>(std::max(rows, 1u));
    if (!(q < cap)) return static_cast<int>(cap);
    return std::max(1, static_cast<int>(std::ceil(q)));
}

// (c + k) mod n for a possibly negative offset k, |k| < n not required.
inline uint32_t wrap_column(int64_t c, uint32_t n) {
    const int64_t m = c % static_cast<int64_t>(n);
    return static_cast<uint32_t>(m < 0 ? m + n : m);
}
