#include "color/srgb.h"

#include <algorithm>
#include <cmath>

float srgb_decode(float u) {
    if (u <= 0.04045f) return u / 12.92f;
    return std::pow((u + 0.055f) / 1.055f, 2.4f);
}

float srgb_u8_to_linear(uint8_t v) { return srgb_decode(static_cast<float>(v) / 255.0f); }

float srgb_encode(float linear) {
    const float x = std::max(linear, 0.0f); // also maps NaN to 0
    const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
    return std::clamp(e, 0.0f, 1.0f);
}

uint8_t linear_to_srgb_u8(float linear) {
    return static_cast<uint8_t>(std::round(srgb_encode(linear) * 255.0f));
}

uint16_t linear_to_srgb_u16(float linear) {
    return static_cast<uint16_t>(std::round(srgb_encode(linear) * 65535.0f));
}

float luminance(float r, float g, float b) { return 0.2126f * r + 0.7152f * g + 0.0722f * b; }
