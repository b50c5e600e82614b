#include "optimise/seam_path.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lens/fisheye_lens.h"
#include "optimise/optimise_test_support.h"
#include "optimise/seam_feathers.h"
#include "testing/synthetic_scene.h"

namespace {

constexpr float kDeg = 0.017453292f;

StitchSettings preset(uint16_t version, float fov) {
    StitchSettings s;
    s.presetId = "dji-avata360";
    s.presetVersion = version;
    s.fovDegrees = fov;
    return s;
}

} // namespace

TEST(SeamBand, RowsAndHalfWidth) {
    struct Case {
        const char* name;
        StitchSettings settings;
        uint32_t rows;
        float half;
        bool corridor;
    };
    StitchSettings other = preset(2, 200.0f);
    other.presetId = "other";
    const Case cases[] = {
        {"fov 200, version 1: limited to 1.5", preset(1, 200.0f), 65, 1.5f, false},
        {"fov 200, version 2", preset(2, 200.0f), 129, 9.5f, true},
        {"fov 120: at least 1", preset(2, 120.0f), 129, 1.0f, true},
        {"fov 184, version 2", preset(3, 184.0f), 129, 1.5f, true},
        {"another preset follows version 1", other, 65, 1.5f, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SeamBand b = seam_band(c.settings);
        EXPECT_EQ(b.rows, c.rows);
        EXPECT_FLOAT_EQ(b.half_degrees, c.half);
        EXPECT_EQ(b.corridor, c.corridor);
    }
}

TEST(SeamCorridor, Knots) {
    struct Case {
        float p, lower, upper;
    };
    const Case cases[] = {
        {0.0f, -6.3f, 6.3f},     {0.55f, -2.0f, 3.0f},
        {0.265f, -4.9f, 5.13f},  {1.0f, -6.3f, 6.3f},
        {0.835f, -4.15f, 5.04f}, {std::numeric_limits<float>::quiet_NaN(), -6.3f, 6.3f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.p);
        const CorridorBounds b = seam_corridor(c.p);
        EXPECT_NEAR(b.lower, c.lower, 1e-4f);
        EXPECT_NEAR(b.upper, c.upper, 1e-4f);
    }
}

TEST(SeamPath, HandMadeGrids) {
    // Agreement everywhere: only the pull to the middle row differs between rows.
    {
        SCOPED_TRACE("all costs 0");
        const SeamGrid g = flat_grid(512, false);
        const SeamCosts costs = seam_unary_costs(g);
        const auto path = closed_seam_path(costs.unary, g.columns, g.rows, costs.row_change_weight);
        for (const uint32_t r : path)
            EXPECT_EQ(r, 32u);
        for (const float lat : find_seam_latitudes(g))
            EXPECT_EQ(lat, 0.0f);
        const auto f = seam_feathers(g, find_seam_latitudes(g), {0.3f, 4});
        for (const float v : f)
            EXPECT_FLOAT_EQ(v, 0.3f * kDeg);
    }
    {
        SCOPED_TRACE("all cells invalid");
        SeamGrid g = flat_grid(512, true);
        for (SeamCell& c : g.cells)
            c.valid = false;
        const SeamCosts costs = seam_unary_costs(g);
        for (const ColumnSpan& s : costs.spans)
            EXPECT_FALSE(s.present);
        for (const float lat : find_seam_latitudes(g)) {
            EXPECT_LE(std::abs(lat), 9.5f * kDeg);
        }
        for (const float v : seam_feathers(g, find_seam_latitudes(g), {20.0f, 4})) {
            EXPECT_GE(v, 0.05f * kDeg * 0.999f);
            EXPECT_LE(v, 0.5f * kDeg);
        }
    }
    {
        SCOPED_TRACE("a block of columns without DOWN samples");
        SeamGrid g = flat_grid(512, false);
        for (uint32_t c = 200; c < 240; ++c) {
            for (uint32_t r = 0; r < g.rows; ++r)
                g.at(c, r).valid = false;
        }
        const SeamCosts costs = seam_unary_costs(g);
        for (uint32_t r = 0; r < g.rows; ++r) {
            EXPECT_GE(costs.unary[size_t{220} * g.rows + r], 1000.0f);
        }
        EXPECT_FALSE(costs.spans[220].present);
        ASSERT_TRUE(costs.spans[100].present);
        EXPECT_EQ(costs.spans[100].lo, 0u);
        EXPECT_EQ(costs.spans[100].hi, 64u);
        const auto lat = find_seam_latitudes(g);
        EXPECT_EQ(lat[100], 0.0f);
        for (const float v : lat)
            EXPECT_LE(std::abs(v), 1.5f * kDeg);
    }
}

TEST(SeamPath, DegenerateGridsFinish) {
    // Hand-made grids outside what the optimiser builds: a band of zero width, a single row.
    for (const uint32_t rows : {1u, 3u}) {
        SCOPED_TRACE(rows);
        SeamGrid g = flat_grid(64, true);
        g.rows = rows;
        g.band_half_degrees = 0.0f;
        g.cells.assign(size_t{64} * rows, SeamCell{0.0f, 0.3f, 0.3f, true, true, true});
        const auto lat = find_seam_latitudes(g);
        ASSERT_EQ(lat.size(), 64u);
        for (const float v : lat)
            EXPECT_EQ(v, 0.0f);
        EXPECT_EQ(seam_feathers(g, lat, {0.5f, 4}).size(), 64u);
    }
}

TEST(SeamPath, ClosesAcrossColumnZero) {
    // Rows below 50 are expensive on both sides of column 0: the path rises there, and the step
    // from the last column back to the first is priced, so both ends meet.
    SeamGrid g = flat_grid(512, false);
    for (uint32_t c = 0; c < g.columns; ++c) {
        if (c >= 40 && c < 472) continue;
        for (uint32_t r = 0; r < 50; ++r)
            g.at(c, r).cost = 3.0f;
    }
    const SeamCosts costs = seam_unary_costs(g);
    const auto path = closed_seam_path(costs.unary, g.columns, g.rows, costs.row_change_weight);
    EXPECT_GE(path[0], 50u);
    EXPECT_GE(path[511], 50u);
    EXPECT_LE(std::abs(int(path[0]) - int(path[511])), 1);
    EXPECT_EQ(path[256], 32u);
    const auto lat = seam_latitudes_from_path(path, costs.spans, g.rows, g.band_half_degrees);
    EXPECT_NEAR(lat[0], lat[511], 0.05f * kDeg);
}

TEST(SeamPath, Version2StaysInsideTheCorridor) {
    // Rows from +4.5 degrees up are cheap everywhere and pull the path up, rows from 1.5 up
    // are cheaper than the rest; where the corridor ends lower (upper bound 3.0 degrees at
    // p = 0.55) the penalty and the span clamp keep the seam inside, below the margin of half a
    // degree, even where the 19-column mean reaches over into columns outside.
    SeamGrid g = flat_grid(1024, true);
    for (uint32_t c = 0; c < g.columns; ++c) {
        for (uint32_t r = 0; r < g.rows; ++r) {
            const float lat = seam_row_degrees(r, g.rows, g.band_half_degrees);
            g.at(c, r).cost = lat > 4.5f ? 0.0f : lat > 1.5f ? 1.0f : 2.0f;
        }
    }
    const SeamCosts costs = seam_unary_costs(g);
    const auto lat = find_seam_latitudes(g);
    for (uint32_t c = 0; c < g.columns; ++c) {
        const CorridorBounds b = seam_corridor(c / 1024.0f);
        EXPECT_LE(lat[c] / kDeg, b.upper + 1e-3f) << c;
        EXPECT_GE(lat[c] / kDeg, b.lower - 1e-3f) << c;
        if (costs.spans[c].present) {
            const float hi = seam_row_degrees(costs.spans[c].hi, g.rows, g.band_half_degrees);
            EXPECT_LE(lat[c] / kDeg, hi + 1e-4f) << c;
        }
    }
    // The top of the penalty-free rows: 3.0 less the half-degree margin.
    const float span_top = seam_row_degrees(costs.spans[563].hi, g.rows, g.band_half_degrees);
    EXPECT_GT(span_top, 2.3f);
    EXPECT_LT(span_top, 2.6f);
    EXPECT_GT(lat[563] / kDeg, 1.5f);
    EXPECT_GT(lat[50] / kDeg, 4.5f); // free to follow the cheap rows
}

namespace {

const SyntheticScene& scene() {
    return shared_synthetic_scene(5);
}

FixtureLens band_lens() {
    return equator_band_lens(86.0, 94.0);
}

// Brightens one lens threefold in a patch spanning longitudes -10..10 degrees around
// `longitude` and the given latitudes: a spot the other lens does not see.
void add_blob(LinearImage& img, const FixtureLens& lens, double axis, double longitude,
              double lat_lo, double lat_hi) {
    for (uint32_t y = 0; y < img.height; ++y) {
        for (uint32_t x = 0; x < img.width; ++x) {
            const auto d = fixture_pixel_direction(lens, axis, x, y);
            if (!d) continue;
            const double lat = std::asin(std::clamp(d->y, -1.0, 1.0)) * 180.0 / 3.14159265358979;
            const double lon = std::atan2(d->x, d->z) * 180.0 / 3.14159265358979;
            if (lat < lat_lo || lat > lat_hi || std::abs(lon - longitude) > 10.0) continue;
            for (int k = 0; k < 3; ++k)
                img.pixels[(size_t{y} * img.width + x) * 3 + k] *= 3.0f;
        }
    }
}

} // namespace

// Where one lens sees a bright spot the other does not, the seam passes on the far side of it,
// so the spot is shown by the lens that sees it.
TEST(SeamPath, ShowsTheBrighterLensWhereTheyDisagree) {
    const StitchSettings settings = preset(1, 200.0f);
    const LinearImage up = render_fisheye(scene(), band_lens(), kFixtureUpAxis);
    const LinearImage down = render_fisheye(scene(), band_lens(), kFixtureDownAxis);
    const ColourGains gains;
    const LocalGainCurves curves = neutral_gain_curves(1024);
    struct Case {
        const char* name;
        bool down_side;
    };
    for (const Case c : {Case{"DOWN sees a spot above the equator", true},
                         Case{"UP sees a spot below the equator", false}}) {
        SCOPED_TRACE(c.name);
        LinearImage u = up;
        LinearImage d = down;
        // Longitude 90 degrees is column 256 of 1024.
        if (c.down_side) {
            add_blob(d, band_lens(), kFixtureDownAxis, 90.0, 0.2, 0.8);
        } else {
            add_blob(u, band_lens(), kFixtureUpAxis, 90.0, -0.8, -0.2);
        }
        const SeamGrid grid = build_seam_grid(u, d, settings, gains, curves, 1024);
        const auto lat = find_seam_latitudes(grid);
        if (c.down_side) {
            EXPECT_GT(lat[256] / kDeg, 0.8f);
        } else {
            EXPECT_LT(lat[256] / kDeg, -0.8f);
        }
        // Far from the spot the seam stays near the equator.
        EXPECT_LT(std::abs(lat[768] / kDeg), 0.3f);
        const auto f = seam_feathers(grid, lat, {0.5f, 4});
        EXPECT_FLOAT_EQ(f[256], 0.1f * kDeg);
    }
}
