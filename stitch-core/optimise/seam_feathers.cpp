/*
 * Chooses a blend width in radians for each seam column: wide where the lenses agree, narrow where
 * they differ. Scores near the seam are collected per column, spread by the hysteresis mask,
 * widened and averaged around the circle, then mapped to a width. With a corridor, a last pass
 * caps each width by the room left around the seam. Columns wrap, so the first and last are
 * neighbours throughout.
 */
#include "optimise/seam_feathers.h"

#include <cmath>

#include "lens/fisheye_lens.h"
#include "optimise/optimise_math.h"

namespace {

constexpr float kRadToDeg = 57.29578f;
constexpr float kReducedFeather = 0.0017453292f; // 0.1 degree
constexpr float kMinHeadroom = 0.0008726646f;    // 0.05 degree
constexpr float kHalfDegree = 0.008726646f;

uint32_t round_row(float v, uint32_t rows) {
    // Half away from zero, then into the grid; NaN lands on row 0.
    const float r = std::round(v);
    // Written so that NaN fails the test too; together with the upper check, this keeps the cast
    // within range.
    if (!(r >= 0.0f)) return 0;
    const float last = static_cast<float>(rows - 1);
    return r >= last ? rows - 1 : static_cast<uint32_t>(r);
}

} // namespace

// Hysteresis on a ring: columns at 0.01 or more are strong, and strength spreads through
// neighbours that lie within two columns of a value of at least 0.0025. Weak stretches that touch
// no strong column stay out.
std::vector<bool> grow_circular_mask(const std::vector<float>& v) {
    const uint32_t n = static_cast<uint32_t>(v.size());
    if (n == 0) return {};
    std::vector<bool> weak_seed(n);
    std::vector<bool> weak(n);
    std::vector<bool> strong(n);
    for (uint32_t c = 0; c < n; ++c) {
        weak_seed[c] = v[c] >= 0.0025f;
        strong[c] = v[c] >= 0.01f;
    }
    for (uint32_t c = 0; c < n; ++c) {
        for (int k = -2; k <= 2 && !weak[c]; ++k)
            weak[c] = weak_seed[wrap_column(int64_t{c} + k, n)];
    }
    // Growth reaches at most 45 degrees to each side, rounded up to whole columns: 128 passes at n
    // = 1024.
    const uint32_t iterations = std::max<uint32_t>(1, (n * 45 + 359) / 360);
    std::vector<bool> before;
    for (uint32_t it = 0; it < iterations; ++it) {
        // Reading from a copy limits growth to one column per pass; in place, one left-to-right
        // sweep could fill a whole weak run.
        before = strong;
        bool changed = false;
        for (uint32_t c = 0; c < n; ++c) {
            if (before[c] || !weak[c]) continue;
            if (before[wrap_column(int64_t{c} - 1, n)] || before[wrap_column(int64_t{c} + 1, n)]) {
                strong[c] = true;
                changed = true;
            }
        }
        if (!changed) break;
    }
    return strong;
}

std::vector<float> seam_feathers(const SeamGrid& grid, const std::vector<float>& seam_latitudes,
                                 const FeatherInputs& inputs) {
    const uint32_t n = grid.columns;
    const uint32_t rows = grid.rows;
    if (n == 0 || rows == 0) return std::vector<float>(n, 0.0f);
    const float b = grid.band_half_degrees;
    // Radians per row; the max avoids dividing by zero on a single-row grid.
    const float row_step = 2.0f * b * kDegToRad / static_cast<float>(std::max(rows, 2u) - 1);
    const float base = clamp_lo_hi(inputs.feather_degrees, 0.05f, 0.5f) * kDegToRad;
    // A base below 0.1 degree is already the narrower one, so both ends of the range then
    // coincide.
    const float reduced = std::min(base, kReducedFeather);

    // How many rows around the seam count: the widest band the projection blends over.
    const uint32_t levels = std::clamp<uint32_t>(inputs.multiband_levels, 1, 8);
    const float level_factor = static_cast<float>(1u << (levels - 1));
    const float m = std::min(level_factor, base > kHalfDegree ? 2.0f : 1.0f);
    // With m at 1, a 0.5 degree base on 129 rows over +-9.5 degrees (0.148 degree a row) gives
    // 3.37, so 4 rows each way.
    const int reach = rows_at_least_one(m * base / row_step, rows);

    std::vector<float> all(n, 0.0f);
    std::vector<float> down_brighter(n, 0.0f);
    std::vector<float> up_brighter(n, 0.0f);
    const int last = static_cast<int>(rows) - 1;
    for (uint32_t c = 0; c < n; ++c) {
        const float lat = c < seam_latitudes.size() ? seam_latitudes[c] : 0.0f;
        const int s = static_cast<int>(round_row((lat + b * kDegToRad) / row_step, rows));
        for (int r = std::max(s - reach, 0); r <= std::min(s + reach, last); ++r) {
            const SeamCell& cell = grid.at(c, static_cast<uint32_t>(r));
            if (!cell.valid) continue;
            const float score = disagreement_score(cell);
            all[c] = std::max(all[c], score);
            // Kept apart by which lens is brighter, so a mask cannot grow from one kind of
            // mismatch into the other. Equal lumas count with the up side.
            if (cell.up_luma < cell.down_luma) {
                down_brighter[c] = std::max(down_brighter[c], score);
            } else {
                up_brighter[c] = std::max(up_brighter[c], score);
            }
        }
    }
    const auto mask_d = grow_circular_mask(down_brighter);
    const auto mask_e = grow_circular_mask(up_brighter);
    for (uint32_t c = 0; c < n; ++c) {
        // A full score even where the column's own was low, so a masked stretch is narrowed as a
        // whole.
        if (mask_d[c] || mask_e[c]) all[c] = 1.0f;
    }

    // Widest over +-n/256 columns (4 at n = 1024), then a 7-column mean.
    const int radius = static_cast<int>(n / 256);
    std::vector<float> widest(n, 0.0f);
    for (uint32_t c = 0; c < n; ++c) {
        float w = all[c];
        for (int k = -radius; k <= radius; ++k)
            w = std::max(w, all[wrap_column(int64_t{c} + k, n)]);
        widest[c] = w;
    }
    std::vector<float> feathers(n);
    for (uint32_t c = 0; c < n; ++c) {
        float sum = 0.0f;
        for (int k = -3; k <= 3; ++k)
            sum += widest[wrap_column(int64_t{c} + k, n)];
        // A mean up to 0.03 keeps the base width and one from 0.45 gives the reduced one. Halfway,
        // at 0.24, t is 0.5, so a 0.5 degree base becomes 0.3.
        const float t = smoothstep(0.03f, 0.45f, sum / 7.0f);
        feathers[c] = clamp_lo_hi(t * reduced + (1.0f - t) * base, reduced, base);
    }

    if (!grid.corridor) return feathers;
    // Runs after the smoothing, which would otherwise raise a capped column again from its
    // neighbours.
    for (uint32_t c = 0; c < n; ++c) {
        const float lat = c < seam_latitudes.size() ? seam_latitudes[c] : 0.0f;
        const float lat_deg = lat * kRadToDeg;
        const uint32_t s =
            round_row((lat_deg + b) / (2.0f * b) * static_cast<float>(rows - 1), rows);
        // Rows that stay inside the corridor from the seam row downwards, then upwards.
        uint32_t down = rows;
        for (int j = static_cast<int>(s); j >= 0; --j) {
            const SeamCell& cell = grid.at(c, static_cast<uint32_t>(j));
            if (!cell.valid || !cell.above_lower) {
                down = s - static_cast<uint32_t>(j);
                break;
            }
        }
        uint32_t up = rows;
        for (uint32_t j = s; j < rows; ++j) {
            const SeamCell& cell = grid.at(c, j);
            if (!cell.valid || !cell.below_upper) {
                up = j - s;
                break;
            }
        }
        uint32_t d = std::min(down, up);
        // Stops one row short of the first failing one: failures 3 rows down and 6 up leave 2
        // rows. A seam row that fails itself leaves 0, and the 0.05 degree floor applies, which
        // may be below the reduced width.
        if (d != 0) d -= 1;
        const float headroom = std::max(static_cast<float>(d) * row_step, kMinHeadroom);
        float f = std::min(feathers[c], headroom);
        const float q = static_cast<float>(c) / static_cast<float>(n);
        const CorridorBounds bounds = seam_corridor(std::min(1.0f, q - std::floor(q)));
        // Where either bound comes closer than 5 to the middle, the width is held to 0.1 degree
        // whatever the headroom.
        if (bounds.lower > -5.0f || bounds.upper < 5.0f) f = std::min(f, kReducedFeather);
        feathers[c] = f;
    }
    return feathers;
}
