#pragma once

// What the optimiser decides for one pair and the projection needs besides the two images.
//
// Per-longitude lists: entry i of n stands for the fraction u = i / n of the panorama width from
// its left edge, longitude 2 pi (0.5 - u) (entry 0 at +180 degrees, longitude falling with i).
// Readers interpolate linearly between neighbours and wrap from the last entry to the first.
//
// Plain values: copying a StitchSolution copies everything (the lists and the settings' texts);
// a copy shares nothing with its original.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "protocol/angle_units.h"
#include "protocol/records.h"
#include "protocol/render_params.h"

struct StitchSolution {
    // The request's settings; only `down` may differ (the aligned DOWN lens).
    StitchSettings settings;
    std::vector<float> up_local_gains;   // UP gain per longitude sample, 1 when not measured
    std::vector<float> down_local_gains; // DOWN gain per longitude sample
    std::vector<float> seam_latitudes;   // seam latitude per longitude sample, radians
    std::vector<float> seam_feathers;    // half width of the seam blend per sample, radians
    RenderParams render_params;
    std::array<float, 3> up_gains{1.0f, 1.0f, 1.0f};   // red, green, blue
    std::array<float, 3> down_gains{1.0f, 1.0f, 1.0f}; // red, green, blue
};

// The seam's half width wherever the solution's feather list gives none:
// max(seamFeatherDegrees, 0.05) in radians.
inline float fallback_feather_radians(float seam_feather_degrees) {
    return std::max(seam_feather_degrees, 0.05f) * kDegToRad;
}

// A deep copy (the flows change the copy's colour and render values, never the original's).
inline StitchSolution clone_stitch_solution(const StitchSolution& solution) {
    return solution;
}

// The value of a per-longitude list at fraction u of the panorama width (reduced into 0..1
// first): t = n u, i0 = floor(t) mod n, i1 = i0 + 1 wrapping to 0, f = t - floor(t),
// (1 - f) L[i0] + f L[i1]. An empty list gives `empty_value`; a non-finite u reads as u = 0.
inline float read_longitude_list(std::span<const float> list, float u, float empty_value) {
    if (list.empty()) return empty_value;
    if (!std::isfinite(u)) u = 0.0f;
    u = u - std::floor(u);
    const size_t n = list.size();
    const float t = static_cast<float>(n) * u;
    const float ft = std::floor(t);
    const size_t i0 = static_cast<size_t>(ft) % n;
    const size_t i1 = i0 + 1 == n ? 0 : i0 + 1;
    const float f = t - ft;
    return (1.0f - f) * list[i0] + f * list[i1];
}
