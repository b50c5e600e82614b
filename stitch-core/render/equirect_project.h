#pragma once

// The CPU projection: two fisheye sources and a StitchSolution into an equirectangular panorama
// of W x H pixels, interleaved RGB, top row first. Each output pixel becomes a direction (row 0 at
// latitude 90 - 180/H degrees, the last row at -90; column 0 at longitude +180, falling to the
// right), is turned by the sphere orientation, read from both lenses at every pyramid level,
// corrected by the lens gains and the local gain curves, blended across the seam band by band,
// and graded by the solution's colour. Directions no lens sees are black.
//
// Output samples: 8-bit sRGB-encoded, or 16-bit linear (65535 = 1.0).

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "color/color_tone.h"
#include "image/linear_image.h"
#include "image/pixel_buffer.h"
#include "image/pixel_view.h"
#include "lens/fisheye_lens.h"
#include "protocol/progress.h"
#include "protocol/stitch_solution.h"
#include "protocol/worker_error.h"
#include "render/source_pyramid.h"
#include "render/turn_lanes.h"

// One lens of the projection: its prepared mapping, its pyramid and the part of the base level
// where every coarser level's position is surely inside too.
struct LensPlan {
    const SourcePyramid* pyramid = nullptr;
    PreparedLens lens;
    float safe_x0 = 0.0f, safe_y0 = 0.0f, safe_x1 = -1.0f, safe_y1 = -1.0f;
    bool empty = true;
};

// Everything a row reads, prepared once per projection. It points into the pyramids and the
// solution it was made from; they must outlive it.
struct ProjectionPlan {
    const SourcePyramid* up = nullptr;
    const SourcePyramid* down = nullptr;
    LensPlan up_lens, down_lens;
    const StitchSolution* solution = nullptr;
    uint32_t width = 0, height = 0;
    bool rotate = false;
    float cy = 1, sy = 0, cp = 1, sp = 0, cr = 1, sr = 0; // cos and sin of -yaw, -pitch, -roll
    float fallback_feather = 0.0f;
    uint32_t blend_levels = 1; // levels of the multiband blend that matter (blend_levels_needed)
    ColorPlan color;
    // Per column, with kTurnLaneSlack spare entries (0 and 1) for the turned runs' vectors.
    std::vector<float> sin_lon, cos_lon;
    // With a turn of finite angles the rows work out their directions in vector runs; with a
    // yaw alone they keep the column tables below, made for the turned longitudes.
    bool turn_runs = false;
    bool yaw_only = false;
    TurnTerms turn;
    // Without a sphere turn every column reads the per-longitude lists at u = x / W (turned by
    // a yaw alone, at its own turned u): the lookups are made once per column.
    std::vector<float> col_up_gain, col_down_gain, col_seam, col_feather;
    // Likewise each column's angle around each lens axis: a direction's horizontal part only
    // scales with the latitude.
    std::vector<AroundAxis> col_up_around, col_down_around;
};

// How many pyramid levels the seam blend of this solution can tell apart: 2 where any feather
// is wider than half a degree (the coarse bands then blend over twice the feather), else 1.
// Deeper levels only add terms that cancel.
uint32_t blend_levels_needed(const StitchSolution& solution);

ProjectionPlan make_projection_plan(const SourcePyramid& up, const SourcePyramid& down,
                                    const StitchSolution& solution, uint32_t width,
                                    uint32_t height);

// One band: rows [rows.begin, rows.end) of `dst`, a plan.width x plan.height panorama, from
// the plan. Writes every sample of those rows and nothing else; the band's columns run on the
// shared pool in short blocks, so neighbouring rows reuse the source pixels in the caches.
void project_rows(Rgb8Span dst, const ProjectionPlan& plan, RowRange rows);
void project_rows(Rgb16Span dst, const ProjectionPlan& plan, RowRange rows);

// Rows per band of the whole-panorama projections below.
inline constexpr uint32_t kRgb8BandRows = 32;
inline constexpr uint32_t kRgb16BandRows = 16;

// Called after each band with the number of rows finished so far; the flows turn it into their
// progress. May be empty.
using BandDone = std::function<void(uint32_t rows_done)>;

// The whole panorama: builds both pyramids and the plan, then projects band after band. The
// cancel flag is read before each band (a set flag gives Cancelled and releases everything);
// `band_done` is called after each. A panorama whose sample count does not fit in memory's
// address range is an Image error.
WorkerResult<PixelBuffer<uint8_t>> project_rgb8(const LinearImage& up, const LinearImage& down,
                                                const StitchSolution& solution, uint32_t width,
                                                uint32_t height, const CancelFlag& cancel,
                                                const BandDone& band_done);
WorkerResult<PixelBuffer<uint16_t>> project_rgb16(const LinearImage& up, const LinearImage& down,
                                                  const StitchSolution& solution, uint32_t width,
                                                  uint32_t height, const CancelFlag& cancel,
                                                  const BandDone& band_done);

// The same for a flow that needs the sources no longer: the UP source is dropped
// (drop_linear_image) as soon as no band left reads it, which without a sphere turn (or with a
// yaw alone) is once the rows pass below the UP lens's field, and both are dropped before
// returning, on every path.
// The whole panorama and both full sources are then never held at once. Same samples.
WorkerResult<PixelBuffer<uint8_t>>
project_rgb8_dropping_sources(LinearImage& up, LinearImage& down, const StitchSolution& solution,
                              uint32_t width, uint32_t height, const CancelFlag& cancel,
                              const BandDone& band_done);
WorkerResult<PixelBuffer<uint16_t>>
project_rgb16_dropping_sources(LinearImage& up, LinearImage& down, const StitchSolution& solution,
                               uint32_t width, uint32_t height, const CancelFlag& cancel,
                               const BandDone& band_done);

// The linear RGB of output pixel (x, y) before colour, as the rows compute it: bit for bit
// unturned, and turned within the last bits of the angles that the rows' vector runs find with
// polynomials (turn_lanes.h); a lens gives the pixel a sample exactly where it gives it here.
std::array<float, 3> project_pixel(const SourcePyramid& up, const SourcePyramid& down,
                                   const StitchSolution& solution, uint32_t x, uint32_t y,
                                   uint32_t width, uint32_t height);
