#pragma once

// Refining the DOWN lens so that both fisheyes agree in the band around the equator that both
// see. The UP lens never changes; samples are raw (no gains).
//
// Note on the model: DOWN's image depends on yawDegrees + rollDegrees only (both spin the lens
// about its own axis), so the searches below find the combined spin; how it is split between
// the two fields follows from the search order.
//
// Both searches run their independent candidates in parallel and then pick the best in the
// candidates' order with a strictly-smaller test, so the result is the sequential one.

#include <cstdint>

#include "image/linear_image.h"
#include "protocol/records.h"

// The median absolute deviation of ln(Y_up) - ln(Y_down) over the overlap grid (every
// floor(a / 192)-th column, latitudes -6..6 degrees in steps of 2), counting only points where
// both lumas lie strictly inside 0.015..0.92; +infinity when fewer than 128 points qualify.
// A constant exposure difference does not change it; misregistration does. Needs a >= 192.
float sample_overlap(const LinearImage& up, const LinearImage& down, const StitchSettings& settings,
                     const LensTransform& candidate, uint32_t analysis_width);

// Three passes of coordinate scans over yaw, roll, radius scale, centre x and centre y, scored
// by sample_overlap, within fixed bounds around the starting lens (angles +-3.5, centre
// +-0.006, radius +-0.015 inside 0.8..1.2). A candidate replaces the lens only when strictly
// better, so without any improvement the lens comes back bit for bit.
LensTransform descend_down(const LinearImage& up, const LinearImage& down,
                           const StitchSettings& settings, uint32_t analysis_width);

// The grid search when either source is a DNG, the descent for two JPEGs. The grid tries yaw
// and roll offsets of 0.25 degree steps within +-2 each; centre and radius stay.
LensTransform align_down_lens(const LinearImage& up, const LinearImage& down,
                              const StitchSettings& settings, uint32_t analysis_width);
