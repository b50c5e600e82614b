#pragma once

// How much brighter the UP lens is than the DOWN lens in the band around the equator: per
// colour channel for the whole image, and as a luma ratio per longitude. Both read the lenses
// as given (the DOWN lens already aligned).

#include <array>
#include <cstdint>
#include <vector>

#include "image/linear_image.h"
#include "protocol/records.h"

struct ColourGains {
    std::array<float, 3> up{1.0f, 1.0f, 1.0f};
    std::array<float, 3> down{1.0f, 1.0f, 1.0f};
};

// Per channel, the upper median of up/down (clamped to 0.67..1.5) over every 4th column at
// latitudes -3, -1, 1, 3 where both values lie strictly inside 0.01..0.98; 1 without values.
// Two JPEGs split the correction (UP 1/sqrt(m), DOWN sqrt(m)); with a DNG, UP stays 1 and
// DOWN takes m.
ColourGains measure_colour_gains(const LinearImage& up, const LinearImage& down,
                                 const StitchSettings& settings, uint32_t analysis_width);

struct LocalGainCurves {
    std::vector<float> up;   // one per column of the analysis width
    std::vector<float> down; // up[c] * down[c] is 1 up to rounding
};

// n ones each.
LocalGainCurves neutral_gain_curves(uint32_t analysis_width);

// Per column the upper median of the gain-corrected luma ratio (clamped to 0.78..1.28) at
// latitudes -5..5 in steps of 2, then a circular median and a circular mean across columns,
// clamped to 0.82..1.22 and split as 1/sqrt and sqrt.
LocalGainCurves measure_local_gain_curves(const LinearImage& up, const LinearImage& down,
                                          const StitchSettings& settings, const ColourGains& gains,
                                          uint32_t analysis_width);

// The circular filters alone, on per-column ratios (1 where a column had none).
LocalGainCurves gain_curves_from_ratios(const std::vector<float>& column_ratios);
