#pragma once

// The optimiser: from one decoded pair and the request's (validated) settings to the
// StitchSolution the projection needs. In order: the render profile, the DOWN lens alignment
// (when autoAlign), the colour gains and, for two JPEGs, the local gain curves (when
// exposureMatch), then the seam path and the seam feathers, always.
//
// Everything is measured at the analysis width a (the number of longitude samples of every
// list), whatever the output size. The stages are defined for a in 512..1279: a width outside
// is clamped into that range (below 192 the overlap grid would never advance). The flows
// pass 1024.
//
// No error result and no progress: the caller checks for cancellation around the call. Work
// runs on the shared thread pool where candidates or columns are independent; the result is
// the same as the sequential order's on any thread count.

#include <cstdint>

#include "image/linear_image.h"
#include "protocol/records.h"
#include "protocol/stitch_solution.h"

inline constexpr uint32_t kAnalysisWidth = 1024;
inline constexpr uint32_t kMinAnalysisWidth = 512;
inline constexpr uint32_t kMaxAnalysisWidth = 1279;

StitchSolution optimise_stitch(const LinearImage& up, const LinearImage& down,
                               const StitchSettings& settings, uint32_t analysis_width);
