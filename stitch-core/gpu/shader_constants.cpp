/*
 * Derives each cosine and sine member from the angles in the same block, so the angles must be set
 * first and this run again after a change.
 */
#include "gpu/shader_constants.h"

#include <cmath>

void set_shader_trigonometry(StitchShaderParams& p) {
    p.sphere_yaw_cos = std::cos(-p.sphere_yaw);
    p.sphere_yaw_sin = std::sin(-p.sphere_yaw);
    p.sphere_pitch_cos = std::cos(-p.sphere_pitch);
    p.sphere_pitch_sin = std::sin(-p.sphere_pitch);
    p.sphere_roll_cos = std::cos(-p.sphere_roll);
    p.sphere_roll_sin = std::sin(-p.sphere_roll);
    p.up_yaw_cos = std::cos(-p.up_yaw);
    p.up_yaw_sin = std::sin(-p.up_yaw);
    // The two roll angles keep their sign; the others are negated.
    p.up_roll_cos = std::cos(p.up_roll);
    p.up_roll_sin = std::sin(p.up_roll);
    p.down_yaw_cos = std::cos(-p.down_yaw);
    p.down_yaw_sin = std::sin(-p.down_yaw);
    p.down_roll_cos = std::cos(p.down_roll);
    p.down_roll_sin = std::sin(p.down_roll);
}
