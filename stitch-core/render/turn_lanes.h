#pragma once

// The geometry of a turned projection for a run of output columns of one row, on vectors (the
// best instruction set of the machine, chosen once at run time): each output direction turned by
// the sphere orientation, its source latitude, the local gain fade there, its longitude fraction
// and the four per-longitude lists read at it, and where each lens sees it.
//
// The direction, its turn, the angle around each lens axis and the lens point from an angle
// follow the scalar rule operation by operation. The inverse sine, cosine and tangent are one
// fixed polynomial evaluation without fused multiply-adds: every instruction set gives the same
// bits, within a few units in the last place of the C library's values, so the angle from a lens
// axis can land on the other side of the field's edge only within kTurnAngleSlack of it.
//
// Outputs are runs of floats; each may be written up to n rounded up to whole vectors, so it
// must hold kTurnLaneSlack floats past n. The inputs sin_lon and cos_lon are read as far.

#include <cstdint>
#include <span>

#include "lens/fisheye_lens.h"

// Spare floats after a run: one vector of the widest instruction set.
inline constexpr uint32_t kTurnLaneSlack = 16;

// Far above the polynomials' error (a few 1e-7 radians), far below a pixel of any lens.
inline constexpr float kTurnAngleSlack = 1e-5f;

// A per-longitude list and the value an empty one reads as.
struct TurnList {
    std::span<const float> values;
    float empty_value = 0.0f;
};

// Everything a run reads besides the row and column terms, made once per projection.
struct TurnTerms {
    float cy = 1, sy = 0, cp = 1, sp = 0, cr = 1, sr = 0; // cos and sin of -yaw, -pitch, -roll
    PreparedLens up, down;
    TurnList up_gain, down_gain, seam, feather;
    float fade_start = 0.0f, fade_width = 1.0f; // of the local gains, radians of latitude
};

// One lens's view of each direction: the angle from its axis, the sine and cosine of the angle
// around it (around_axis), and the base-level point at that angle (lens_point_at), which means
// nothing where the angle passes half the field.
struct TurnedLensRun {
    float *theta, *sin_psi, *cos_psi, *x, *y;
};

struct TurnedRun {
    float* d_y;      // the turned direction's component along +y
    float* latitude; // asin(d_y)
    float* fade;     // 1 - smoothstep of the local gain fade at that latitude
    float *up_gain, *down_gain, *seam, *feather; // the lists at the longitude fraction
    TurnedLensRun up, down;
};

// Columns with the given longitude sines and cosines, on the row of the given latitude.
void turn_run(const TurnTerms& terms, float sin_lat, float cos_lat, const float* sin_lon,
              const float* cos_lon, uint32_t n, const TurnedRun& out);
