/*
 * Evaluates the sRGB curves and builds the tables that encode bytes without a power function.
 * make_tables bisects the curve for the steps, then derives start from step and run from both, so
 * that order must stay. One static holds the result for linear_to_srgb_u8 and both table getters.
 */
#include "color/srgb.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>

#include "color/quantize.h"

float srgb_decode(float u) {
    if (u <= 0.04045f) return u / 12.92f;
    return std::pow((u + 0.055f) / 1.055f, 2.4f);
}

float srgb_u8_to_linear(uint8_t v) { return srgb_decode(static_cast<float>(v) / 255.0f); }

float srgb_encode(float linear) {
    // A negative base with a fractional power would give NaN.
    const float x = max_zero(linear);
    const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    return clamp_unit(e);
}

namespace {

struct SrgbTables {
    std::array<float, 256> decode{};
    SrgbByteEncoder encoder;
};

// Binary search for the largest b with step[b] <= linear. The halves 128 down to 1 sum to 255, so
// the index never passes step[255].
uint8_t byte_by_steps(const std::array<float, 258>& step, float linear) {
    uint32_t b = 0;
    for (uint32_t half = 128; half > 0; half /= 2)
        if (linear >= step[b + half]) b += half; // false for NaN
    return static_cast<uint8_t>(b);
}

uint8_t encode_u8_by_curve(float linear) { return quantize_u8(srgb_encode(linear)); }

SrgbTables make_tables() {
    SrgbTables t;
    for (int v = 0; v < 256; ++v) t.decode[v] = srgb_u8_to_linear(static_cast<uint8_t>(v));
    // The curve is monotonic, so each step is found by bisecting the ordered bit patterns of
    // the floats in 0..1.
    for (int b = 1; b < 256; ++b) {
        // 1.0 encodes to 255, so hi meets the test for every b from the start.
        uint32_t lo = 0, hi = std::bit_cast<uint32_t>(1.0f);
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (encode_u8_by_curve(std::bit_cast<float>(mid)) >= b) hi = mid;
            else lo = mid + 1;
        }
        t.encoder.step[b] = std::bit_cast<float>(lo);
    }
    t.encoder.step[256] = std::numeric_limits<float>::infinity();
    t.encoder.step[257] = std::numeric_limits<float>::infinity();
    for (uint32_t i = 0; i < t.encoder.start.size(); ++i)
        t.encoder.start[i] = byte_by_steps(t.encoder.step, std::bit_cast<float>(i << 16));
    // The curve gains under one byte across a run, so at most one step lies inside each.
    for (uint32_t i = 0; i < t.encoder.run.size(); ++i) {
        const uint32_t b = t.encoder.start[i];
        const uint32_t next = std::bit_cast<uint32_t>(t.encoder.step[b + 1]);
        // Low halves end at 0xFFFF, so 0x10000 fails the step test for the whole run. For b = 255
        // next is infinity, whose high bits match no run.
        const uint32_t inside = next >> 16 == i ? next & 0xFFFF : 0x10000;
        t.encoder.run[i] = inside << 8 | b;
    }
    return t;
}

const SrgbTables& tables() {
    // Built on first use; concurrent first callers wait for the one initialisation.
    static const SrgbTables t = make_tables();
    return t;
}

} // namespace

uint8_t linear_to_srgb_u8(float linear) { return encode_srgb_u8(tables().encoder, linear); }

const SrgbByteEncoder& srgb_byte_encoder() { return tables().encoder; }

const float* srgb_u8_decode_table() { return tables().decode.data(); }

uint16_t linear_to_srgb_u16(float linear) {
    return quantize_u16(srgb_encode(linear));
}

