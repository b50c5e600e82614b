#pragma once

// Image pyramids of the fisheye sources for multiband blending: level 0 is the source itself,
// each further level half the width and height of the one before (remainder dropped), each
// value the mean of a 2 x 2 block (the far column and row clamp to the image).

#include <cstdint>
#include <span>
#include <vector>

#include "image_io/source_decode.h"
#include "lens/fisheye_lens.h"

struct SourcePyramid {
    const LinearImage* source = nullptr;    // level 0, not owned
    std::vector<LinearImage> coarser;       // levels 1 and up
    std::vector<const LinearImage*> levels; // all levels, level 0 first
};

// At most min(multiband_levels, 8) levels; 0 and 1 give level 0 only. Building stops early when
// the level before is narrower or lower than 4 pixels. Rows run on the shared pool.
SourcePyramid build_pyramid(const LinearImage& source, uint8_t multiband_levels);
