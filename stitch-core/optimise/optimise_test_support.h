#pragma once

// Fixtures shared by the optimiser's tests.

#include <cstdint>

#include "optimise/seam_path.h"
#include "protocol/records.h"

// A valid request for the drone camera's preset (version 2) and natural profile: 200 degree
// lenses, a 0.5 degree feather, alignment and exposure matching on, five multiband levels.
StitchSettings optimiser_settings(uint32_t output_width);

// Every cell valid and in agreement: cost 0, both lumas 0.3. Version 2 grids have 129 rows over
// +-9.5 degrees and the corridor, version 1 grids 65 rows over +-1.5 degrees.
SeamGrid flat_grid(uint32_t columns, bool version2);
