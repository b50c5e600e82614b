#include "detail/detail_lanes.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "color/srgb.h"
#include "detail/detail_passes.h"
#include "lanes/lane_targets_test_support.h"

namespace {

TEST(DetailLanes, ByteLookupGivesTheEncodersBytes) {
    // The byte changes only where the encoder's step table says, so checking each step's first
    // value and the value just below it covers every run of the lookup; a random sweep checks
    // the values between.
    const uint32_t* cells = detail_srgb_byte_cells();
    const SrgbByteEncoder& enc = srgb_byte_encoder();
    for (int b = 1; b <= 255; ++b) {
        const float at = enc.step[b];
        const float below = std::nextafter(at, 0.0f);
        ASSERT_EQ(detail_srgb_byte(cells, at), linear_to_srgb_u8(at)) << b;
        ASSERT_EQ(detail_srgb_byte(cells, below), linear_to_srgb_u8(below)) << b;
    }
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits(0, 0x3F800010u);
    for (int i = 0; i < 200000; ++i) {
        const float v = std::bit_cast<float>(bits(rng));
        ASSERT_EQ(detail_srgb_byte(cells, v), linear_to_srgb_u8(v)) << v;
    }
    for (float v : {0.0f, -0.0f, -1.0f, 1.0f, 2.0f, NAN, INFINITY, -INFINITY, 1e-45f})
        EXPECT_EQ(detail_srgb_byte(cells, v), linear_to_srgb_u8(v)) << v;

    // The vector encoder gives the same bytes, at every lane position and the row's end.
    std::vector<float> r(64 + kDetailLaneSlack), g(r.size()), b(r.size());
    for (size_t i = 0; i < 64; ++i) {
        r[i] = enc.step[1 + 4 * i];
        g[i] = std::nextafter(enc.step[2 + 3 * i], 0.0f);
        b[i] = static_cast<float>(i) / 60.0f - 0.03f;
    }
    std::vector<uint8_t> out(3 * 61 + 1, 0xAB);
    detail_encode_row(r.data(), g.data(), b.data(), 61, out.data());
    for (size_t i = 0; i < 61; ++i) {
        EXPECT_EQ(out[3 * i], linear_to_srgb_u8(r[i])) << i;
        EXPECT_EQ(out[3 * i + 1], linear_to_srgb_u8(g[i])) << i;
        EXPECT_EQ(out[3 * i + 2], linear_to_srgb_u8(b[i])) << i;
    }
    EXPECT_EQ(out.back(), 0xAB); // nothing written past the row
}

template <class T> std::vector<T> noisy(uint32_t w, uint32_t h, uint32_t seed) {
    // Gradients, noise, hard edges, black and white: every filter and clamp has work.
    std::mt19937 rng(seed);
    const int top = sizeof(T) == 1 ? 255 : 65535;
    std::uniform_int_distribution<int> noise(-top / 20, top / 20);
    std::vector<T> v(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                int val = static_cast<int>(top * (0.1 + 0.8 * ((x * (c + 2) + 5 * y) % 53) / 53.0));
                if ((x / 7 + y / 3) % 4 == 0) val /= 6;
                if ((x + y) % 29 == 0) val = top;
                val += noise(rng);
                v[(size_t{y} * w + x) * 3 + c] = static_cast<T>(std::clamp(val, 0, top));
            }
    return v;
}

struct Amounts {
    float clarity, sharpening, noise_reduction;
};

template <class T>
std::vector<T> filtered(std::vector<T> img, uint32_t w, uint32_t h, const Amounts& a) {
    bool ok;
    if constexpr (sizeof(T) == 1)
        ok = apply_detail_rgb8(img, w, h, a.clarity, a.sharpening, a.noise_reduction).has_value();
    else
        ok = apply_detail_rgb16(img, w, h, a.clarity, a.sharpening, a.noise_reduction).has_value();
    EXPECT_TRUE(ok);
    return img;
}

template <class T> void expect_targets_agree() {
    // Widths below, at and past one vector of each target (odd ones leave a tail at the row's
    // end), and one whose clarity radius is 3; heights of one row, a few rows and two strips.
    struct Size {
        uint32_t w, h;
    };
    const Size sizes[] = {{1, 3}, {2, 1}, {3, 5}, {5, 4}, {9, 2}, {17, 70}, {31, 3}, {4323, 3}};
    const Amounts amounts[] = {{60, 80, 50}, {-70, 0, 0}, {0, 100, 0}, {0, 0, 100}, {35, 0, 20}};
    // Tiny images of extremes may pass unchanged; most cases must change, or they show nothing.
    int changed = 0;
    for (const Size& s : sizes) {
        const auto img = noisy<T>(s.w, s.h, s.w * 31 + s.h);
        for (const Amounts& a : amounts) {
            SCOPED_TRACE(testing::Message()
                         << s.w << " x " << s.h << " clarity " << a.clarity << " sharpening "
                         << a.sharpening << " noise " << a.noise_reduction);
            changed += expect_lane_targets_agree([&] { return filtered(img, s.w, s.h, a); }) != img;
        }
    }
    EXPECT_GT(changed, static_cast<int>(std::size(sizes) * std::size(amounts) * 2 / 3));
}

TEST(DetailLanes, EveryInstructionSetGivesTheScalarBits8) {
    expect_targets_agree<uint8_t>();
}
TEST(DetailLanes, EveryInstructionSetGivesTheScalarBits16) {
    expect_targets_agree<uint16_t>();
}

} // namespace
