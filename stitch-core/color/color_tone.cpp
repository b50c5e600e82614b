/*
 * Grades linear RGB pixels in two stages: make_color_plan turns the amounts into gains, exponents
 * and flags, then color_pixel applies them to a pixel. The order is fixed, since the filmic curve,
 * the tone step and saturation each measure the luminance left by the step before.
 * apply_color_rgb8 wraps the same pixel function in sRGB decoding and encoding, while color_pixels
 * hands the plan to the vector version. An identity plan returns early, so its pixels skip even
 * the clamps.
 */
#include "color/color_tone.h"

#include <algorithm>
#include <cmath>

#include "color/color_lanes.h"
#include "color/quantize.h"
#include "color/srgb.h"

namespace {

// Below this luminance a pixel counts as black: no filmic curve and no tone step.
constexpr float kBlackLuminance = 1e-7f;

// Expects t in 0..1, which the callers clamp to. The slope is 0 at both ends, so the tone weights
// start and stop without a kink.
float smoothstep_unit(float t) {
    return t * t * (3.0f - 2.0f * t);
}
float percent_unit(float v) {
    return std::clamp(v / 100.0f, -1.0f, 1.0f);
}

// The base exposure and the offsets are not looked at: with all amounts at 0 and natural off, a
// base exposure of 0.5 is not applied. Clarity, sharpening and noise reduction do count, although
// no coefficient here comes from them.
bool is_neutral_color(const ColorAdjustments& a, const RenderParams& params) {
    // == 0 is false for NaN, so a NaN amount runs the pipeline.
    return a.exposureEv == 0.0f && a.brightness == 0.0f && a.contrast == 0.0f &&
           a.highlights == 0.0f && a.shadows == 0.0f && a.saturation == 0.0f &&
           a.vibrance == 0.0f && a.warmth == 0.0f && a.tint == 0.0f && a.clarity == 0.0f &&
           a.sharpening == 0.0f && a.noiseReduction == 0.0f && !params.natural;
}

} // namespace

ColorPlan make_color_plan(const ColorAdjustments& a, const RenderParams& params) {
    ColorPlan p;
    p.identity = is_neutral_color(a, params);
    if (p.identity) return p;
    const float w = percent_unit(a.warmth);
    const float t = percent_unit(a.tint);
    // The three exponents sum to 0, so the product of the gains stays 1. Warmth 100 gives red
    // 1.414, green 1 and blue 0.707.
    p.wb_r = std::exp2(0.5f * w + 0.125f * t);
    p.wb_g = std::exp2(-0.25f * t);
    p.wb_b = std::exp2(0.125f * t - 0.5f * w);
    // Only the user's part is clamped: 5 EV with a base of 0.5 gives 2^3.5, about 11.3.
    p.exposure_gain = std::exp2(std::clamp(a.exposureEv, -3.0f, 3.0f) + params.base_exposure_ev);
    p.natural = params.natural;
    p.highlights = percent_unit(a.highlights);
    p.shadows = percent_unit(a.shadows);
    // 2^0 is exactly 1, so with both at 0 the exponential may be skipped.
    p.tone_on = !(p.highlights == 0.0f && p.shadows == 0.0f);
    const float b = percent_unit(a.brightness);
    p.brightness_power = std::exp2(-0.75f * b);
    // pow(x, 1) is exactly x, so an exponent of 1 may skip the call.
    p.brightness_on = p.brightness_power != 1.0f;
    const float c = percent_unit(a.contrast);
    p.contrast_power = std::exp2(0.5f * c);
    p.contrast_on = p.contrast_power != 1.0f;
    p.saturation = percent_unit(a.saturation + params.saturation_offset);
    p.vibrance = percent_unit(a.vibrance + params.vibrance_offset);
    return p;
}

std::array<float, 3> color_pixel(const ColorPlan& p, std::array<float, 3> px) {
    if (p.identity) return px;
    float r = max_zero(px[0]) * p.wb_r;
    float g = max_zero(px[1]) * p.wb_g;
    float b = max_zero(px[2]) * p.wb_b;
    r *= p.exposure_gain;
    g *= p.exposure_gain;
    b *= p.exposure_gain;

    if (p.natural) {
        const float y = luminance(r, g, b);
        if (y > kBlackLuminance) {
            // The ACES filmic approximation.
            const float f = y * (2.51f * y + 0.03f) / (y * (2.43f * y + 0.59f) + 0.14f);
            // The curve passes 1 at a luminance of about 7.2, hence the min. One factor for all
            // channels keeps their ratios.
            const float k = std::min(f, 1.0f) / y;
            r = max_zero(r * k);
            g = max_zero(g * k);
            b = max_zero(b * k);
        }
    }

    const float y = luminance(r, g, b);
    if (y > kBlackLuminance) {
        const float yc = std::min(y, 1.0f);
        // The shadow weight falls from 1 at black to 0 at 0.55; the highlight weight rises from 0
        // at 0.45 to 1 at 1. At 0.18 the shadow weight is about 0.75, so shadows 100 multiply by
        // about 1.68.
        const float ws = 1.0f - smoothstep_unit(std::min(yc / 0.55f, 1.0f));
        const float wh = smoothstep_unit(std::clamp((yc - 0.45f) / 0.55f, 0.0f, 1.0f));
        const float y1 = p.tone_on ? y * std::exp2(p.highlights * wh + p.shadows * ws) : y;
        const float y1p = max_zero(y1);
        const float y2 = p.brightness_on ? std::pow(y1p, p.brightness_power) : y1p;
        const float base = std::max(y2, 1e-7f) / 0.18f; // contrast pivots on 18% grey
        const float y3 = 0.18f * (p.contrast_on ? std::pow(base, p.contrast_power) : base);
        const float k = y3 / y;
        r *= k;
        g *= k;
        b *= k;
    }

    const float y5 = luminance(r, g, b);
    const float mx = std::max({r, g, b, 0.0f});
    const float mn = std::min({r, g, b});
    const float s = mx > kBlackLuminance ? std::clamp((mx - mn) / mx, 0.0f, 1.0f) : 0.0f;
    // Vibrance lifts dull pixels more than saturated ones, and lowers all alike.
    const float vib = p.vibrance < 0.0f ? 1.0f + p.vibrance : 1.0f + p.vibrance * (1.0f - s);
    const float f = std::max((1.0f + p.saturation) * vib, 0.0f);
    r = max_zero(y5 + f * (r - y5));
    g = max_zero(y5 + f * (g - y5));
    b = max_zero(y5 + f * (b - y5));

    const float m = std::max({r, g, b});
    // Dividing by the largest channel instead of clipping keeps the ratios: (1.5, 0, 0.3) becomes
    // (1, 0, 0.2).
    if (m > 1.0f) {
        r /= m;
        g /= m;
        b /= m;
    }
    return {r, g, b};
}

// Builds a plan on each call, so a loop over many pixels does better to build one and call
// color_pixel.
std::array<float, 3> apply_color_pixel(const ColorAdjustments& adjust, const RenderParams& params,
                                       std::array<float, 3> rgb) {
    return color_pixel(make_color_plan(adjust, params), rgb);
}

void apply_color_rgb8(std::span<uint8_t> rgb, const ColorAdjustments& adjust,
                      const RenderParams& params) {
    const ColorPlan plan = make_color_plan(adjust, params);
    if (plan.identity) return;
    const float* decode = srgb_u8_decode_table();
    const SrgbByteEncoder& enc = srgb_byte_encoder();
    const size_t pixels = rgb.size() / 3;
    for (size_t i = 0; i < pixels; ++i) {
        uint8_t* px = rgb.data() + 3 * i;
        const auto out = color_pixel(plan, {decode[px[0]], decode[px[1]], decode[px[2]]});
        px[0] = encode_srgb_u8(enc, out[0]);
        px[1] = encode_srgb_u8(enc, out[1]);
        px[2] = encode_srgb_u8(enc, out[2]);
    }
}

void color_pixels(const ColorPlan& plan, float* r, float* g, float* b, size_t n) {
    if (plan.identity) return;
    color_lanes(plan, r, g, b, n);
}
