#include "color/srgb.h"

#include <gtest/gtest.h>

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
