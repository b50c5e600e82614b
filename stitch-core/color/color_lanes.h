#pragma once

// The vector body of color_pixels, compiled for every x86 level and picked at run time for the
// machine. Its exponential and logarithm are evaluated with separate multiplies and adds (never
// fused), so every level, the scalar one included, gives the same bits.

#include <cstddef>

#include "color/color_tone.h"

// color_pixels on n pixels held as three planes, in place; the plan is not the identity.
void color_lanes(const ColorPlan& plan, float* r, float* g, float* b, size_t n);
