#pragma once

// Choosing the seam: for every longitude column, the latitude inside a narrow band around the
// equator above which the panorama shows the UP lens and below which the DOWN lens. The path
// prefers rows where the corrected lenses agree, keeps spots that one lens sees brighter on
// that lens's side, stays inside the preset's latitude corridor (preset version 2), and is
// closed around the sphere.
//
// The stages work on a cell grid (columns x rows, column-major) that tests can build by hand:
// build_seam_grid -> seam_unary_costs -> closed_seam_path -> seam_latitudes_from_path.
// Row r of R lies at latitude 2B r / (R - 1) - B degrees, B the band half width. All arithmetic
// is single precision in the order written.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "image/linear_image.h"
#include "optimise/exposure_match.h"
#include "protocol/records.h"

struct SeamCell {
    float cost = 0.0f; // colour difference relative to the two lumas
    float up_luma = 0.0f;
    float down_luma = 0.0f;
    bool above_lower = true; // the row lies at or above the corridor's lower bound
    bool below_upper = true; // the row lies at or below the corridor's upper bound
    bool valid = false;      // both lenses gave a sample
};

struct SeamGrid {
    uint32_t columns = 0;
    uint32_t rows = 0;
    float band_half_degrees = 1.0f; // B
    bool corridor = false;          // preset version 2: corridor rules and smoothing apply
    std::vector<SeamCell> cells;    // columns * rows, all rows of column 0 first
    const SeamCell& at(uint32_t c, uint32_t r) const { return cells[size_t{c} * rows + r]; }
    SeamCell& at(uint32_t c, uint32_t r) { return cells[size_t{c} * rows + r]; }
};

// presetId "dji-avata360" with presetVersion >= 2.
bool is_preset_version2(const StitchSettings& settings);

struct SeamBand {
    uint32_t rows = 65;        // 65, or 129 under preset version 2
    float half_degrees = 1.0f; // B: 1..1.5 (version 1) or 1..9.5 (version 2)
    bool corridor = false;
};
SeamBand seam_band(const StitchSettings& settings);

// Latitude of row r in degrees.
float seam_row_degrees(uint32_t row, uint32_t rows, float half_degrees);

// The preset's latitude corridor in degrees at longitude fraction p (0..1), piecewise linear
// between fixed knots; NaN gives (-6.3, 6.3).
struct CorridorBounds {
    float lower = -6.3f;
    float upper = 6.3f;
};
CorridorBounds seam_corridor(float p);

// High where the lenses differ strongly in colour and brightness at a spot that is not dark;
// 0 for an invalid cell.
float disagreement_score(const SeamCell& cell);

// Under the corridor rules, sets every cell's above_lower and below_upper from the corridor at
// its column and row; otherwise leaves both true. Builders of hand-made grids call it too.
void apply_seam_corridor(SeamGrid& grid);

// Reads both lenses at every cell, with the colour gains and the local curves applied.
SeamGrid build_seam_grid(const LinearImage& up, const LinearImage& down,
                         const StitchSettings& settings, const ColourGains& gains,
                         const LocalGainCurves& curves, uint32_t analysis_width);

// Lowest and highest row of a column whose corridor penalty is 0.
struct ColumnSpan {
    bool present = false;
    uint32_t lo = 0;
    uint32_t hi = 0;
};

struct SeamCosts {
    std::vector<float> unary;       // columns * rows, column-major
    std::vector<ColumnSpan> spans;  // one per column
    float row_change_weight = 0.0f; // price of one row of change between neighbouring columns
};

// Local cost, disagreement on the watched side (widest over +-3 degrees of longitude),
// corridor penalty and a slight pull to the middle row, for every cell.
SeamCosts seam_unary_costs(const SeamGrid& grid);

// The closed path of least total cost: one row per column, the step from the last column back
// to column 0 priced like any other; ties keep the lowest start row, then the lowest end row.
std::vector<uint32_t> closed_seam_path(const std::vector<float>& unary, uint32_t columns,
                                       uint32_t rows, float row_change_weight);

// Path rows to latitudes in radians: a circular 19-column mean, the +-B clamp, then each
// column's penalty-free span.
std::vector<float> seam_latitudes_from_path(const std::vector<uint32_t>& path,
                                            const std::vector<ColumnSpan>& spans, uint32_t rows,
                                            float half_degrees);

// The three stages above on one grid.
std::vector<float> find_seam_latitudes(const SeamGrid& grid);
