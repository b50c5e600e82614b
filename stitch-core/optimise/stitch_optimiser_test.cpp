/*
 * Runs the whole optimiser on rendered lens pairs whose spin and red gain are known, and checks
 * that the solution recovers them. Further tests switch the optional stages off, compare one
 * thread with many, and feed in extreme widths, an infinite angle and a single pixel. They share
 * one rendered pair, so a test that needs another image works on a copy.
 */
#include "optimise/stitch_optimiser.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "optimise/optimise_test_support.h"
#include "parallel/thread_pool.h"
#include "testing/synthetic_scene.h"

namespace {

const SyntheticScene& scene() {
    return shared_synthetic_scene(21);
}

FixtureLens band_lens() {
    return equator_band_lens(76.0, 104.0);
}

// Two JPEGs; DOWN spun by 0.7 degrees and a little darker in red.
const FixturePair& jpeg_pair() {
    // A local static: the pair is rendered on the first call and the same const object is returned
    // afterwards.
    static const FixturePair pair = [] {
        FixtureLens down = band_lens();
        down.yaw_degrees = 0.7;
        down.gain = {0.9, 1.0, 1.0};
        return render_fixture_pair(scene(), band_lens(), down, SourceFormat::Jpeg);
    }();
    return pair;
}

StitchSettings request() {
    return optimiser_settings(4096);
}

// The sizes are compared first because memcmp reads a.size() floats from both lists. Comparing
// bytes is stricter than ==: 0.0 and -0.0 differ, while identical NaN bits match.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool same_solution(const StitchSolution& a, const StitchSolution& b) {
    // Packs the five floats side by side so that they can be compared as bytes. Only the DOWN lens
    // needs this, as the optimiser copies the rest of the settings from the request.
    const auto lens_bits = [](const LensTransform& l) {
        return std::array<float, 5>{l.centerX, l.centerY, l.radiusScale, l.yawDegrees,
                                    l.rollDegrees};
    };
    const auto la = lens_bits(a.settings.down);
    const auto lb = lens_bits(b.settings.down);
    return std::memcmp(la.data(), lb.data(), sizeof(la)) == 0 &&
           same_floats(a.up_local_gains, b.up_local_gains) &&
           same_floats(a.down_local_gains, b.down_local_gains) &&
           same_floats(a.seam_latitudes, b.seam_latitudes) &&
           same_floats(a.seam_feathers, b.seam_feathers) &&
           std::memcmp(a.up_gains.data(), b.up_gains.data(), 12) == 0 &&
           std::memcmp(a.down_gains.data(), b.down_gains.data(), 12) == 0;
}

} // namespace

TEST(OptimiseStitch, AlignsMatchesAndFindsTheSeam) {
    const FixturePair& pair = jpeg_pair();
    const StitchSolution s = optimise_stitch(pair.up, pair.down, request(), kAnalysisWidth);
    // Only the sum is pinned: the 0.7 degrees may be split between yaw and roll in any way.
    EXPECT_NEAR(s.settings.down.yawDegrees + s.settings.down.rollDegrees, 0.7f, 0.03f);
    // Two JPEGs share the red correction: sqrt of 1 / 0.9 on DOWN.
    EXPECT_NEAR(s.down_gains[0], std::sqrt(1.0f / 0.9f), 0.005f);
    // Green was rendered with gain 1.0 on DOWN, so it stays near 1 while red goes to about 1.054.
    EXPECT_NEAR(s.down_gains[1], 1.0f, 0.005f);
    ASSERT_EQ(s.seam_latitudes.size(), kAnalysisWidth);
    ASSERT_EQ(s.seam_feathers.size(), kAnalysisWidth);
    ASSERT_EQ(s.up_local_gains.size(), kAnalysisWidth);
    // JPEG sources: neutral profile, whatever the request asks.
    EXPECT_FALSE(s.render_params.natural);
    // Only the DOWN lens changes in the settings.
    EXPECT_EQ(s.settings.presetId, "dji-avata360");
    EXPECT_EQ(s.settings.up.yawDegrees, 0.0f);
}

TEST(OptimiseStitch, FlagsOffLeaveTheRequestAndNeutralGains) {
    const FixturePair& pair = jpeg_pair();
    StitchSettings r = request();
    r.autoAlign = false;
    r.exposureMatch = false;
    // Values unlike a neutral lens, so a stage that aligned or reset it would show in the exact
    // comparisons below.
    r.down = LensTransform{0.001f, 0.002f, 1.01f, 0.3f, 0.4f};
    const StitchSolution s = optimise_stitch(pair.up, pair.down, r, kAnalysisWidth);
    EXPECT_EQ(s.settings.down.centerX, r.down.centerX);
    EXPECT_EQ(s.settings.down.yawDegrees, r.down.yawDegrees);
    EXPECT_EQ(s.settings.down.radiusScale, r.down.radiusScale);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(s.up_gains[k], 1.0f);
        EXPECT_EQ(s.down_gains[k], 1.0f);
    }
    EXPECT_EQ(s.up_local_gains, std::vector<float>(kAnalysisWidth, 1.0f));
    EXPECT_EQ(s.down_local_gains, std::vector<float>(kAnalysisWidth, 1.0f));
    EXPECT_EQ(s.seam_latitudes.size(), kAnalysisWidth);
}

TEST(OptimiseStitch, SameResultOnOneThreadAndMany) {
    const FixturePair& pair = jpeg_pair();
    const StitchSolution many = optimise_stitch(pair.up, pair.down, request(), kAnalysisWidth);
    StitchSolution one;
    // The body has finished when this call returns, so the solution is filled before it is
    // compared. The cap on threads ends with the call.
    run_with_max_threads(
        1, [&] { one = optimise_stitch(pair.up, pair.down, request(), kAnalysisWidth); });
    EXPECT_TRUE(same_solution(one, many));
}

TEST(OptimiseStitch, OddInputsFinish) {
    const FixturePair& pair = jpeg_pair();
    {
        SCOPED_TRACE("analysis width clamped into 512..1279");
        // The list length reveals the width really used: 100 and 0 are raised to 512, and 5000 is
        // lowered to 1279. Each call looks at a different list.
        EXPECT_EQ(optimise_stitch(pair.up, pair.down, request(), 100).seam_latitudes.size(), 512u);
        EXPECT_EQ(optimise_stitch(pair.up, pair.down, request(), 0).seam_feathers.size(), 512u);
        EXPECT_EQ(optimise_stitch(pair.up, pair.down, request(), 5000).up_local_gains.size(),
                  1279u);
    }
    // Only DOWN changes format. With Jpeg both sources match and the local curves are measured;
    // with Dng they are neutral, so both branches meet the infinite angle.
    for (const SourceFormat format : {SourceFormat::Jpeg, SourceFormat::Dng}) {
        SCOPED_TRACE("an infinite DOWN yaw aligns to nothing");
        FixturePair p = pair;
        p.down.format = format;
        StitchSettings r = request();
        r.down.yawDegrees = std::numeric_limits<float>::infinity();
        const StitchSolution s = optimise_stitch(p.up, p.down, r, kAnalysisWidth);
        // The requested yaw comes through unchanged in kind, yet the seam and feathers computed
        // from it must still be finite.
        EXPECT_FALSE(std::isfinite(s.settings.down.yawDegrees));
        ASSERT_EQ(s.seam_latitudes.size(), kAnalysisWidth);
        for (const float lat : s.seam_latitudes)
            EXPECT_TRUE(std::isfinite(lat));
        for (const float f : s.seam_feathers)
            EXPECT_TRUE(std::isfinite(f));
        // No DOWN sample anywhere: the gains stay neutral.
        EXPECT_EQ(s.down_gains[1], 1.0f);
    }
    {
        SCOPED_TRACE("a one-pixel pair");
        // One pixel of three floats, passed as both UP and DOWN; the seam still needs an entry for
        // every analysis column.
        LinearImage tiny;
        tiny.width = 1;
        tiny.height = 1;
        tiny.pixels = {0.5f, 0.5f, 0.5f};
        const StitchSolution s = optimise_stitch(tiny, tiny, request(), kAnalysisWidth);
        EXPECT_EQ(s.seam_latitudes.size(), kAnalysisWidth);
    }
}
