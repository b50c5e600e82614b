#include "color/srgb.h"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <hwy/targets.h>

#include "color/quantize.h"

TEST(Srgb, CurvePoints) {
    EXPECT_EQ(srgb_u8_to_linear(0), 0.0f);
    EXPECT_EQ(srgb_u8_to_linear(255), 1.0f);
    // 10/255 lies on the linear segment: 10 / 255 / 12.92.
    EXPECT_FLOAT_EQ(srgb_u8_to_linear(10), 10.0f / 255.0f / 12.92f);
    EXPECT_NEAR(srgb_u8_to_linear(128), 0.2158605f, 1e-6f);
}

TEST(Srgb, RoundTripsEveryByte) {
    for (int v = 0; v < 256; ++v) {
        SCOPED_TRACE(v);
        EXPECT_EQ(linear_to_srgb_u8(srgb_u8_to_linear(static_cast<uint8_t>(v))), v);
    }
}

TEST(Srgb, EncodeClampsOutOfRange) {
    EXPECT_EQ(linear_to_srgb_u8(-1.0f), 0);
    EXPECT_EQ(linear_to_srgb_u8(4.0f), 255);
    EXPECT_EQ(linear_to_srgb_u16(1.0f), 65535);
}

TEST(Luminance, WeightsSumToOne) {
    EXPECT_FLOAT_EQ(luminance(1.0f, 1.0f, 1.0f), 1.0f);
    EXPECT_FLOAT_EQ(luminance(0.0f, 1.0f, 0.0f), 0.7152f);
}

// The byte encoder compares against precomputed steps; it must give the bytes of the curve
// itself for every input, including the floats right at each step.
TEST(Srgb, ByteEncoderMatchesTheCurve) {
    const auto by_curve = [](float v) {
        return static_cast<int>(std::round(srgb_encode(v) * 255.0f));
    };
    for (uint32_t i = 0; i <= 2'000'000; ++i) {
        const float v = static_cast<float>(i) / 1'900'000.0f;
        ASSERT_EQ(linear_to_srgb_u8(v), by_curve(v)) << v;
    }
    for (int b = 1; b < 256; ++b) {
        // Bisect again in the test for the float where the byte steps up.
        uint32_t lo = 0, hi = std::bit_cast<uint32_t>(1.0f);
        while (lo < hi) {
            const uint32_t mid = lo + (hi - lo) / 2;
            if (by_curve(std::bit_cast<float>(mid)) >= b)
                hi = mid;
            else
                lo = mid + 1;
        }
        for (uint32_t bits = lo - 3; bits <= lo + 3; ++bits) {
            const float v = std::bit_cast<float>(bits);
            ASSERT_EQ(linear_to_srgb_u8(v), by_curve(v)) << b;
        }
    }
}

TEST(Srgb, ByteRunGivesTheEncoderBytesOnEveryTarget) {
    // The edges (NaN, infinities, signed zeros, subnormals, 1 and its neighbours), the floats
    // around every step of the byte and at the first float of every table run, and a dense
    // sweep, in a run whose length leaves a tail on every vector width.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> in = {nan,
                             -nan,
                             inf,
                             -inf,
                             0.0f,
                             -0.0f,
                             1e-45f,
                             -1e-45f,
                             1e-39f,
                             1.0f,
                             std::nextafter(1.0f, 0.0f),
                             std::nextafter(1.0f, 2.0f),
                             3e9f,
                             -3e9f};
    const SrgbByteEncoder& e = srgb_byte_encoder();
    for (int b = 1; b < 256; ++b) {
        const uint32_t at = std::bit_cast<uint32_t>(e.step[b]);
        for (uint32_t bits = at - 2; bits <= at + 2; ++bits)
            in.push_back(std::bit_cast<float>(bits));
    }
    for (uint32_t run = 0; run <= (0x3F800000u >> 16); run += 7)
        in.push_back(std::bit_cast<float>(run << 16));
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(-0.1f, 1.1f);
    for (int i = 0; i < 20001; ++i)
        in.push_back(u(rng));
    for (int64_t target : hwy::SupportedAndGeneratedTargets()) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        std::vector<uint8_t> out(in.size(), 7);
        encode_srgb_u8_run(in.data(), in.size(), out.data());
        hwy::SetSupportedTargetsForTest(0);
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(out[i], linear_to_srgb_u8(in[i])) << i << " " << in[i];
    }
}

TEST(Srgb, EncodersMapNanToZero) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(srgb_encode(nan), 0.0f);
    EXPECT_EQ(linear_to_srgb_u8(nan), 0);
    EXPECT_EQ(linear_to_srgb_u16(nan), 0);
    EXPECT_EQ(linear_to_srgb_u8(std::numeric_limits<float>::infinity()), 255);
}

TEST(Quantize, ClampsRoundsAndRefusesNan) {
    struct Case {
        float v;
        uint8_t u8;
        uint16_t u16;
    };
    const Case kCases[] = {
        {std::numeric_limits<float>::quiet_NaN(), 0, 0},
        {-std::numeric_limits<float>::infinity(), 0, 0},
        {std::numeric_limits<float>::infinity(), 255, 65535},
        {-0.5f, 0, 0},
        {1e30f, 255, 65535},
        {0.5f, 128, 32768}, // 127.5 and 32767.5 round away from zero
        {1.0f, 255, 65535},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.v);
        EXPECT_EQ(quantize_u8(c.v), c.u8);
        EXPECT_EQ(quantize_u16(c.v), c.u16);
    }
}

TEST(Quantize, RoundsHalfAwayFromZeroWithoutOverflowingTheHalf) {
    // 0.49999997 + 0.5 rounds to 1.0 in floats, so adding a half before truncating would be wrong.
    EXPECT_EQ(round_half_up_nonneg(0.49999997f), 0u);
    EXPECT_EQ(round_half_up_nonneg(0.5f), 1u);
    EXPECT_EQ(round_half_up_nonneg(2.5f), 3u);
    EXPECT_EQ(round_half_up_nonneg(65534.5f), 65535u);
}
