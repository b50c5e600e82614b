#include "lens/fisheye_lens.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/synthetic_scene.h"

namespace {

// Pixel (i, j) holds (i, j, 10 i + j): every bilinear read is predictable.
LinearImage ramp_image(uint32_t w, uint32_t h) {
    LinearImage img;
    img.width = w;
    img.height = h;
    img.pixels.resize(size_t{w} * h * 3);
    for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
            float* p = &img.pixels[(size_t{j} * w + i) * 3];
            p[0] = static_cast<float>(i);
            p[1] = static_cast<float>(j);
            p[2] = static_cast<float>(10 * i + j);
        }
    }
    return img;
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

} // namespace

TEST(SampleBilinear, BoundsAndValues) {
    const LinearImage img = ramp_image(5, 4);
    struct Case {
        const char* name;
        float x, y;
        bool present;
        Rgb expected;
    };
    const Case cases[] = {
        {"origin", 0.0f, 0.0f, true, {0, 0, 0}},
        {"last pixel exactly, neighbours clamp", 4.0f, 3.0f, true, {4, 3, 43}},
        {"between four pixels", 1.25f, 2.5f, true, {1.25f, 2.5f, 15.0f}},
        {"on the last column between rows", 4.0f, 0.5f, true, {4, 0.5f, 40.5f}},
        {"just left of the image", -0.001f, 1.0f, false, {}},
        {"just above the image", 1.0f, -0.001f, false, {}},
        {"just right of the image", 4.001f, 1.0f, false, {}},
        {"just below the image", 1.0f, 3.001f, false, {}},
        {"NaN x", kNaN, 1.0f, false, {}},
        {"NaN y", 1.0f, kNaN, false, {}},
        {"infinite x", kInf, 1.0f, false, {}},
        {"minus infinite y", 1.0f, -kInf, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgb = sample_bilinear(img, c.x, c.y);
        ASSERT_EQ(rgb.has_value(), c.present);
        if (!rgb) continue;
        EXPECT_FLOAT_EQ(rgb->r, c.expected.r);
        EXPECT_FLOAT_EQ(rgb->g, c.expected.g);
        EXPECT_FLOAT_EQ(rgb->b, c.expected.b);
    }
    EXPECT_FALSE(sample_bilinear(LinearImage{}, 0.0f, 0.0f));
}

TEST(FisheyeLens, AxisDirectionMapsToTheCircleCentre) {
    const LinearImage img = ramp_image(40, 30);
    const LensTransform spun{0.0f, 0.0f, 1.0f, 33.0f, -71.0f};
    for (const LensTransform& lens : {LensTransform{}, spun}) {
        const auto p = fisheye_point(4000, 3000, {0, 1, 0}, kUpAxis, 200.0f, lens);
        ASSERT_TRUE(p);
        EXPECT_FLOAT_EQ(p->x, 1999.5f);
        EXPECT_FLOAT_EQ(p->y, 1499.5f);
        // The same direction is 180 degrees from the DOWN axis.
        EXPECT_FALSE(fisheye_point(4000, 3000, {0, 1, 0}, kDownAxis, 200.0f, lens));
        EXPECT_FALSE(sample_fisheye_base(img, {0, 1, 0}, kDownAxis, 200.0f, lens));
    }
    const auto down = fisheye_point(4000, 3000, {0, -1, 0}, kDownAxis, 200.0f, LensTransform{});
    ASSERT_TRUE(down);
    EXPECT_FLOAT_EQ(down->x, 1999.5f);
    EXPECT_FLOAT_EQ(down->y, 1499.5f);
}

TEST(FisheyeLens, HalfFieldOfViewIsInsideAndTheRadiusIsTheShortSide) {
    const float fov = 200.0f;
    const float half = fov * kDegToRad * 0.5f;
    // The largest y whose angle from the UP axis still reaches half the field of view, and the
    // next float below it, which lies just beyond.
    float y = std::cos(half);
    while (std::acos(y) > half)
        y = std::nextafter(y, 2.0f);
    while (std::acos(std::nextafter(y, -2.0f)) <= half)
        y = std::nextafter(y, -2.0f);
    const float s = std::sqrt(1.0f - y * y);
    const auto edge = fisheye_point(4000, 3000, {s, y, 0.0f}, kUpAxis, fov, LensTransform{});
    ASSERT_TRUE(edge);
    const float y_out = std::nextafter(y, -2.0f);
    EXPECT_FALSE(fisheye_point(4000, 3000, {s, y_out, 0.0f}, kUpAxis, fov, LensTransform{}));
    // Direction +x at yaw and roll 0 sits to the right of the centre, at the full radius.
    EXPECT_NEAR(edge->x, 1999.5f + 1499.5f, 0.01f);
    EXPECT_NEAR(edge->y, 1499.5f, 0.01f);
}

TEST(FisheyeLens, NonFiniteInputsGiveNoSample) {
    const LinearImage img = ramp_image(64, 48);
    const LinearImage* levels[] = {&img};
    const Direction side{1.0f, 0.0f, 0.0f};
    struct Case {
        const char* name;
        Direction d;
        float fov;
        LensTransform lens;
    };
    const Case cases[] = {
        {"infinite yaw", side, 200.0f, {0, 0, 1, kInf, 0}},
        {"NaN roll", side, 200.0f, {0, 0, 1, 0, kNaN}},
        {"infinite roll", side, 200.0f, {0, 0, 1, 0, -kInf}},
        {"NaN centre", side, 200.0f, {kNaN, 0, 1, 0, 0}},
        {"infinite radius", side, 200.0f, {0, 0, kInf, 0, 0}},
        {"NaN direction", {kNaN, kNaN, kNaN}, 200.0f, {}},
        {"NaN field of view", side, kNaN, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(sample_fisheye_base(img, c.d, kDownAxis, c.fov, c.lens));
        EXPECT_FALSE(sample_fisheye(levels, c.d, kDownAxis, c.fov, c.lens).has_sample());
    }
}

TEST(FisheyeLens, EveryLevelMustCoverThePoint) {
    const LinearImage base = ramp_image(4, 4);
    const LinearImage half = ramp_image(2, 2);
    const LinearImage* one[] = {&base};
    const LinearImage* two[] = {&base, &half};
    // fov 180 and radius 1.5: direction +x lands on (3, 1.5), the rim of the 4 x 4 base level.
    // At half size that is (1.25, 0.5): outside the 2 x 2 level.
    const Direction rim{1.0f, 0.0f, 0.0f};
    const auto p = fisheye_point(4, 4, rim, kUpAxis, 180.0f, LensTransform{});
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->x, 3.0f, 1e-5f);
    ASSERT_LE(p->x, 3.0f);
    EXPECT_TRUE(sample_fisheye(one, rim, kUpAxis, 180.0f, LensTransform{}).has_sample());
    EXPECT_FALSE(sample_fisheye(two, rim, kUpAxis, 180.0f, LensTransform{}).has_sample());

    // At the centre both levels answer, level 1 at the scaled point ((1.5 + 0.5) / 2 - 0.5).
    const LensSamples centre = sample_fisheye(two, {0, 1, 0}, kUpAxis, 180.0f, LensTransform{});
    ASSERT_EQ(centre.count, 2u);
    EXPECT_FLOAT_EQ(centre.level[0].r, 1.5f);
    EXPECT_FLOAT_EQ(centre.level[1].r, 0.5f);
    EXPECT_FALSE(sample_fisheye({}, {0, 1, 0}, kUpAxis, 180.0f, LensTransform{}).has_sample());
}

// The sampler against the fixture's own inverse of the lens model: a sign or axis slip in
// either would make the optimiser absorb it as a wrong spin or centre.
TEST(FisheyeLens, RoundTripsWithTheFixtureRenderer) {
    const SyntheticScene scene = make_synthetic_scene(7);
    FixtureLens fl;
    fl.width = 1024;
    fl.height = 768;
    fl.fov_degrees = 200.0;
    fl.center_x = 0.013;
    fl.center_y = -0.009;
    fl.radius_scale = 1.04;
    fl.yaw_degrees = 7.3;
    fl.roll_degrees = -4.1;
    fl.supersample = 2;
    fl.min_theta_degrees = 60.0;
    fl.max_theta_degrees = 100.0;
    const LensTransform lens{0.013f, -0.009f, 1.04f, 7.3f, -4.1f};

    std::mt19937_64 rng(99);
    std::normal_distribution<double> normal;
    for (const double axis : {kFixtureUpAxis, kFixtureDownAxis}) {
        SCOPED_TRACE(axis > 0 ? "UP" : "DOWN");
        const LinearImage img = render_fisheye(scene, fl, axis);
        int checked = 0;
        double abs_error_sum = 0.0;
        double abs_error_max = 0.0;
        while (checked < 1000) {
            SceneDirection d{normal(rng), normal(rng), normal(rng)};
            const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
            d = {d.x / n, d.y / n, d.z / n};
            // Only the rendered window (60..100 degrees from the axis) holds the scene.
            if (axis * d.y > std::cos(61.0 * 3.14159265358979 / 180.0)) continue;
            const Direction df{static_cast<float>(d.x), static_cast<float>(d.y),
                               static_cast<float>(d.z)};
            const auto p =
                fisheye_point(img.width, img.height, df, static_cast<float>(axis), 200.0f, lens);
            if (!p) continue;
            const auto back = fixture_pixel_direction(fl, axis, p->x, p->y);
            ASSERT_TRUE(back);
            // Single-precision mapping: about 1e-4 pixel of 0.26 degrees each.
            EXPECT_NEAR(back->x, d.x, 2e-5);
            EXPECT_NEAR(back->y, d.y, 2e-5);
            EXPECT_NEAR(back->z, d.z, 2e-5);

            const auto rgb = sample_fisheye_base(img, df, static_cast<float>(axis), 200.0f, lens);
            if (!rgb) continue; // beyond the image's top or bottom edge
            const auto truth = scene_radiance(scene, d);
            for (const double e : {rgb->r - truth[0], rgb->g - truth[1], rgb->b - truth[2]}) {
                abs_error_sum += std::abs(e);
                abs_error_max = std::max(abs_error_max, std::abs(e));
            }
            ++checked;
        }
        // Bilinear reads of pixel averages of 3..6 degree waves at about 3.7 pixels per degree:
        // a few thousandths on average; a wrong mapping would be off by the scene's contrast.
        EXPECT_LT(abs_error_sum / (3 * checked), 0.006);
        EXPECT_LT(abs_error_max, 0.05);
    }
}

TEST(FisheyeLens, ReducedSourceLensLandsWhereTheBlockMeanHoldsTheSourcePoint) {
    // A copy reduced by factor k holds source pixel x at (x - (k - 1) / 2) / k. The carried-over
    // lens must put every direction there, whatever the centre offsets, radius scale, turns and
    // remainders of the sides.
    struct Case {
        uint32_t width, height, factor;
        LensTransform lens;
    };
    const Case cases[] = {
        {4000, 4000, 4, LensTransform{0.0f, 0.0f, 1.0f, 0.0f, 180.0f}},
        {4003, 3001, 2, LensTransform{0.004f, -0.003f, 0.98f, 2.0f, -1.5f}},
        {2050, 2047, 8, LensTransform{-0.002f, 0.005f, 1.02f, -3.0f, 2.0f}},
    };
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> angle(-3.14159f, 3.14159f);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << " / " << c.factor);
        const LensTransform reduced = lens_for_reduced_source(c.lens, c.width, c.height, c.factor);
        EXPECT_EQ(reduced.yawDegrees, c.lens.yawDegrees);
        EXPECT_EQ(reduced.rollDegrees, c.lens.rollDegrees);
        const float k = static_cast<float>(c.factor);
        int compared = 0;
        for (int i = 0; i < 400; ++i) {
            const Direction d = direction_from_lat_lon(angle(rng) / 2.0f, angle(rng));
            for (const float axis : {kUpAxis, kDownAxis}) {
                const auto full = fisheye_point(c.width, c.height, d, axis, 200.0f, c.lens);
                const auto small = fisheye_point(c.width / c.factor, c.height / c.factor, d, axis,
                                                 200.0f, reduced);
                ASSERT_EQ(full.has_value(), small.has_value());
                if (!full) continue;
                EXPECT_NEAR(small->x, (full->x - (k - 1.0f) / 2.0f) / k, 2e-3f);
                EXPECT_NEAR(small->y, (full->y - (k - 1.0f) / 2.0f) / k, 2e-3f);
                ++compared;
            }
        }
        EXPECT_GT(compared, 300);
    }
    // Nothing to carry over without a reduction.
    const LensTransform lens{0.01f, 0.02f, 0.9f, 1.0f, 2.0f};
    const LensTransform same = lens_for_reduced_source(lens, 4000, 4000, 1);
    EXPECT_EQ(same.centerX, lens.centerX);
    EXPECT_EQ(same.radiusScale, lens.radiusScale);
}
