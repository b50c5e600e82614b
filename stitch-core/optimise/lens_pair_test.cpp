/*
 * Checks that sample_both and sample_both_batch agree bit for bit with sample_fisheye_base,
 * including on whether there is a value at all. Random images and slightly different lens
 * transforms are read along a ring of directions near the horizon.
 */
#include "optimise/lens_pair.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Compares bytes, not floats, so even a last-bit rounding difference or a changed sign of zero
// fails.
bool same_bits(const Rgb& a, const Rgb& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

// The optimiser's batched reads must see exactly what sample_fisheye sees.
TEST(LensPair, BatchedReadsMatchTheSampler) {
    LinearImage up;
    up.width = 320;
    up.height = 240;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    for (size_t i = 0; i < size_t{320} * 240 * 3; ++i)
        up.pixels.push_back(value(rng));
    LinearImage down = up;
    // Reversing the flat array also swaps the channel order, so mixing up the two images would
    // show in the values.
    std::reverse(down.pixels.begin(), down.pixels.end());
    const LensTransform up_lens{0.01f, -0.02f, 1.03f, 3.0f, -7.0f};
    const LensTransform down_lens{-0.015f, 0.005f, 0.97f, -11.0f, 2.5f};
    const LensPair pair = make_lens_pair(up, down, 195.0f, up_lens, down_lens);

    std::vector<Direction> dirs;
    std::uniform_real_distribution<float> lat(-12.0f, 12.0f);
    // Every third of 900 columns covers the full circle, and 300 directions leave the batch a
    // partly filled last chunk.
    for (uint32_t c = 0; c < 300; ++c)
        dirs.push_back(grid_direction(c * 3, 900, lat(rng)));
    std::vector<std::optional<RgbPair>> batch(dirs.size());
    sample_both_batch(pair, dirs, batch);
    int both = 0;
    for (size_t i = 0; i < dirs.size(); ++i) {
        const auto u = sample_fisheye_base(up, dirs[i], kUpAxis, 195.0f, up_lens);
        const auto d = sample_fisheye_base(down, dirs[i], kDownAxis, 195.0f, down_lens);
        ASSERT_EQ(batch[i].has_value(), u && d) << i;
        const auto single = sample_both(pair, dirs[i]);
        ASSERT_EQ(single.has_value(), u && d) << i;
        // The assertions above have shown that all results are empty here, so there is nothing to
        // dereference.
        if (!batch[i]) continue;
        ++both;
        EXPECT_TRUE(same_bits(batch[i]->up, *u) && same_bits(batch[i]->down, *d)) << i;
        EXPECT_TRUE(same_bits(single->up, *u) && same_bits(single->down, *d)) << i;
    }
    EXPECT_GT(both, 100); // enough directions seen by both lenses to mean something
}
