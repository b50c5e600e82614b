#pragma once

// The half width of the seam blend for every longitude column: the user's feather (limited to
// 0.05..0.5 degrees) where the lenses agree near the seam, narrowing to 0.1 degree where they
// disagree and in the columns around such spots; under preset version 2 also no wider than the
// room left inside the corridor. Reads only the seam grid; no lens is sampled again.

#include <cstdint>
#include <vector>

#include "optimise/seam_path.h"

// A hysteresis grow on a ring of n columns: seeds where v >= 0.01 grow one column per side per
// iteration into columns within two of a value >= 0.0025, for at most ceil(45 n / 360)
// iterations (and at least one). An empty list gives an empty mask.
std::vector<bool> grow_circular_mask(const std::vector<float>& values);

struct FeatherInputs {
    float feather_degrees = 0.0f; // the user's seamFeatherDegrees
    uint8_t multiband_levels = 0;
};

// Radians, one per column of the grid.
std::vector<float> seam_feathers(const SeamGrid& grid, const std::vector<float>& seam_latitudes,
                                 const FeatherInputs& inputs);
