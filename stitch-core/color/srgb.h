#pragma once

// sRGB transfer functions and luminance, used wherever 8-bit or encoded values turn into linear
// light and back. All arithmetic is single precision so results match on every machine.

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// v / 255, then the sRGB decoding curve.
float srgb_u8_to_linear(uint8_t v);
// The sRGB decoding curve on u in 0..1.
float srgb_decode(float u);
// max(c, 0), then the sRGB encoding curve, clamped to 0..1 (not scaled).
float srgb_encode(float linear);
// Encoded, scaled to 0..255 and rounded half away from zero. Gives exactly the bytes of the
// curve above, found by comparing against the 255 linear values where the byte steps up, which
// is much cheaper than the power function; NaN gives 0.
uint8_t linear_to_srgb_u8(float linear);

// The tables behind linear_to_srgb_u8, for loops that encode many samples inline.
struct SrgbByteEncoder {
    // step[b]: the smallest non-negative float whose byte is at least b; step[0] = 0 and
    // step[256] and step[257] are infinite, so the step-up tests need no bound.
    std::array<float, 258> step{};
    // The byte at the start of each run of 65536 float bit patterns in 0..1.
    std::array<uint8_t, (0x3F800000 >> 16) + 1> start{};
    // The same runs for vector code, one word each: the start byte in the low 8 bits, above it
    // the low 16 bits of the one step inside the run (0x10000 when none is). One lookup and one
    // test then give the byte.
    std::array<uint32_t, (0x3F800000 >> 16) + 1> run{};
};
const SrgbByteEncoder& srgb_byte_encoder();

inline uint8_t encode_srgb_u8(const SrgbByteEncoder& e, float linear) {
    if (!(linear > 0.0f)) return 0; // also NaN
    if (linear >= 1.0f) return 255;
    // A run of 65536 bit patterns spans under 1% of the value, where the byte rises by at most
    // one (the steepest part of the curve gains 0.9 of a byte there); two tests leave a spare.
    // The steps rise, so passing step[b + 2] implies passing step[b + 1]: both tests read
    // from the start byte at once instead of one after the other.
    const uint32_t b = e.start[std::bit_cast<uint32_t>(linear) >> 16];
    const uint32_t up = (linear >= e.step[b + 1] ? 1u : 0u) + (linear >= e.step[b + 2] ? 1u : 0u);
    return static_cast<uint8_t>(b + up);
}
// encode_srgb_u8 of n samples, several at once; gives exactly its bytes.
void encode_srgb_u8_run(const float* in, size_t n, uint8_t* out);
// srgb_u8_to_linear for all 256 bytes.
const float* srgb_u8_decode_table();
// Encoded, scaled to 0..65535 and rounded half away from zero.
uint16_t linear_to_srgb_u16(float linear);
// 0.2126 R + 0.7152 G + 0.0722 B of linear values (inline: the detail passes call it per pixel).
inline float luminance(float r, float g, float b) {
    return 0.2126f * r + 0.7152f * g + 0.0722f * b;
}
