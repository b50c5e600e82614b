/*
 * Fills a float span with (cos, sin) pairs for the fixed angles, then (sin, cos) pairs for the
 * rows and then the columns. The size function and the writer must agree on that layout, since the
 * writer doesn't check the span's length.
 */
#include "gpu/shader_terms.h"

#include <cmath>

namespace {

// The same float expressions as the shader's former per-pixel ones and the CPU projection's.
constexpr float kPi = 3.14159265f;
constexpr float kTwoPi = 6.28318531f;

void put_cos_sin(std::span<float> out, size_t pair, float angle) {
    out[2 * pair] = std::cos(angle);
    out[2 * pair + 1] = std::sin(angle);
}

} // namespace

// For a 4 x 2 pass this gives 2 * (8 + 2 + 4) = 28 floats.
size_t shader_terms_floats(const StitchShaderParams& params) {
    return 2 *
           (kShaderTermsRowStart + static_cast<size_t>(params.output_height) + params.output_width);
}

void write_shader_terms(const StitchShaderParams& params, std::span<float> out) {
    put_cos_sin(out, 0, -params.sphere_yaw);
    put_cos_sin(out, 1, -params.sphere_pitch);
    put_cos_sin(out, 2, -params.sphere_roll);
    put_cos_sin(out, 3, -params.up_yaw);
    put_cos_sin(out, 4, params.up_roll);
    put_cos_sin(out, 5, -params.down_yaw);
    put_cos_sin(out, 6, params.down_roll);
    out[14] = 0.0f;
    out[15] = 0.0f;
    const float out_w = static_cast<float>(params.output_width);
    const float out_h = static_cast<float>(params.output_height);
    float* rows = out.data() + 2 * kShaderTermsRowStart;
    for (uint32_t y = 0; y < params.output_height; ++y) {
        // With a height of 4, row 0 gives kPi * 0.25 and row 3 gives -kPi / 2.
        const float latitude = kPi * ((out_h - 1.0f - static_cast<float>(y)) / out_h - 0.5f);
        rows[2 * y] = std::sin(latitude);
        rows[2 * y + 1] = std::cos(latitude);
    }
    float* columns = rows + 2 * static_cast<size_t>(params.output_height);
    for (uint32_t x = 0; x < params.output_width; ++x) {
        // With a width of 4, column 0 gives kPi, column 2 gives 0 and column 3 gives -kPi / 2.
        const float longitude = kTwoPi * (1.0f - static_cast<float>(x) / out_w - 0.5f);
        columns[2 * x] = std::sin(longitude);
        columns[2 * x + 1] = std::cos(longitude);
    }
}
