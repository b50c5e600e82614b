#include "optimise/lens_alignment.h"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "lens/fisheye_lens.h"
#include "optimise/lens_pair.h"
#include "optimise/optimise_test_support.h"
#include "testing/synthetic_scene.h"

namespace {

constexpr uint32_t kWidth = 1024;
constexpr uint32_t kImageW = 1024;
constexpr uint32_t kImageH = 768;

const SyntheticScene& scene() {
    return shared_synthetic_scene(3);
}

// Only the band the alignment reads (latitudes within about 14 degrees) is rendered, at
// kImageW x kImageH.
FixtureLens band_lens() {
    return equator_band_lens(76.0, 100.0);
}

// The UP fisheye never changes between cases: render it once.
const LinearImage& up_image() {
    static const LinearImage up = render_fisheye(scene(), band_lens(), kFixtureUpAxis);
    return up;
}

FixturePair pair_with_down(const FixtureLens& down, SourceFormat format) {
    FixturePair pair{up_image(), render_fisheye(scene(), down, kFixtureDownAxis)};
    pair.up.format = format;
    pair.down.format = format;
    return pair;
}

StitchSettings align_settings() {
    return optimiser_settings(4096);
}

LensTransform as_transform(const FixtureLens& l) {
    return LensTransform{static_cast<float>(l.center_x), static_cast<float>(l.center_y),
                         static_cast<float>(l.radius_scale), static_cast<float>(l.yaw_degrees),
                         static_cast<float>(l.roll_degrees)};
}

// RMS distance in DOWN pixels between where the found and the true lens put the overlap band.
double reprojection_rms(const LensTransform& found, const LensTransform& truth) {
    double sum = 0.0;
    int count = 0;
    for (uint32_t c = 0; c < kWidth; c += 4) {
        for (float lat = -6.0f; lat <= 6.0f; lat += 2.0f) {
            const Direction d = grid_direction(c, kWidth, lat);
            const auto a = fisheye_point(kImageW, kImageH, d, kDownAxis, 200.0f, found);
            const auto b = fisheye_point(kImageW, kImageH, d, kDownAxis, 200.0f, truth);
            if (!a || !b) continue;
            sum += (a->x - b->x) * (a->x - b->x) + (a->y - b->y) * (a->y - b->y);
            ++count;
        }
    }
    return std::sqrt(sum / count);
}

bool same_bits(const LensTransform& a, const LensTransform& b) {
    return std::bit_cast<uint32_t>(a.centerX) == std::bit_cast<uint32_t>(b.centerX) &&
           std::bit_cast<uint32_t>(a.centerY) == std::bit_cast<uint32_t>(b.centerY) &&
           std::bit_cast<uint32_t>(a.radiusScale) == std::bit_cast<uint32_t>(b.radiusScale) &&
           std::bit_cast<uint32_t>(a.yawDegrees) == std::bit_cast<uint32_t>(b.yawDegrees) &&
           std::bit_cast<uint32_t>(a.rollDegrees) == std::bit_cast<uint32_t>(b.rollDegrees);
}

} // namespace

// The DOWN fisheye is rendered with a known lens; the search starts from the neutral lens.
// DOWN's image depends on yaw + roll only, so the spin is checked as that sum.
TEST(LensAlignment, RecoversInjectedDownMisalignment) {
    struct Case {
        const char* name;
        SourceFormat format; // any DNG selects the grid search
        double spin, cx, cy, radius;
        std::array<double, 3> gain;
        double spin_tol, centre_tol, radius_tol; // < 0: not checked
        double rms_tol;                          // < 0: not checked
    };
    const Case cases[] = {
        // Grid: 0.25 degree steps, so within half a step; centre and radius never move.
        {"grid, spin", SourceFormat::Dng, 1.25, 0, 0, 1, {1, 1, 1}, 0.125, 0, 0, -1},
        {"grid, spin, brighter DOWN",
         SourceFormat::Dng,
         1.25,
         0,
         0,
         1,
         {1.2, 1.2, 1.2},
         0.125,
         0,
         0,
         -1},
        {"grid, spin beyond two degrees",
         SourceFormat::Dng,
         -3.1,
         0,
         0,
         1,
         {1, 1, 1},
         0.125,
         0,
         0,
         -1},
        {"descent, spin", SourceFormat::Jpeg, 1.1, 0, 0, 1, {1, 1, 1}, 0.03, 0.0005, 0.001, -1},
        {"descent, every parameter",
         SourceFormat::Jpeg,
         0.6,
         0.001,
         -0.0012,
         1.004,
         {1, 1, 1},
         0.03,
         0.0005,
         0.001,
         -1},
        {"descent, combined with per-channel gain",
         SourceFormat::Jpeg,
         -0.8,
         0.001,
         0.0008,
         0.996,
         {1.1, 0.95, 1.2},
         -1,
         -1,
         -1,
         0.5},
        {"descent, large spin and radius with per-channel gain",
         SourceFormat::Jpeg,
         -2.2,
         -0.002,
         0.0005,
         0.99,
         {1.1, 0.95, 1.2},
         -1,
         -1,
         -1,
         0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FixtureLens truth = band_lens();
        truth.yaw_degrees = c.spin;
        truth.center_x = c.cx;
        truth.center_y = c.cy;
        truth.radius_scale = c.radius;
        truth.gain = c.gain;
        const FixturePair pair = pair_with_down(truth, c.format);
        const LensTransform found = align_down_lens(pair.up, pair.down, align_settings(), kWidth);
        if (c.spin_tol >= 0) {
            EXPECT_NEAR(found.yawDegrees + found.rollDegrees, c.spin, c.spin_tol);
        }
        if (c.centre_tol >= 0) {
            EXPECT_NEAR(found.centerX, c.cx, c.centre_tol);
            EXPECT_NEAR(found.centerY, c.cy, c.centre_tol);
        }
        if (c.radius_tol >= 0) {
            EXPECT_NEAR(found.radiusScale, c.radius, c.radius_tol);
        }
        if (c.rms_tol >= 0) {
            EXPECT_LT(reprojection_rms(found, as_transform(truth)), c.rms_tol);
        }
    }
}

// Alignment runs before exposure matching, so with a DNG source the lenses may differ by any
// global gain: a darker DOWN raw, a camera JPEG beside a raw. The grid must find the same spin.
// The camera mounts DOWN turned by 180 degrees; here it sits one degree further.
TEST(LensAlignment, GridSpinIgnoresAGainOnEitherLens) {
    struct Case {
        const char* name;
        SourceFormat up_format;
        double up_gain;
        double down_gain;
    };
    const Case cases[] = {
        {"two DNGs", SourceFormat::Dng, 1.0, 1.0},
        {"two DNGs, DOWN at half", SourceFormat::Dng, 1.0, 0.5},
        {"two DNGs, DOWN at a quarter", SourceFormat::Dng, 1.0, 0.25},
        {"two DNGs, UP at 0.4", SourceFormat::Dng, 0.4, 1.0},
        {"a JPEG UP beside a DNG DOWN at 0.57", SourceFormat::Jpeg, 1.0, 0.57},
    };
    StitchSettings settings = align_settings();
    settings.down.rollDegrees = 180.0f;
    FixtureLens truth = band_lens();
    truth.roll_degrees = 181.0;
    const FixturePair shot = pair_with_down(truth, SourceFormat::Dng);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scene is rendered in linear light: a gain on the pixels is a gain on the lens.
        FixturePair pair = shot;
        pair.up.format = c.up_format;
        for (float& v : pair.up.pixels)
            v *= static_cast<float>(c.up_gain);
        for (float& v : pair.down.pixels)
            v *= static_cast<float>(c.down_gain);
        const LensTransform found = align_down_lens(pair.up, pair.down, settings, kWidth);
        EXPECT_NEAR(found.yawDegrees + found.rollDegrees, 181.0, 0.125);
        EXPECT_EQ(found.centerX, 0.0f);
        EXPECT_EQ(found.radiusScale, 1.0f);
    }
}

TEST(LensAlignment, UnmeasurableScenesLeaveTheLensAlone) {
    const FixturePair bright = pair_with_down(band_lens(), SourceFormat::Jpeg);
    // Every luma below 0.015: no point qualifies, every candidate costs +infinity.
    FixturePair dark = bright;
    for (LinearImage* img : {&dark.up, &dark.down}) {
        for (float& v : img->pixels)
            v *= 0.02f;
    }
    StitchSettings s = align_settings();
    s.down = LensTransform{0.0031f, -0.0017f, 1.0093f, 0.37f, -1.21f};
    EXPECT_TRUE(std::isinf(sample_overlap(dark.up, dark.down, s, s.down, kWidth)));
    EXPECT_TRUE(same_bits(descend_down(dark.up, dark.down, s, kWidth), s.down));

    // An infinite DOWN yaw (a request may carry 1e39) maps nothing: neither search moves it,
    // and nothing reads outside the images.
    for (const SourceFormat format : {SourceFormat::Jpeg, SourceFormat::Dng}) {
        SCOPED_TRACE(format == SourceFormat::Dng ? "grid" : "descent");
        StitchSettings inf = align_settings();
        inf.down.yawDegrees = std::numeric_limits<float>::infinity();
        LinearImage up = bright.up;
        up.format = format;
        const LensTransform found = align_down_lens(up, bright.down, inf, kWidth);
        EXPECT_TRUE(std::isinf(found.yawDegrees) || std::isnan(found.yawDegrees));
        EXPECT_EQ(found.centerX, 0.0f);
        EXPECT_EQ(found.radiusScale, 1.0f);
    }
}

