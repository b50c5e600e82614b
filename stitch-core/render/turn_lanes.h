#pragma once

// The geometry of a turned projection for a run of output columns of one row, on vectors (the
// best instruction set of the machine, chosen once at run time): each output direction turned by
// the sphere orientation, its source latitude, the local gain fade there, the four per-longitude
// lists read at its longitude, and where and whether each lens sees it.
//
// The direction and its turn follow the scalar rule operation by operation. The inverse sine,
// cosine and tangent are one fixed polynomial evaluation, and every other step plain IEEE
// arithmetic without fused multiply-adds: every instruction set gives the same bits, within a
// few units in the last place of the C library's values. Where that can decide a lens's sample
// (an angle within kTurnAngleSlack of the field's edge, or a point outside the part of the image
// where every level is surely inside) the run leaves the decision to the caller.
//
// Outputs are runs that may be written up to n rounded up to whole vectors, so each must hold
// kTurnLaneSlack entries past n. The inputs sin_lon and cos_lon are read as far.

#include <cstdint>
#include <span>

#include "lens/fisheye_lens.h"

// Spare entries after a run: at least one vector of every instruction set the runs are compiled
// for, which their source checks when it is compiled.
inline constexpr uint32_t kTurnLaneSlack = 16;

// Far above the polynomials' error (a few 1e-7 radians), far below a pixel of any lens.
inline constexpr float kTurnAngleSlack = 1e-5f;

// A per-longitude list and the value an empty one reads as.
struct TurnList {
    std::span<const float> values;
    float empty_value = 0.0f;
};

// One lens: its mapping, and the part of its base level where every level's point is surely
// inside (a point outside it may still be; the caller decides).
struct TurnLens {
    PreparedLens lens;
    float safe_x0 = 0.0f, safe_y0 = 0.0f, safe_x1 = -1.0f, safe_y1 = -1.0f;
    bool empty = true;
};

// Everything a run reads besides the row and column terms, made once per projection.
struct TurnTerms {
    float cy = 1, sy = 0, cp = 1, sp = 0, cr = 1, sr = 0; // cos and sin of -yaw, -pitch, -roll
    TurnLens up, down;
    TurnList up_gain, down_gain, seam, feather;
    float fade_start = 0.0f, fade_width = 1.0f; // of the local gains, radians of latitude
    // Every local gain is finite: where the fade is 0 a gain then changes nothing, and it is
    // not read (it reads as 1).
    bool gains_finite = false;
};

// Whether a lens gives a sample: no, yes, or for the caller to decide.
enum class TurnView : uint8_t { None = 0, Sees = 1, Unsure = 2 };

// One lens's view of each direction: the base-level point (lens_point_at of the angles from
// and around its axis), and the view. The point means nothing where the view is None.
struct TurnedLensRun {
    float *x, *y;
    TurnView* view;
};

struct TurnedRun {
    float *d_x, *d_y, *d_z; // the turned direction, as pixel_at turns it
    float* latitude;        // asin(d_y)
    float* fade;            // 1 - smoothstep of the local gain fade at that latitude
    // The lists at the longitude fraction. The seam and feather are read only where both lenses
    // may see the direction; elsewhere they hold anything.
    float *up_gain, *down_gain, *seam, *feather;
    TurnedLensRun up, down;
};

// Which lens left some view Unsure.
struct TurnedRunUnsure {
    bool up = false, down = false;
};

// Columns with the given longitude sines and cosines, on the row of the given latitude.
TurnedRunUnsure turn_run(const TurnTerms& terms, float sin_lat, float cos_lat,
                         const float* sin_lon, const float* cos_lon, uint32_t n,
                         const TurnedRun& out);
