/*
 * Checks the interpolation and wrap-around of per-longitude lists, and that a cloned solution can
 * be changed without touching its original.
 */
#include "protocol/stitch_solution.h"

#include <limits>

#include <gtest/gtest.h>

TEST(LongitudeList, InterpolatesAndWraps) {
    // With four entries t = 4u. For u = 0.375, t = 1.5 gives 0.5 * 2 + 0.5 * 4 = 3; for u = 0.875,
    // t = 3.5 mixes the last entry with the first, 0.5 * 8 + 0.5 * 1 = 4.5; u = -0.25 reduces to
    // 0.75 and reads entry 3.
    const std::vector<float> list{1.0f, 2.0f, 4.0f, 8.0f};
    struct Case {
        const char* name;
        float u;
        float expected;
    };
    const Case cases[] = {
        {"entry 0", 0.0f, 1.0f},
        {"entry 2", 0.5f, 4.0f},
        {"between 1 and 2", 0.375f, 3.0f},
        {"last entry wraps to the first", 0.875f, 4.5f},
        {"u of 1 is u of 0", 1.0f, 1.0f},
        {"negative u is reduced", -0.25f, 8.0f},
        {"u above 1 is reduced", 2.5f, 4.0f},
        {"NaN reads entry 0", std::numeric_limits<float>::quiet_NaN(), 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The empty value -1 is outside the list's range, so returning it by mistake would fail
        // the row.
        EXPECT_FLOAT_EQ(read_longitude_list(list, c.u, -1.0f), c.expected);
    }
    EXPECT_EQ(read_longitude_list({}, 0.3f, 0.75f), 0.75f);
}

TEST(StitchSolution, CloneSharesNothing) {
    StitchSolution s;
    s.settings.presetId = "dji-avata360";
    s.seam_latitudes = {0.1f, 0.2f};
    s.up_gains = {0.9f, 1.0f, 1.1f};
    StitchSolution c = clone_stitch_solution(s);
    EXPECT_EQ(c.settings.presetId, s.settings.presetId);
    EXPECT_EQ(c.seam_latitudes, s.seam_latitudes);
    EXPECT_EQ(c.up_gains, s.up_gains);
    // The writes hit a number, a vector element and a string character, because the last two live
    // in storage that a shallow copy would share.
    c.settings.color.exposureEv = 2.0f;
    c.seam_latitudes[0] = 5.0f;
    c.settings.presetId[0] = 'X';
    EXPECT_EQ(s.settings.color.exposureEv, 0.0f);
    EXPECT_EQ(s.seam_latitudes[0], 0.1f);
    EXPECT_EQ(s.settings.presetId, "dji-avata360");
}
