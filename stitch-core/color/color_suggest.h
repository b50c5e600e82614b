#pragma once

// Colour suggestion: measures an 8-bit sRGB equirectangular rendering (latitude-weighted
// luminance and chroma histograms, the mean colour of near-neutral mid-tones, the mean horizontal
// luminance step) and proposes exposure, contrast, highlights, shadows, saturation, vibrance,
// warmth, tint, clarity, sharpening and noise reduction; brightness is always 0. Every value is
// a multiple of 0.1. No suggestion for a buffer whose length is not width x height x 3, or with
// too little usable content (fewer than 1024 pixels brighter than luminance 1e-5).

#include <cstdint>
#include <optional>
#include <span>

#include "protocol/records.h"

// `iso` feeds the noise-reduction suggestion; `natural` aims the exposure through the natural
// profile's filmic curve and keeps saturation at or above 0.
std::optional<ColorAdjustments> suggest_color(std::span<const uint8_t> rgb, uint32_t width,
                                              uint32_t height, std::optional<float> iso,
                                              bool natural);
