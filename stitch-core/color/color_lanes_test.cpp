#include "color/color_lanes.h"

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "color/busy_adjustments_test_support.h"
#include "color/color_tone.h"

namespace {

struct Planes {
    std::vector<float> r, g, b;
};

// Runs color_pixels with the dispatch held to one target.
Planes graded_on(int64_t target, const ColorPlan& plan, Planes in) {
    hwy::SetSupportedTargetsForTest(target);
    color_pixels(plan, in.r.data(), in.g.data(), in.b.data(), in.r.size());
    hwy::SetSupportedTargetsForTest(0);
    return in;
}

TEST(ColorLanes, EveryVectorLevelGivesTheScalarLevelsBits) {
    // A fused multiply-add, another exponential or a different tail would move a last bit on
    // some machines; every level this machine runs must agree with the scalar one exactly, over
    // the busy settings (every power and exponential in use), the natural profile, negative
    // vibrance, and inputs at the edges: black, below the black threshold, subnormal, far above
    // white, and a length that leaves a tail on every vector width.
    const ColorAdjustments busy = busy_color_adjustments();
    ColorAdjustments dull = busy;
    dull.vibrance = -60.0f;
    dull.brightness = 80.0f;
    dull.contrast = -90.0f;
    dull.exposureEv = 3.0f;
    RenderParams natural;
    natural.natural = true;
    natural.base_exposure_ev = 0.4f;
    natural.saturation_offset = 8.0f;
    natural.vibrance_offset = 12.0f;
    const std::pair<ColorAdjustments, RenderParams> setups[] = {
        {busy, {}}, {busy, natural}, {dull, {}}, {dull, natural}};

    std::mt19937 rng(5);
    std::uniform_real_distribution<float> wide(-0.2f, 1.8f);
    std::uniform_real_distribution<float> dark(0.0f, 0.002f);
    Planes in;
    const float edges[] = {0.0f, 1e-8f, 1e-7f, 2e-7f, 1e-39f, 1.0f, 0.18f, 4.0f, 1e6f, -0.5f};
    for (float e : edges)
        for (float f : edges)
            in.r.push_back(e), in.g.push_back(f), in.b.push_back(e);
    for (int i = 0; i < 3001; ++i) {
        auto& dist = i % 3 == 0 ? dark : wide;
        in.r.push_back(dist(rng)), in.g.push_back(dist(rng)), in.b.push_back(dist(rng));
    }
    for (const auto& [adjust, params] : setups) {
        const ColorPlan plan = make_color_plan(adjust, params);
        ASSERT_FALSE(plan.identity);
        const Planes want = graded_on(HWY_SCALAR, plan, in);
        for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
            SCOPED_TRACE(hwy::TargetName(target));
            const Planes got = graded_on(target, plan, in);
            for (size_t i = 0; i < in.r.size(); ++i) {
                ASSERT_EQ(std::bit_cast<uint32_t>(got.r[i]), std::bit_cast<uint32_t>(want.r[i]))
                    << i << " " << in.r[i];
                ASSERT_EQ(std::bit_cast<uint32_t>(got.g[i]), std::bit_cast<uint32_t>(want.g[i]))
                    << i << " " << in.g[i];
                ASSERT_EQ(std::bit_cast<uint32_t>(got.b[i]), std::bit_cast<uint32_t>(want.b[i]))
                    << i << " " << in.b[i];
            }
        }
    }
}

} // namespace
