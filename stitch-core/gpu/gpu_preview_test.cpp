/*
 * Checks the CPU side of the preview pass against hand-computed values, with no graphics device.
 * The tests follow the data: sources are reduced and resampled, the seam profile, parameter block
 * and view terms are built, then linear output is encoded as bytes. Two fixtures feed the source
 * tests: a ramp whose pixels reveal where a read landed, and a flat image that carries metadata.
 * Exact comparison is used where the result must be bit for bit the same, and a tolerance where
 * angles are converted or curves interpolated.
 */
#include "gpu/gpu_preview.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "color/srgb.h"
#include "lens/fisheye_lens.h"
#include "protocol/stitch_solution.h"

namespace {

// Pixel (x, y) holds (x, y, x + 100 y): every bilinear read is exact arithmetic.
LinearImage ramp_image(uint32_t width, uint32_t height) {
    LinearImage image;
    image.width = width;
    image.height = height;
    // Widening before the first multiplication makes the whole product size_t, so it cannot wrap
    // at 32 bits.
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            float* p = &image.pixels[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<float>(x);
            p[1] = static_cast<float>(y);
            p[2] = static_cast<float>(x + 100 * y);
        }
    return image;
}

// The metadata differs from the plain JPEG record resample_source produces, so a field that
// limit_source_size failed to restore would show. The pixels are flat because callers look only at
// sizes and metadata.
LinearImage sized_dng(uint32_t width, uint32_t height) {
    LinearImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(static_cast<size_t>(width) * height * 3, 0.25f);
    image.format = SourceFormat::Dng;
    image.camera = "DJI FCA188";
    image.iso = 400.0f;
    image.baseline_exposure_ev = -0.3f;
    return image;
}

TEST(LimitSourceSize, ReducesTheLongerSideToTheLimitAndKeepsTheMetadata) {
    struct Case {
        const char* name;
        uint32_t width, height, limit;
        uint32_t expected_width, expected_height;
    };
    // For 2049 x 1000 the shorter side is 1000 * 2048 / 2049 = 999.5, which rounds to 1000 where
    // truncation would give 999. For 9000 x 1 it is 0.23, which rounds to 0 and is raised to 1.
    const Case cases[] = {
        {"landscape 4:3", 4000, 3000, 2048, 2048, 1536},
        {"portrait 3:4", 3000, 4000, 2048, 1536, 2048},
        {"exactly the limit is a copy", 2048, 2048, 2048, 2048, 2048},
        {"just above the limit", 2049, 1000, 2048, 2048, 1000},
        {"a thin strip keeps one row", 9000, 1, 2048, 2048, 1},
        {"small is untouched", 640, 480, 2048, 640, 480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LinearImage source = sized_dng(c.width, c.height);
        const LinearImage out = limit_source_size(source, c.limit);
        EXPECT_EQ(out.width, c.expected_width);
        EXPECT_EQ(out.height, c.expected_height);
        EXPECT_EQ(out.pixels.size(), static_cast<size_t>(out.width) * out.height * 3);
        EXPECT_EQ(out.format, SourceFormat::Dng);
        EXPECT_EQ(out.camera, source.camera);
        EXPECT_EQ(out.iso, source.iso);
        EXPECT_EQ(out.baseline_exposure_ev, source.baseline_exposure_ev);
    }
}

// The pass's copies follow the CPU preview's rule: never below what the lens needs across its
// shorter side (828 pixels for a 194-degree lens in a 1024-wide preview).
TEST(GpuSourceSize, NeverReducesBelowWhatTheLensNeeds) {
    struct Case {
        const char* name;
        uint32_t width, height, min_side;
        uint32_t expected_width, expected_height;
    };
    // 8000 x 1000 would be limited to 2048 x 256, below the need of 828, so the scale becomes 828
    // / 1000 and the width 6624, longer than the limit. 8000 x 4000 gives 2048 x 1024, which
    // already keeps 828. At 9000 x 800 the shorter side is under the need from the start, so
    // nothing is reduced.
    const Case cases[] = {
        {"the camera's 4:3 is limited as before", 4000, 3000, 828, 2048, 1536},
        {"a square one as well", 4000, 4000, 828, 2048, 2048},
        {"small is untouched", 640, 480, 828, 640, 480},
        {"two rows stay two rows", 3000, 2, 828, 3000, 2},
        {"two columns stay two columns", 2, 3000, 828, 2, 3000},
        {"a shorter side below the need is kept whole", 9000, 800, 828, 9000, 800},
        {"a wide strip stops at the need", 8000, 1000, 828, 6624, 828},
        {"a need the limit already keeps", 8000, 4000, 828, 2048, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [w, h] = gpu_source_size(c.width, c.height, c.min_side);
        EXPECT_EQ(w, c.expected_width);
        EXPECT_EQ(h, c.expected_height);
    }
    // Ties the literal 828 in the table to the lens rule; if lens_min_side changes its answer, the
    // table's expectations have to be worked out again.
    EXPECT_EQ(lens_min_side(194.0f, 1024), 828u);
}

TEST(LimitSourceSize, ACopyWithinTheLimitIsBitIdentical) {
    const LinearImage source = ramp_image(16, 9);
    // The limit equals the longer side, the boundary case: it must take the copy path, and whole
    // buffers are compared without tolerance.
    EXPECT_EQ(limit_source_size(source, 16).pixels, source.pixels);
}

TEST(ResampleSource, IsCornerAlignedBilinear) {
    // 5 x 3 to 9 x 5: the grid halves the step, so every read lands on a pixel or a midpoint.
    const LinearImage source = ramp_image(5, 3);
    // Output column x reads source column (5 - 1) * x / (9 - 1) = x / 2, so column 3 reads 1.5,
    // halfway between pixels 1 and 2.
    const LinearImage out = resample_source(source, 9, 5);
    ASSERT_EQ(out.width, 9u);
    ASSERT_EQ(out.height, 5u);
    for (uint32_t y = 0; y < 5; ++y)
        for (uint32_t x = 0; x < 9; ++x) {
            const float* p = &out.pixels[(static_cast<size_t>(y) * 9 + x) * 3];
            EXPECT_FLOAT_EQ(p[0], 0.5f * static_cast<float>(x)) << x << "," << y;
            EXPECT_FLOAT_EQ(p[1], 0.5f * static_cast<float>(y)) << x << "," << y;
        }
    // The record is a plain fixture whatever the source was; limit_source_size restores it.
    const LinearImage dng = resample_source(sized_dng(4, 4), 2, 2);
    EXPECT_EQ(dng.format, SourceFormat::Jpeg);
    EXPECT_EQ(dng.camera, "Synthetic fixture");
    EXPECT_FALSE(dng.iso.has_value());
    EXPECT_FALSE(dng.baseline_exposure_ev.has_value());
}

TEST(ResampleSource, SinglePixelTargetsReadTheFirstPixelAndEmptySourcesGiveBlack) {
    // With one target pixel the divisor is max(1 - 1, 1) = 1, so the position is 0 / 1 = 0 instead
    // of 0 / 0.
    const LinearImage one = resample_source(ramp_image(7, 7), 1, 1);
    EXPECT_EQ(one.pixels, (PixelBuffer<float>{0.0f, 0.0f, 0.0f}));
    LinearImage empty;
    const LinearImage out = resample_source(empty, 2, 1);
    // Two pixels of three floats, all black, because a source without pixels has nothing to read.
    EXPECT_EQ(out.pixels, PixelBuffer<float>(6, 0.0f));
}

TEST(ResampleSource, EveryPixelIsTheBilinearReadBitForBit) {
    // Irregular values, so that any change in the weights or the order of the sums shows.
    LinearImage source;
    source.width = 37;
    source.height = 23;
    source.pixels.resize(37 * 23 * 3);
    // A fixed seed and unsigned arithmetic, which wraps modulo 2^32, give the same values on every
    // run and platform.
    uint32_t state = 12345;
    for (float& v : source.pixels) {
        state = state * 1664525u + 1013904223u;
        // The shift leaves 24 bits, which a float holds exactly. Dividing by 2^24 gives 0 up to 1,
        // and the scaling spreads that over about -0.5 to 2.5, so negative values and values above
        // 1 are covered too.
        v = static_cast<float>(state >> 8) / 16777216.0f * 3.0f - 0.5f;
    }
    // Covers reducing, a changed aspect ratio, the same size, enlarging, and a single column or
    // row.
    const uint32_t sizes[][2] = {{19, 12}, {16, 16}, {37, 23}, {80, 41}, {1, 7}, {5, 1}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
        const LinearImage out = resample_source(source, size[0], size[1]);
        // Equals max(size - 1, 1): a one-pixel side divides by 1, not by 0.
        const float dx = static_cast<float>(std::max(size[0], 2u) - 1);
        const float dy = static_cast<float>(std::max(size[1], 2u) - 1);
        for (uint32_t y = 0; y < size[1]; ++y)
            for (uint32_t x = 0; x < size[0]; ++x) {
                // 36 and 22 are the last column and row of the 37 x 23 source. The product is
                // taken before the division; another order could round differently and break the
                // exact comparison below.
                const std::optional<Rgb> expected =
                    sample_bilinear(source, 36.0f * static_cast<float>(x) / dx,
                                    22.0f * static_cast<float>(y) / dy);
                // An ASSERT ends the test here, so the lines below can dereference the optional.
                ASSERT_TRUE(expected.has_value());
                const float* p = &out.pixels[(static_cast<size_t>(y) * size[0] + x) * 3];
                ASSERT_EQ(p[0], expected->r) << x << "," << y;
                ASSERT_EQ(p[1], expected->g) << x << "," << y;
                ASSERT_EQ(p[2], expected->b) << x << "," << y;
            }
    }
}

TEST(SeamProfile, OneEntryPerSeamLatitude) {
    const float fallback = fallback_feather_radians(2.0f);
    EXPECT_FLOAT_EQ(fallback, 2.0f * kDegToRad);
    // A zero feather is raised to 0.05 degrees, so the blend keeps some width.
    EXPECT_FLOAT_EQ(fallback_feather_radians(0.0f), 0.05f * kDegToRad);

    // Empty seam list: an empty profile (the pass adds its own single entry), whatever the rest.
    const std::vector<float> ones(4, 1.5f);
    EXPECT_TRUE(build_seam_profile_gpu(ones, ones, {}, ones, fallback).empty());

    // A short feather list is padded with the fallback; empty gain curves give 1.
    const std::vector<float> seams{0.1f, 0.2f, 0.3f, 0.4f};
    const std::vector<float> feathers{0.01f, 0.02f};
    const std::vector<SeamProfileEntry> profile =
        build_seam_profile_gpu({}, {}, seams, feathers, fallback);
    ASSERT_EQ(profile.size(), 4u);
    const float expected_feathers[] = {0.01f, 0.02f, fallback, fallback};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(profile[i].seam_latitude, seams[i]);
        EXPECT_EQ(profile[i].feather, expected_feathers[i]);
        EXPECT_EQ(profile[i].up_local_gain, 1.0f);
        EXPECT_EQ(profile[i].down_local_gain, 1.0f);
    }
}

TEST(SeamProfile, GainCurvesAreReadAtTheSeamSamplesLongitudes) {
    // Four seam samples at fractions 0, 1/4, 1/2, 3/4; a two-entry curve interpolates between
    // its entries there and wraps from the last one back to the first.
    const std::vector<float> seams(4, 0.0f);
    const std::vector<float> up{1.0f, 3.0f};
    const std::vector<float> down{2.0f, 2.0f, 2.0f, 2.0f};
    const std::vector<SeamProfileEntry> profile = build_seam_profile_gpu(up, down, seams, {}, 0.5f);
    // Sample i reads the two-entry curve at 2 * i / 4. Sample 1 lands at 0.5, midway between 1 and
    // 3, giving 2. Sample 3 lands at 1.5, between the last entry 3 and the first entry 1, giving 2
    // again; clamping at the end would give 3.
    const float expected_up[] = {1.0f, 2.0f, 3.0f, 2.0f};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_FLOAT_EQ(profile[i].up_local_gain, expected_up[i]) << i;
        EXPECT_FLOAT_EQ(profile[i].down_local_gain, 2.0f);
        EXPECT_FLOAT_EQ(profile[i].feather, 0.5f);
    }
}

TEST(StitchParams, SettingsBecomeRadians) {
    StitchSettings settings;
    settings.fovDegrees = 200.0f;
    settings.seamFeatherDegrees = 0.0f;
    // In order: centre x, centre y, radius scale, yaw, roll. Only the last two are angles; the
    // first three must arrive unchanged, hence the exact comparisons below.
    settings.up = {0.01f, -0.02f, 1.05f, 90.0f, -45.0f};
    settings.down = {-0.03f, 0.04f, 0.95f, 180.0f, 10.0f};
    settings.sphere = {30.0f, -10.0f, 5.0f};
    const StitchShaderParams p = params_from_settings(settings);
    EXPECT_FLOAT_EQ(p.fov_radians, 200.0f * kDegToRad);
    // The setting was 0, so this is the minimum feather, not a converted angle.
    EXPECT_FLOAT_EQ(p.seam_feather_radians, 0.05f * kDegToRad);
    EXPECT_EQ(p.up_center_x, 0.01f);
    EXPECT_EQ(p.up_center_y, -0.02f);
    EXPECT_EQ(p.up_radius_scale, 1.05f);
    EXPECT_FLOAT_EQ(p.up_yaw, 1.5707964f);
    EXPECT_FLOAT_EQ(p.up_roll, -0.7853982f);
    EXPECT_EQ(p.down_center_x, -0.03f);
    EXPECT_EQ(p.down_radius_scale, 0.95f);
    EXPECT_FLOAT_EQ(p.down_yaw, 3.1415927f);
    EXPECT_FLOAT_EQ(p.sphere_yaw, 30.0f * kDegToRad);
    EXPECT_FLOAT_EQ(p.sphere_pitch, -10.0f * kDegToRad);
    EXPECT_FLOAT_EQ(p.sphere_roll, 5.0f * kDegToRad);
    EXPECT_EQ(p.padding0, 0u);
    EXPECT_EQ(p.padding1, 0.0f);
}

TEST(ViewDirectionTerms, RowsThenColumnsWithTheirSinesAndCosines) {
    // 8 x 4: rows at latitudes 45, 0, -45 and -90 degrees; columns every 45 degrees of
    // longitude from 180 down.
    constexpr uint32_t kWidth = 8, kHeight = 4;
    // The function takes a bare pointer, so the caller must provide room for height + width
    // entries.
    std::vector<ViewDirectionTerm> terms(kWidth + kHeight);
    write_view_direction_terms(kWidth, kHeight, terms.data());
    const float half = std::sqrt(0.5f);
    struct Case {
        const char* name;
        size_t index;
        float first, second;
    };
    // Columns start at index kHeight. Row 0 has latitude pi * (3 / 4 - 0.5), or 45 degrees; column
    // 7 has longitude 2 pi * (1 - 7 / 8 - 0.5), or -135 degrees. Rows store the cosine first,
    // columns the sine first.
    const Case cases[] = {
        {"top row: cos, sin of 45 degrees", 0, half, half},
        {"the equator's row", 1, 1.0f, 0.0f},
        {"row 2 at -45 degrees", 2, half, -half},
        {"bottom row: the south pole", 3, 0.0f, -1.0f},
        {"first column: sin, cos of 180 degrees", kHeight + 0, 0.0f, -1.0f},
        {"column 2 looks at 90 degrees", kHeight + 2, 1.0f, 0.0f},
        {"column 4 looks straight ahead", kHeight + 4, 0.0f, 1.0f},
        {"last column: -135 degrees", kHeight + 7, -half, -half},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Within float rounding of pi and of the row and column fractions.
        EXPECT_NEAR(terms[c.index].first, c.first, 1e-6f);
        // The tolerance is absolute because several expected values are 0, where a comparison in
        // units of float precision would reject a tiny residue such as the sine of a rounded pi.
        EXPECT_NEAR(terms[c.index].second, c.second, 1e-6f);
    }
}

TEST(EncodePreview, SrgbBytesFromTheFirstThreeOfFourFloats) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> linear{0.0f,  1.0f, 0.5f, 123.0f, // fourth value ignored
                                    -1.0f, nan,  inf,  nan,    0.0031308f, 0.2158605f, 2.0f, 1.0f};
    // 0.5 encodes to about 187.5 and rounds up to 188. Negative and NaN inputs give 0, infinity
    // gives 255, and 0.0031308 * 12.92 * 255 = 10.3 gives 10.
    EXPECT_EQ(encode_preview_rgb8(linear),
              (std::vector<uint8_t>{0, 255, 188, 0, 0, 255, 10, 128, 255}));
}

TEST(EncodePreview, AWholePreviewMatchesTheOneValueEncoderAcrossItsRuns) {
    // A preview's worth of pixels is encoded in runs on many threads: every byte, the ones at the
    // seams between runs included, must be the single-value encoder's.
    const size_t pixels = 1024 * 512 + 7;
    // The 7 extra pixels make the count odd, so it does not split evenly into an even number of
    // runs.
    std::vector<float> linear(pixels * 4);
    for (size_t i = 0; i < linear.size(); ++i)
        linear[i] = static_cast<float>(i % 9973) / 8000.0f - 0.05f;
    const std::vector<uint8_t> out = encode_preview_rgb8(linear);
    ASSERT_EQ(out.size(), pixels * 3);
    // Mismatches are counted so that a broken encoder reports one failure rather than one per
    // byte.
    size_t wrong = 0;
    for (size_t i = 0; i < pixels; ++i)
        for (size_t c = 0; c < 3; ++c)
            wrong += out[3 * i + c] != linear_to_srgb_u8(std::max(linear[4 * i + c], 0.0f));
    EXPECT_EQ(wrong, 0u);
}

} // namespace
