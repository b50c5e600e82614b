#include "optimise/exposure_match.h"

#include <cmath>

#include <gtest/gtest.h>

#include "testing/synthetic_scene.h"

namespace {

constexpr uint32_t kWidth = 1024;

const SyntheticScene& scene() {
    return shared_synthetic_scene(11);
}

FixtureLens band_lens() {
    return equator_band_lens(82.0, 98.0);
}

const LinearImage& up_image() {
    static const LinearImage up = render_fisheye(scene(), band_lens(), kFixtureUpAxis);
    return up;
}

FixturePair pair_with(const FixtureLens& down, SourceFormat format) {
    FixturePair pair{up_image(), render_fisheye(scene(), down, kFixtureDownAxis)};
    pair.up.format = format;
    pair.down.format = format;
    return pair;
}

StitchSettings band_settings() {
    StitchSettings s;
    s.fovDegrees = 200.0f;
    s.exposureMatch = true;
    return s;
}

} // namespace

TEST(ColourGains, SplitOrBringDownToUp) {
    struct Case {
        const char* name;
        SourceFormat format;
        std::array<double, 3> down_gain;
        bool saturate_up_red;
        std::array<float, 3> up, down; // expected
        float tol;
    };
    const float s15 = std::sqrt(1.5f);
    const float s08 = std::sqrt(1.0f / 0.8f);
    const float s125 = std::sqrt(1.0f / 1.25f);
    // The lenses read the same scene on different pixel grids: ratios carry a few thousandths
    // of interpolation noise; clamped ratios are exact.
    const Case cases[] = {
        {"two JPEGs, DOWN a fifth darker in red, brighter in blue",
         SourceFormat::Jpeg,
         {0.8, 1.0, 1.25},
         false,
         {1 / s08, 1.0f, 1 / s125},
         {s08, 1.0f, s125},
         0.005f},
        {"one DNG: DOWN takes the medians",
         SourceFormat::Dng,
         {0.8, 1.0, 1.25},
         false,
         {1, 1, 1},
         {1.25f, 1.0f, 0.8f},
         0.005f},
        {"UP twice as bright: every ratio clamps at 1.5",
         SourceFormat::Jpeg,
         {0.5, 0.5, 0.5},
         false,
         {1 / s15, 1 / s15, 1 / s15},
         {s15, s15, s15},
         1e-6f},
        {"UP red saturated: red has no values",
         SourceFormat::Jpeg,
         {0.8, 1.0, 1.25},
         true,
         {1.0f, 1.0f, 1 / s125},
         {1.0f, 1.0f, s125},
         0.005f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureLens down = band_lens();
        down.gain = c.down_gain;
        FixturePair pair = pair_with(down, c.format);
        if (c.format == SourceFormat::Dng) pair.up.format = SourceFormat::Jpeg;
        if (c.saturate_up_red) {
            for (size_t i = 0; i < pair.up.pixels.size(); i += 3)
                pair.up.pixels[i] = 0.99f;
        }
        const ColourGains g = measure_colour_gains(pair.up, pair.down, band_settings(), kWidth);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(g.up[k], c.up[k], c.tol) << "channel " << k;
            EXPECT_NEAR(g.down[k], c.down[k], c.tol) << "channel " << k;
        }
    }
}

TEST(LocalGainCurves, ClampedWhenTheGapIsTooWide) {
    FixtureLens down = band_lens();
    down.gain = {0.5, 0.5, 0.5};
    const FixturePair pair = pair_with(down, SourceFormat::Jpeg);
    const ColourGains g = measure_colour_gains(pair.up, pair.down, band_settings(), kWidth);
    const LocalGainCurves curves =
        measure_local_gain_curves(pair.up, pair.down, band_settings(), g, kWidth);
    ASSERT_EQ(curves.up.size(), kWidth);
    // 2 / 1.5 left after the colour gains: clamped to 1.28 per point, 1.22 after the filters.
    for (uint32_t c = 0; c < kWidth; ++c) {
        EXPECT_FLOAT_EQ(curves.up[c], 1.0f / std::sqrt(1.22f));
        EXPECT_FLOAT_EQ(curves.down[c], std::sqrt(1.22f));
    }
}

TEST(LocalGainCurves, FollowAGainThatVariesWithLongitude) {
    // DOWN darker by up to 12 % on one side of the sphere and brighter on the other.
    const auto gain_of = [](double longitude) { return 1.0 + 0.12 * std::sin(longitude); };
    FixtureLens down = band_lens();
    down.gain_at = [&](SceneDirection d) { return gain_of(std::atan2(d.x, d.z)); };
    const FixturePair pair = pair_with(down, SourceFormat::Jpeg);
    const ColourGains g = measure_colour_gains(pair.up, pair.down, band_settings(), kWidth);
    const LocalGainCurves curves =
        measure_local_gain_curves(pair.up, pair.down, band_settings(), g, kWidth);
    for (uint32_t c = 0; c < kWidth; c += 8) {
        const double longitude = 2.0 * 3.14159265358979 * (0.5 - c / double(kWidth));
        // What the projection shows: UP and DOWN after both corrections agree again, within
        // the smoothing of the median and mean filters over a few degrees.
        const double up_seen = g.up[1] * curves.up[c];
        const double down_seen = gain_of(longitude) * g.down[1] * curves.down[c];
        EXPECT_NEAR(down_seen / up_seen, 1.0, 0.01) << "column " << c;
        EXPECT_NEAR(curves.up[c] * curves.down[c], 1.0f, 1e-6f);
    }
}

TEST(LocalGainCurves, FiltersWrapAndFallBackToOne) {
    // One column without records (1) among columns of 1.1: the median restores its neighbours'
    // value, across the wrap at column 0 as well.
    std::vector<float> r(600, 1.1f);
    r[0] = 1.0f;
    const LocalGainCurves curves = gain_curves_from_ratios(r);
    for (const uint32_t c : {0u, 1u, 599u}) {
        EXPECT_FLOAT_EQ(curves.down[c], std::sqrt(1.1f)) << c;
    }
    EXPECT_TRUE(gain_curves_from_ratios({}).up.empty());
}
