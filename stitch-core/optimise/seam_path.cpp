/*
 * Turns two lens images into one seam latitude per longitude column. Both lenses are sampled into
 * a grid of cells, and the cells become a price per row plus the span of rows free of corridor
 * penalty. A dynamic program then finds the cheapest path that closes on itself, and its rows are
 * smoothed and clamped into radians. The grid is shared by the stages: its row count and half
 * width fix what a row index means, so the later stages must be given the same values. Parallel
 * workers write only to their own column or block, which is why no locks are needed.
 */
#include "optimise/seam_path.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "optimise/lens_pair.h"
#include "optimise/optimise_math.h"
#include "optimise/settings_validation.h"
#include "parallel/thread_pool.h"
#include "protocol/stitch_solution.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kRadToDeg = 57.29578f;

// A corner of a piecewise linear bound. Tables must list knots by ascending p, because the lookup
// stops at the first knot at or beyond the wanted position.
struct Knot {
    float p;
    float degrees;
};

// Where the camera body and the drone's arms reach into the band, the corridor narrows.
constexpr Knot kLowerKnots[] = {{0.0f, -6.3f},  {0.24f, -6.3f}, {0.29f, -3.5f}, {0.34f, -2.4f},
                                {0.40f, -2.1f}, {0.55f, -2.0f}, {0.70f, -2.1f}, {0.76f, -2.4f},
                                {0.81f, -2.0f}, {0.86f, -6.3f}, {1.0f, -6.3f}};
constexpr Knot kUpperKnots[] = {{0.0f, 6.3f},   {0.22f, 6.3f}, {0.27f, 5.0f}, {0.32f, 3.6f},
                                {0.38f, 3.15f}, {0.55f, 3.0f}, {0.70f, 3.1f}, {0.76f, 3.5f},
                                {0.82f, 4.5f},  {0.87f, 6.3f}, {1.0f, 6.3f}};

// Finds the first knot with p at or above the wanted one and blends it with the knot before. For
// the upper bound at p = 0.265 the segment runs from 0.22 (6.3) to 0.27 (5.0), so t = 0.9 and the
// result is 0.9 * 5.0 + 0.1 * 6.3 = 5.13.
template <size_t N> float corridor_value(const Knot (&knots)[N], float p, float fallback) {
    for (size_t i = 0; i < N; ++i) {
        if (knots[i].p >= p) {
            // Before the first knot there is no segment: its own value.
            if (i == 0) return knots[0].degrees;
            const Knot& k0 = knots[i - 1];
            const Knot& k1 = knots[i];
            // The tiny minimum width keeps the division finite if two knots are ever given the
            // same p.
            const float t =
                clamp_lo_hi((p - k0.p) / std::max(k1.p - k0.p, 1.1920929e-7f), 0.0f, 1.0f);
            return t * k1.degrees + (1.0f - t) * k0.degrees;
        }
    }
    // NaN fails every comparison in the loop and so ends up here with the fallback; a p beyond the
    // last knot keeps that knot's value.
    return std::isnan(p) ? fallback : knots[N - 1].degrees;
}

float column_fraction(uint32_t c, uint32_t a) {
    const float q = static_cast<float>(c) / static_cast<float>(a);
    return std::min(1.0f, q - std::floor(q));
}

} // namespace

// Both conditions count: version 3 of this preset also gets the corridor rules, while version 2 of
// another preset follows the version 1 rules.
bool is_preset_version2(const StitchSettings& settings) {
    return settings.presetId == kStitchPresetId && settings.presetVersion >= 2;
}

SeamBand seam_band(const StitchSettings& settings) {
    SeamBand band;
    band.corridor = is_preset_version2(settings);
    band.rows = band.corridor ? 129 : 65;
    // Half the field of view less 90 degrees is how far a lens sees past the equator; half a
    // degree is then held back from that edge. A field of 200 gives 10 - 0.5 = 9.5, limited to 1.5
    // without the corridor; 184 gives 1.5; 120 is first raised to 1, drops to 0.5 and is raised to
    // 1 again.
    float b = clamp_lo_hi(settings.fovDegrees / 2.0f - 90.0f, 1.0f, 10.0f) - 0.5f;
    b = std::max(b, 1.0f);
    if (!band.corridor) b = std::min(b, 1.5f);
    band.half_degrees = b;
    return band;
}

float seam_row_degrees(uint32_t row, uint32_t rows, float b) {
    // Counting at least two rows keeps the divisor at 1 or more, so a single row lies at -b
    // instead of dividing by zero.
    const float divisor = static_cast<float>(std::max(rows, 2u) - 1);
    return 2.0f * b * static_cast<float>(row) / divisor - b;
}

CorridorBounds seam_corridor(float p) {
    return CorridorBounds{corridor_value(kLowerKnots, p, -6.3f),
                          corridor_value(kUpperKnots, p, 6.3f)};
}

// Multiplies three ramps, so a cell scores only if the colours differ, the brighter lens is not
// dark and the brightness gap is large for its level. With cost 0.5 and lumas 0.5 and 0.1 the last
// two ramps are full (0.4 / 0.52 = 0.77, above 0.42), and the cost ramp alone sets the score,
// about 0.85. The 0.02 in the ratio keeps it defined when both lumas are 0.
float disagreement_score(const SeamCell& cell) {
    if (!cell.valid) return 0.0f;
    const float hi = std::max(cell.up_luma, cell.down_luma);
    const float lo = std::min(cell.up_luma, cell.down_luma);
    return smoothstep(0.035f, 0.65f, cell.cost) * smoothstep(0.02f, 0.15f, hi) *
           smoothstep(0.055f, 0.42f, (hi - lo) / (hi + 0.02f));
}

void apply_seam_corridor(SeamGrid& grid) {
    for (uint32_t c = 0; c < grid.columns; ++c) {
        const CorridorBounds corridor = seam_corridor(column_fraction(c, grid.columns));
        for (uint32_t r = 0; r < grid.rows; ++r) {
            SeamCell& cell = grid.at(c, r);
            // The flags are written here too, so values left by an earlier call cannot linger in a
            // reused grid.
            if (!grid.corridor) {
                cell.above_lower = true;
                cell.below_upper = true;
                continue;
            }
            // The row's latitude goes through radians and back, as the lens reads it.
            const float lat_rad =
                seam_row_degrees(r, grid.rows, grid.band_half_degrees) * kDegToRad;
            const float as_degrees = lat_rad * kRadToDeg;
            cell.above_lower = as_degrees >= corridor.lower;
            cell.below_upper = as_degrees <= corridor.upper;
        }
    }
}

// Cells that lack a sample from either lens keep their defaults: invalid, with cost and lumas 0.
// Later stages must therefore test valid before reading a cost, since 0 would otherwise look like
// perfect agreement.
SeamGrid build_seam_grid(const LinearImage& up, const LinearImage& down,
                         const StitchSettings& settings, const ColourGains& gains,
                         const LocalGainCurves& curves, uint32_t analysis_width) {
    const SeamBand band = seam_band(settings);
    SeamGrid grid;
    grid.columns = analysis_width;
    grid.rows = band.rows;
    grid.band_half_degrees = band.half_degrees;
    grid.corridor = band.corridor;
    grid.cells.resize(size_t{grid.columns} * grid.rows);
    const LensPair pair = make_lens_pair(up, down, settings.fovDegrees, settings.up, settings.down);

    // A row's latitude fixes its sine, cosine and both axis angles, a column's longitude its sine
    // and cosine: each is worked out once, by the same expressions grid_direction and
    // axis_angle use, so every direction and angle is the same float as read one by one.
    std::vector<float> sin_lat(grid.rows), cos_lat(grid.rows), up_theta(grid.rows),
        down_theta(grid.rows);
    for (uint32_t r = 0; r < grid.rows; ++r) {
        const float lat = seam_row_degrees(r, grid.rows, grid.band_half_degrees) * kDegToRad;
        sin_lat[r] = std::sin(lat);
        cos_lat[r] = std::cos(lat);
        // Only y is filled in, because a row's angle to either lens axis is the same in every
        // column.
        const Direction axis_only{0.0f, sin_lat[r], 0.0f};
        up_theta[r] = axis_angle(axis_only, kUpAxis);
        down_theta[r] = axis_angle(axis_only, kDownAxis);
    }

    parallel_for_index(grid.columns, [&](size_t ci) {
        const uint32_t c = static_cast<uint32_t>(ci);
        const float u = static_cast<float>(c) / static_cast<float>(analysis_width);
        const float up_curve = read_longitude_list(curves.up, u, 1.0f);
        const float down_curve = read_longitude_list(curves.down, u, 1.0f);
        // Longitude falls as the column rises: column 0 of 1024 is at +180 degrees, column 256 at
        // +90 and column 512 at 0.
        const float longitude =
            kTwoPi * (0.5f - static_cast<float>(c) / static_cast<float>(analysis_width));
        const float sin_lon = std::sin(longitude);
        const float cos_lon = std::cos(longitude);
        std::vector<Direction> directions(grid.rows);
        std::vector<std::optional<RgbPair>> samples(grid.rows);
        for (uint32_t r = 0; r < grid.rows; ++r)
            directions[r] = Direction{cos_lat[r] * sin_lon, sin_lat[r], cos_lat[r] * cos_lon};
        sample_both_batch(pair, directions, up_theta, down_theta, samples);
        for (uint32_t r = 0; r < grid.rows; ++r) {
            SeamCell& cell = grid.at(c, r);
            const auto& s = samples[r];
            if (!s) continue;
            const Rgb pu{s->up.r * gains.up[0] * up_curve, s->up.g * gains.up[1] * up_curve,
                         s->up.b * gains.up[2] * up_curve};
            const Rgb pd{s->down.r * gains.down[0] * down_curve,
                         s->down.g * gains.down[1] * down_curve,
                         s->down.b * gains.down[2] * down_curve};
            cell.valid = true;
            cell.up_luma = luma(pu);
            cell.down_luma = luma(pd);
            const float diff =
                std::abs(pu.r - pd.r) + std::abs(pu.g - pd.g) + std::abs(pu.b - pd.b);
            // The mean channel difference relative to the summed lumas: a summed difference of 0.6
            // with lumas 0.6 and 0.4 gives 0.6 / 3 = 0.2. The floor of 0.02 stops nearly black
            // cells from turning noise into huge costs.
            cell.cost = diff / (3.0f * std::max(cell.up_luma + cell.down_luma, 0.02f));
        }
    });
    apply_seam_corridor(grid);
    return grid;
}

// Works in two passes over the columns. The first builds g for each column alone; the second reads
// g of neighbouring columns, so it must not start before the first has finished. An empty grid
// returns zero costs and absent spans.
SeamCosts seam_unary_costs(const SeamGrid& grid) {
    const uint32_t n = grid.columns;
    const uint32_t rows = grid.rows;
    SeamCosts out;
    out.unary.assign(size_t{n} * rows, 0.0f);
    out.spans.assign(n, ColumnSpan{});
    if (n == 0 || rows == 0) return out;

    // Degrees between neighbouring rows, 19 / 128 = 0.148 for 129 rows and a half width of 9.5. A
    // band of zero width makes this 0, so rows_at_least_one must cope with an infinite argument.
    const float delta = 2.0f * grid.band_half_degrees / static_cast<float>(std::max(rows, 2u) - 1);
    // About +-3 degrees of longitude.
    uint32_t window = (3 * n + 359) / 360;
    // The window is 3 degrees rounded up to whole columns, 9 for 1024 columns. Half the ring is
    // enough to reach every column from both sides, and the floor of 1 below serves a ring of a
    // single column.
    window = std::min(window, n / 2);
    if (window == 0) window = 1;
    // Without the corridor, margin and smooth are 0, which empties the margin counts and selects
    // the plain cost below.
    const int margin = grid.corridor ? rows_at_least_one(0.5f / delta, rows) : 0;
    const int smooth = grid.corridor ? rows_at_least_one(0.75f / delta, rows) : 0;
    out.row_change_weight = grid.corridor ? 0.004f : 0.015f;

    // g(c', r), the disagreement column c' shows towards row r, is 2 / rows times the sum of the
    // positive scores of its valid cells j on the side of r each cell watches. It does not depend
    // on the column c it is seen from: build it once, then take the widest over each column's
    // window. Every sum adds its cells from row 0 upwards, in ascending j: float sums depend on
    // their order, and this one order keeps the costs the same however the loops are arranged.
    const float g_scale = 2.0f / static_cast<float>(rows);
    std::vector<float> score(grid.cells.size());
    std::vector<float> g(size_t{n} * rows, 0.0f);
    parallel_for_index(n, [&](size_t c) {
        const size_t base = c * rows;
        for (size_t i = base; i < base + rows; ++i)
            score[i] = disagreement_score(grid.cells[i]);
        // Running j outermost adds the cells to every g(c', r) in ascending j, the one order all
        // the sums share, and lets the adds for the rows r run side by side.
        float* sums = &g[base];
        const int last = static_cast<int>(rows) - 1;
        for (int j = 0; j <= last; ++j) {
            const SeamCell& cell = grid.cells[base + j];
            const float s = score[base + j];
            // Written as a negated comparison so that a NaN score is skipped as well. Equal lumas
            // score 0 and stop here too, so the brightness test below never has to settle a tie.
            if (!cell.valid || !(s > 0.0f)) continue;
            // DOWN brighter: watched from rows r <= j + 1; otherwise from rows r >= j - 1.
            const bool down_brighter = cell.up_luma < cell.down_luma;
            // A seam at row r shows UP above it and DOWN below, so a spot charges the rows that
            // would give it to the darker lens, plus one row beyond. With 65 rows and a spot at j
            // = 40, a brighter DOWN charges rows 0..41 and a brighter UP charges rows 39..64.
            const int from = down_brighter ? 0 : std::max(j - 1, 0);
            const int to = down_brighter ? std::min(j + 1, last) : last;
            for (int r = from; r <= to; ++r)
                sums[r] += s;
        }
        for (int r = 0; r <= last; ++r)
            sums[r] = g_scale * sums[r];
    });

    parallel_for_index(n, [&](size_t ci) {
        const uint32_t c = static_cast<uint32_t>(ci);
        const size_t base = size_t{c} * rows;
        const auto bad_above_lower = [&](int j) {
            const SeamCell& cell = grid.cells[base + j];
            return !cell.valid || (grid.corridor && !cell.above_lower);
        };
        const auto bad_below_upper = [&](int j) {
            const SeamCell& cell = grid.cells[base + j];
            return !cell.valid || (grid.corridor && !cell.below_upper);
        };
        // Prefix counts: [j] counts rows 0..j-1.
        std::vector<int> bu(rows + 1, 0);
        std::vector<int> al(rows + 1, 0);
        // An invalid cell is counted in both lists, as if it lay outside both bounds.
        for (uint32_t j = 0; j < rows; ++j) {
            bu[j + 1] = bu[j] + (bad_below_upper(static_cast<int>(j)) ? 1 : 0);
            al[j + 1] = al[j] + (bad_above_lower(static_cast<int>(j)) ? 1 : 0);
        }
        // A difference of two prefix entries gives the count without a loop: for bad flags 1, 0, 1
        // the prefix is 0, 1, 1, 2, and rows 1..2 give 2 - 1 = 1. Ranges that end before they
        // start count 0, which covers a margin of 0.
        const auto count = [](const std::vector<int>& prefix, int from, int to) {
            // Rows from..to inclusive, clipped to the grid.
            from = std::max(from, 0);
            to = std::min(to, static_cast<int>(prefix.size()) - 2);
            return from > to ? 0 : prefix[to + 1] - prefix[from];
        };
        const int last = static_cast<int>(rows) - 1;
        ColumnSpan& span = out.spans[c];
        for (int r = 0; r < static_cast<int>(rows); ++r) {
            const SeamCell& cell = grid.cells[base + r];
            // An invalid cell keeps 10, above the 4 that a valid one can reach, as costs are
            // capped at 4 and the smoothing weights add up to 1.
            float local = 10.0f;
            if (cell.valid) {
                const float own = std::min(cell.cost, 4.0f);
                if (smooth == 0) {
                    local = own;
                } else {
                    float sum = 0.0f;
                    float widest = 0.0f;
                    int valid = 0;
                    for (int j = std::max(r - smooth, 0); j <= std::min(r + smooth, last); ++j) {
                        const SeamCell& nb = grid.cells[base + j];
                        if (!nb.valid) continue;
                        const float v = std::min(nb.cost, 4.0f);
                        sum += v;
                        widest = std::max(widest, v);
                        ++valid;
                    }
                    // The row itself is valid and inside its own window, so the divisor is at
                    // least 1. An own cost of 0.4 between 0 and 0.2 gives 0.25 * 0.4 + 0.45 * 0.2
                    // + 0.3 * 0.4 = 0.31.
                    local = 0.25f * own + 0.45f * (sum / static_cast<float>(valid)) + 0.3f * widest;
                }
            }

            float disagreement = 0.0f;
            for (int k = -static_cast<int>(window); k <= static_cast<int>(window); ++k) {
                const uint32_t cc = wrap_column(int64_t{c} + k, n);
                disagreement = std::max(disagreement, g[size_t{cc} * rows + r]);
            }

            // h_b counts rows up to r that break the upper bound and rows from r on that break the
            // lower one, so it grows the further r lies outside. Since an invalid cell breaks
            // both, one anywhere in the column penalises all its rows and leaves its span absent.
            const int h_b = count(bu, 0, r) + count(al, r, last);
            // h_a counts out-of-bounds rows within the margin on either side, so the penalty-free
            // span ends short of the corridor's edge.
            const int h_a = count(al, r - margin, r - 1) + count(bu, r + 1, r + margin);
            float penalty = 0.0f;
            if (h_a + h_b == 0) {
                if (!span.present) {
                    span = ColumnSpan{true, static_cast<uint32_t>(r), static_cast<uint32_t>(r)};
                } else {
                    // Rows are visited in ascending order, so the last free row seen is the
                    // highest.
                    span.hi = static_cast<uint32_t>(r);
                }
            } else {
                // A free row costs about 3 at most, so the base of 1000 outweighs long stretches
                // of ordinary cost. The graded part leads the path back towards the corridor where
                // no free row exists: h_b = 2 and h_a = 3 give 1026.
                penalty =
                    1000.0f + 10.0f * static_cast<float>(h_b) + 2.0f * static_cast<float>(h_a);
            }
            // Zero at the middle row and below 0.005 at the edges, enough to settle otherwise
            // equal rows: with 65 rows, row 32 adds 0 and row 0 adds 0.01 * 32 / 65.
            const float centre_pull =
                0.01f * std::abs(static_cast<float>(r) - static_cast<float>(last) * 0.5f) /
                static_cast<float>(rows);
            // Keep the grouping: float sums depend on their order, and a changed last bit can tip
            // a near tie to another row.
            out.unary[base + r] = 0.8f * disagreement + (0.35f * local + penalty) + centre_pull;
        }
    });
    return out;
}

namespace {

// Start rows run side by side in lanes so the sweeps vectorise; every lane does exactly the
// sequential arithmetic of its own start row. Eight vectors keep eight sweeps in flight, whose
// dependent steps would otherwise wait on each other, and 129 rows make five tasks.
constexpr uint32_t kLanes = 32;

// The infinite default lets unused slots lose every comparison.
struct StartBest {
    uint32_t end = 0;
    float total = kInf;
};

// For each start row in the block, finds the cheapest closed path and the row it ends on. d[r *
// kLanes + l] holds the least cost of reaching row r of the current column from start row
// first_start + l. Column 0 admits only the start row itself; all other rows begin at infinity.
void run_start_block(const std::vector<float>& unary, uint32_t columns, uint32_t rows, float w,
                     uint32_t first_start, StartBest* best) {
    std::vector<float> d(size_t{rows} * kLanes, kInf);
    for (uint32_t l = 0; l < kLanes; ++l) {
        const uint32_t s = first_start + l;
        // The last block may reach past the final row; those lanes stay infinite and are skipped
        // when results are stored.
        if (s < rows) d[size_t{s} * kLanes + l] = unary[s];
    }
    // Four lanes per vector (GCC and Clang vector extensions): each lane is one start row and
    // does exactly the scalar arithmetic, so the result does not depend on the vector width.
    using Lanes4 = float __attribute__((vector_size(16)));
    constexpr uint32_t kVectors = kLanes / 4;
    const Lanes4 step = {w, w, w, w};
    const auto load = [](const float* p) {
        Lanes4 v;
        // Copying bytes avoids any need for the float buffer to be aligned to 16 bytes.
        std::memcpy(&v, p, sizeof v);
        return v;
    };
    const auto store = [](float* p, Lanes4 v) { std::memcpy(p, &v, sizeof v); };
    Lanes4 carry[kVectors];
    for (uint32_t c = 1; c < columns; ++c) {
        float* t = d.data();
        for (uint32_t k = 0; k < kVectors; ++k)
            carry[k] = load(t + 4 * k);
        // Two sweeps replace a search over all pairs of rows. This one offers each row the value
        // of the row before plus w; the next does the same downwards. With w = 1, values 5, 0, 5
        // become 5, 0, 1 and then 1, 0, 1, the least of t[q] + w * |r - q| over all q.
        for (uint32_t r = 1; r < rows; ++r) {
            float* row = t + size_t{r} * kLanes;
            for (uint32_t k = 0; k < kVectors; ++k) {
                // Keeps the row's value unless the relaxed one is strictly smaller.
                const Lanes4 relaxed = carry[k] + step;
                const Lanes4 cur = load(row + 4 * k);
                carry[k] = relaxed < cur ? relaxed : cur;
                store(row + 4 * k, carry[k]);
            }
        }
        // carry still holds the last row from the sweep above, so this one begins a row below it.
        // With a single row the body never runs.
        for (uint32_t r = rows - 1; r-- > 0;) {
            float* row = t + size_t{r} * kLanes;
            for (uint32_t k = 0; k < kVectors; ++k) {
                const Lanes4 relaxed = carry[k] + step;
                const Lanes4 cur = load(row + 4 * k);
                carry[k] = relaxed < cur ? relaxed : cur;
                store(row + 4 * k, carry[k]);
            }
        }
        // The column's own cost is added after the sweeps, so that each row change is priced
        // between two columns.
        const float* u = &unary[size_t{c} * rows];
        for (uint32_t r = 0; r < rows; ++r) {
            float* row = t + size_t{r} * kLanes;
            for (uint32_t l = 0; l < kLanes; ++l)
                row[l] = u[r] + row[l];
        }
    }
    for (uint32_t l = 0; l < kLanes; ++l) {
        const uint32_t s = first_start + l;
        if (s >= rows) continue;
        StartBest b;
        for (uint32_t r = 0; r < rows; ++r) {
            // Prices the step from the last column back to the start row; the larger row comes
            // first because the values are unsigned.
            const float steps = static_cast<float>(r > s ? r - s : s - r);
            const float total = w * steps + d[size_t{r} * kLanes + l];
            if (total < b.total) b = StartBest{r, total};
        }
        best[l] = b;
    }
}

} // namespace

// A closed path must end near where it began, so each start row is solved on its own and the
// cheapest wins. Only the winner is run again with back pointers, which spares storing them for
// every start.
std::vector<uint32_t> closed_seam_path(const std::vector<float>& unary, uint32_t columns,
                                       uint32_t rows, float w) {
    if (columns == 0 || rows == 0) return {};
    const uint32_t blocks = (rows + kLanes - 1) / kLanes;
    std::vector<StartBest> per_start(size_t{blocks} * kLanes);
    parallel_for_index(blocks, [&](size_t b) {
        run_start_block(unary, columns, rows, w, static_cast<uint32_t>(b) * kLanes,
                        &per_start[b * kLanes]);
    });
    uint32_t best_start = 0;
    StartBest best;
    // Ascending order with a strict comparison is what keeps the lowest start row on ties.
    for (uint32_t s = 0; s < rows; ++s) {
        if (per_start[s].total < best.total) {
            best = per_start[s];
            best_start = s;
        }
    }

    // The winning start once more, keeping where each relaxed value came from.
    std::vector<float> t(rows, kInf);
    std::vector<uint32_t> from(rows);
    std::vector<uint32_t> back(size_t{columns} * rows, 0);
    t[best_start] = unary[best_start];
    for (uint32_t c = 1; c < columns; ++c) {
        for (uint32_t r = 0; r < rows; ++r)
            from[r] = r;
        // These sweeps must keep the order and strict comparisons of run_start_block; otherwise
        // the back pointers could describe another path than the one whose end row was chosen.
        for (uint32_t r = 0; r + 1 < rows; ++r) {
            const float relaxed = t[r] + w;
            if (relaxed < t[r + 1]) {
                t[r + 1] = relaxed;
                // Copies the origin rather than the neighbour's index, so a change of several rows
                // points straight to the row it left in the previous column.
                from[r + 1] = from[r];
            }
        }
        for (uint32_t r = rows - 1; r >= 1; --r) {
            const float relaxed = t[r] + w;
            if (relaxed < t[r - 1]) {
                t[r - 1] = relaxed;
                from[r - 1] = from[r];
            }
        }
        const float* u = &unary[size_t{c} * rows];
        for (uint32_t r = 0; r < rows; ++r) {
            t[r] = u[r] + t[r];
            back[size_t{c} * rows + r] = from[r];
        }
    }
    std::vector<uint32_t> path(columns);
    path[columns - 1] = best.end;
    // Each back entry names the row used one column earlier. The walk arrives at best_start, the
    // one row of column 0 with a finite value.
    for (uint32_t c = columns - 1; c >= 1; --c)
        path[c - 1] = back[size_t{c} * rows + path[c]];
    return path;
}

std::vector<float> seam_latitudes_from_path(const std::vector<uint32_t>& path,
                                            const std::vector<ColumnSpan>& spans, uint32_t rows,
                                            float b) {
    const uint32_t n = static_cast<uint32_t>(path.size());
    const float divisor = static_cast<float>(std::max(rows, 2u) - 1);
    const auto row_latitude = [&](uint32_t r) {
        return (2.0f * b * static_cast<float>(r) / divisor - b) * kDegToRad;
    };
    std::vector<float> phi(n);
    for (uint32_t c = 0; c < n; ++c)
        phi[c] = row_latitude(path[c]);
    std::vector<float> out(n);
    const float limit = b * kDegToRad;
    const uint32_t last = rows == 0 ? 0 : rows - 1;
    for (uint32_t c = 0; c < n; ++c) {
        float sum = 0.0f;
        for (int k = -9; k <= 9; ++k)
            sum += phi[wrap_column(int64_t{c} + k, n)];
        // The mean softens steps: one column 19 rows off its neighbours moves the result by a
        // single row. On rings of fewer than 19 columns some are counted more than once, so the
        // divisor stays 19.
        float v = clamp_lo_hi(sum / 19.0f, -limit, limit);
        // Comes after the mean, which can carry a latitude out of the free rows where neighbours
        // lie higher or lower. A column with no free row keeps its smoothed value.
        if (c < spans.size() && spans[c].present) {
            v = clamp_lo_hi(v, row_latitude(std::min(last, spans[c].lo)),
                            row_latitude(std::min(last, spans[c].hi)));
        }
        out[c] = v;
    }
    return out;
}

// A grid without columns or rows passes through all stages and gives an empty list.
std::vector<float> find_seam_latitudes(const SeamGrid& grid) {
    const SeamCosts costs = seam_unary_costs(grid);
    const auto path =
        closed_seam_path(costs.unary, grid.columns, grid.rows, costs.row_change_weight);
    return seam_latitudes_from_path(path, costs.spans, grid.rows, grid.band_half_degrees);
}
