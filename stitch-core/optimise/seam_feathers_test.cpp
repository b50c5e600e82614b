#include "optimise/seam_feathers.h"

#include <gtest/gtest.h>

#include "optimise/optimise_test_support.h"

namespace {

constexpr float kDeg = 0.017453292f;

std::vector<bool> mask_of(const char* pattern) {
    std::vector<bool> m;
    for (const char* p = pattern; *p; ++p)
        m.push_back(*p == '#');
    return m;
}

} // namespace

// 64 columns of 0 but the given ones: room for 8 iterations.
std::vector<float> ring64(std::initializer_list<std::pair<int, float>> set) {
    std::vector<float> v(64, 0.0f);
    for (const auto& [i, value] : set)
        v[i] = value;
    return v;
}

TEST(GrowCircularMask, Table) {
    struct Case {
        const char* name;
        std::vector<float> values;
        const char* expected; // '#' set
    };
    const float s = 0.01f;   // strong
    const float w = 0.0025f; // weak
    const Case cases[] = {
        {"nothing", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, ".........."},
        {"faint only never seeds", {0, w, w, w, 0, 0, 0, 0, 0, 0}, ".........."},
        {"a lone seed widens by two through its own weak margin",
         {0, 0, 0, 0, s, 0, 0, 0, 0, 0, 0, 0},
         "..#####....."},
        {"faint disagreement carries the seed along", ring64({{0, s}, {2, w}, {5, w}}),
         "########......................................................##"},
        {"at most ceil(45 n / 360) iterations (2 for 14 columns)",
         {s, 0, w, 0, 0, w, 0, 0, 0, 0, 0, 0, 0, 0},
         "###.........##"},
        {"growth wraps around column 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, s}, "##.......###"},
        {"just below the thresholds", {0.0099f, 0.0024f, 0, 0, 0, 0, 0, 0}, "........"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(grow_circular_mask(c.values), mask_of(c.expected));
    }
    EXPECT_TRUE(grow_circular_mask({}).empty());

    // At most ceil(45 n / 360) iterations: a faint run all around grows 128 columns per side.
    std::vector<float> ring(1024, w);
    ring[500] = s;
    const auto m = grow_circular_mask(ring);
    EXPECT_TRUE(m[500 - 128]);
    EXPECT_TRUE(m[500 + 128]);
    EXPECT_FALSE(m[500 - 129]);
    EXPECT_FALSE(m[500 + 129]);
}

TEST(SeamFeathers, LimitsOfTheUsersFeather) {
    const SeamGrid g = flat_grid(1024, false);
    const std::vector<float> lat(1024, 0.0f);
    struct Case {
        float degrees;
        float expected;
    };
    for (const Case c : {Case{0.0f, 0.05f}, Case{0.3f, 0.3f}, Case{20.0f, 0.5f}}) {
        SCOPED_TRACE(c.degrees);
        for (const float f : seam_feathers(g, lat, {c.degrees, 1})) {
            EXPECT_FLOAT_EQ(f, c.expected * kDeg);
        }
    }
}

// One column of clear disagreement at the seam: the seed grows two columns each way through
// the widened weak mask, the +-4 maximum and the 7-column mean then give the reduced feather
// out to 6 columns away and the full one from 10 columns away.
TEST(SeamFeathers, SingleSeedColumn) {
    SeamGrid g = flat_grid(1024, false);
    SeamCell& seed = g.at(300, 32);
    seed.cost = 0.5f;
    seed.up_luma = 0.5f;
    seed.down_luma = 0.1f;
    ASSERT_GE(disagreement_score(seed), 0.01f);
    const auto f = seam_feathers(g, std::vector<float>(1024, 0.0f), {20.0f, 4});
    const float full = 0.5f * kDeg;
    const float reduced = 0.1f * kDeg;
    for (int k = -6; k <= 6; ++k)
        EXPECT_FLOAT_EQ(f[300 + k], reduced) << k;
    for (const int k : {7, 8, 9}) {
        EXPECT_GT(f[300 + k], reduced) << k;
        EXPECT_LT(f[300 + k], full) << k;
        EXPECT_FLOAT_EQ(f[300 + k], f[300 - k]) << k;
    }
    EXPECT_LT(f[307], f[308]);
    EXPECT_LT(f[308], f[309]);
    for (const int k : {10, 11, 50})
        EXPECT_FLOAT_EQ(f[300 + k], full) << k;
}

TEST(SeamFeathers, Version2Corridor) {
    const SeamGrid g = flat_grid(1024, true);
    // Column 563 (p ~ 0.55): the corridor is narrow there, so at most 0.1 degree.
    std::vector<float> lat(1024, 0.0f);
    auto f = seam_feathers(g, lat, {0.5f, 4});
    EXPECT_FLOAT_EQ(f[563], 0.1f * kDeg);
    EXPECT_FLOAT_EQ(f[10], 0.5f * kDeg); // wide corridor, plenty of rows either side

    // A seam on the corridor's last row at p ~ 0.55 (upper bound 3.0 degrees) has no room:
    // the 0.05 degree floor.
    const float top = 3.0f * kDeg;
    uint32_t edge_row = 0;
    for (uint32_t r = 0; r < g.rows; ++r) {
        if (g.at(563, r).below_upper) edge_row = r;
    }
    const float edge_lat = seam_row_degrees(edge_row, g.rows, g.band_half_degrees) * kDeg;
    ASSERT_LE(edge_lat, top);
    lat[563] = edge_lat;
    f = seam_feathers(g, lat, {0.5f, 4});
    EXPECT_FLOAT_EQ(f[563], 0.05f * kDeg);
}
