#pragma once

// The pass's fixed trigonometry, handed to the stitch shader as specialization constants when
// its pipeline is built (constant_id i is float i of the record), as the CPU projection prepares
// its plan once per projection: the shader then reads constants instead of taking the same sines
// and cosines for every pixel. The per-row and per-column terms of the view direction come in a
// texel buffer instead (write_view_direction_terms).

#include "gpu/gpu_preview.h"

struct ShaderConstants {
    float sphere_yaw_cos = 1.0f, sphere_yaw_sin = 0.0f;     // of -sphere_yaw
    float sphere_pitch_cos = 1.0f, sphere_pitch_sin = 0.0f; // of -sphere_pitch
    float sphere_roll_cos = 1.0f, sphere_roll_sin = 0.0f;   // of -sphere_roll
    float up_yaw_cos = 1.0f, up_yaw_sin = 0.0f;             // of -up_yaw
    float up_roll_cos = 1.0f, up_roll_sin = 0.0f;           // of up_roll
    float down_yaw_cos = 1.0f, down_yaw_sin = 0.0f;         // of -down_yaw
    float down_roll_cos = 1.0f, down_roll_sin = 0.0f;       // of down_roll
};
inline constexpr uint32_t kShaderConstantCount = sizeof(ShaderConstants) / sizeof(float);
static_assert(kShaderConstantCount == 14);

ShaderConstants shader_constants(const StitchShaderParams& params);
