#include "gpu/shader_constants.h"

#include <cmath>

ShaderConstants shader_constants(const StitchShaderParams& params) {
    ShaderConstants c;
    c.sphere_yaw_cos = std::cos(-params.sphere_yaw);
    c.sphere_yaw_sin = std::sin(-params.sphere_yaw);
    c.sphere_pitch_cos = std::cos(-params.sphere_pitch);
    c.sphere_pitch_sin = std::sin(-params.sphere_pitch);
    c.sphere_roll_cos = std::cos(-params.sphere_roll);
    c.sphere_roll_sin = std::sin(-params.sphere_roll);
    c.up_yaw_cos = std::cos(-params.up_yaw);
    c.up_yaw_sin = std::sin(-params.up_yaw);
    c.up_roll_cos = std::cos(params.up_roll);
    c.up_roll_sin = std::sin(params.up_roll);
    c.down_yaw_cos = std::cos(-params.down_yaw);
    c.down_yaw_sin = std::sin(-params.down_yaw);
    c.down_roll_cos = std::cos(params.down_roll);
    c.down_roll_sin = std::sin(params.down_roll);
    return c;
}
