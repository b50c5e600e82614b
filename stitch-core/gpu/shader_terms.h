#pragma once

// The terms the stitch shader reads instead of computing them for every pixel, prepared once per
// pass as the CPU projection prepares its plan: the cosine and sine of each fixed angle, and the
// sine and cosine of every output row's latitude and every output column's longitude. A software
// device pays dearly for each transcendental call, and these were the same for a whole row, a
// whole column or the whole image.
//
// The terms travel in the seam profile's buffer, right after its entries (a device need offer no
// more than the four storage buffers the pass already binds). Layout, pairs of floats, pair i at
// float 4 * seam_count + 2 * i of that buffer:
//   0, 1, 2   (cos, sin) of -sphere_yaw, -sphere_pitch, -sphere_roll
//   3, 4      (cos, sin) of -up_yaw and of up_roll
//   5, 6      (cos, sin) of -down_yaw and of down_roll
//   7         unused
//   8 + y                  (sin, cos) of the latitude of output row y
//   8 + H + x              (sin, cos) of the longitude of output column x

#include <cstddef>
#include <cstdint>
#include <span>

#include "gpu/gpu_preview.h"

inline constexpr uint32_t kShaderTermsRowStart = 8;

// Floats the terms of a params.output_width x params.output_height pass take.
size_t shader_terms_floats(const StitchShaderParams& params);

// Writes the terms into `out` (shader_terms_floats(params) floats).
void write_shader_terms(const StitchShaderParams& params, std::span<float> out);
