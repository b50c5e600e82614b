#pragma once

// The pass's fixed trigonometry, handed to the stitch shader in its parameter block, as the CPU
// projection prepares its plan once per projection: the shader then reads constants instead of
// taking the same sines and cosines for every pixel. The per-row and per-column terms of the view
// direction come in a texel buffer instead (write_view_direction_terms).

#include "gpu/gpu_preview.h"

// Sets the cosine and sine members of `params` from its angles.
void set_shader_trigonometry(StitchShaderParams& params);
