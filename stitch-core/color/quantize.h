#pragma once

// The one conversion from a float in 0..1 to 8- or 16-bit samples. Every encoder goes through
// here: NaN and values outside 0..1 must become valid samples, because converting NaN or an
// out-of-range float to an integer is undefined behaviour (and std::max(v, 0.f) lets NaN through).

#include <cstddef>
#include <cstdint>

// NaN becomes 0, then the value is clamped to 0..1.
inline float clamp_unit(float v) {
    if (!(v > 0.0f)) return 0.0f; // also NaN
    return v < 1.0f ? v : 1.0f;
}

// max(v, 0) that maps NaN to 0.
inline float max_zero(float v) { return v > 0.0f ? v : 0.0f; }

// Rounds a non-negative float below 2^23 half away from zero. x - trunc(x) is exact in this
// range, so this matches std::round without a library call.
inline uint32_t round_half_up_nonneg(float x) {
    const auto i = static_cast<uint32_t>(x);
    return i + (x - static_cast<float>(i) >= 0.5f ? 1u : 0u);
}

// clamp_unit(v) * 255, rounded half away from zero.
inline uint8_t quantize_u8(float v) {
    return static_cast<uint8_t>(round_half_up_nonneg(clamp_unit(v) * 255.0f));
}

// clamp_unit(v) * 65535, rounded half away from zero.
inline uint16_t quantize_u16(float v) {
    return static_cast<uint16_t>(round_half_up_nonneg(clamp_unit(v) * 65535.0f));
}

// quantize_u16 of n samples, several at once; gives exactly its values.
void quantize_u16_run(const float* in, size_t n, uint16_t* out);
