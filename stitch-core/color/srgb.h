#pragma once

// sRGB transfer functions and luminance, used wherever 8-bit or encoded values turn into linear
// light and back. All arithmetic is single precision so results match on every machine.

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
// srgb_u8_to_linear for all 256 bytes.
const float* srgb_u8_decode_table();
// Encoded, scaled to 0..65535 and rounded half away from zero.
uint16_t linear_to_srgb_u16(float linear);
// 0.2126 R + 0.7152 G + 0.0722 B of linear values.
float luminance(float r, float g, float b);
