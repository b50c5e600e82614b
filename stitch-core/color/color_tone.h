#pragma once

// Colour and tone: white balance, exposure, the natural profile's filmic curve, highlights and
// shadows, brightness, contrast, saturation and vibrance, then a hue-keeping clamp into 0..1.
// Pixels are linear RGB. Every amount is clamped here, so callers may pass sums of profile and
// user values. Neutral adjustments with the natural profile off leave pixels exactly as they are.

#include <array>
#include <cstdint>
#include <span>

#include "protocol/records.h"
#include "protocol/render_params.h"

// The adjustments turned into the coefficients the pixel loop reads; build once per image.
struct ColorPlan {
    bool identity = true;
    float wb_r = 1.0f, wb_g = 1.0f, wb_b = 1.0f; // white-balance gains
    float exposure_gain = 1.0f;
    bool natural = false;
    float highlights = 0.0f, shadows = 0.0f; // -1..1
    bool tone_on = false;                    // highlights or shadows set
    bool brightness_on = false;
    float brightness_power = 1.0f;
    bool contrast_on = false;
    float contrast_power = 1.0f;
    float saturation = 0.0f, vibrance = 0.0f; // -1..1, offsets included
};

// `identity` when all twelve amounts are exactly 0 (NaN counts as set) and the natural profile
// is off.
ColorPlan make_color_plan(const ColorAdjustments& adjust, const RenderParams& params);
// The pipeline for one pixel; returns the pixel unchanged when plan.identity.
std::array<float, 3> color_pixel(const ColorPlan& plan, std::array<float, 3> rgb);

// color_pixel on n pixels held as three planes, in place, several pixels at a time. Its
// exponentials and powers come from its own vector exp and log, so results may differ from
// color_pixel by a few ULPs (far below an output step); they are the same on every machine.
void color_pixels(const ColorPlan& plan, float* r, float* g, float* b, size_t n);

// One linear pixel. Pure.
std::array<float, 3> apply_color_pixel(const ColorAdjustments& adjust, const RenderParams& params,
                                       std::array<float, 3> rgb);

// In place on interleaved 8-bit sRGB triples: decode, grade, encode. Only whole triples are
// touched (a trailing partial triple stays as it is); neutral settings leave every byte.
void apply_color_rgb8(std::span<uint8_t> rgb, const ColorAdjustments& adjust,
                      const RenderParams& params);
