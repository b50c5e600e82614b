/*
 * Runs synthetic panoramas through the detail passes and compares the output with references
 * computed by other routes. Seeded images go through apply_detail_rgb8 or apply_detail_rgb16,
 * which cut them into strips, and through the row functions with one band that spans the image;
 * both must agree exactly. Further tests rewrite each filter's rule one sample at a time and read
 * the untouched input, because the passes overwrite their buffer. The rest pin down the limits:
 * refused sizes, wrapping at the sides, clamping at top and bottom, flat colours and amounts that
 * are off.
 */
#include "detail/detail_passes.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "color/quantize.h"

namespace {

// Builds a repeatable test image: within one build, the same size and seed give the same samples,
// so separate calls can be compared.
template <class T> std::vector<T> textured(uint32_t w, uint32_t h, uint32_t seed) {
    // Smooth gradients with noise and a few hard edges, so every filter has work everywhere.
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> noise(-6, 6);
    const int top = sizeof(T) == 1 ? 255 : 65535;
    std::vector<T> v(static_cast<size_t>(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // A sawtooth that climbs from 0.15 to about 0.74 and drops back every 97 steps.
                // Channel c climbs c + 1 times as fast along x, so the channels drift apart and
                // the image has colour differences as well as brightness ones.
                double base = 0.15 + 0.6 * ((x * (c + 1) + 3 * y) % 97) / 97.0;
                // Blocks of 37 x 11 pixels, one in five along each axis, fall to a fifth of their
                // brightness; their borders are the hard edges.
                if ((x / 37 + y / 11) % 5 == 0) base *= 0.2;
                // 257 is 65535 / 255, so noise of up to 6 steps in 8 bits becomes up to 1542 steps
                // in 16 bits, the same share of the range.
                const int scale = sizeof(T) == 1 ? 1 : 257;
                const int val = static_cast<int>(base * top) + noise(rng) * scale;
                v[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    static_cast<T>(std::clamp(val, 0, top));
            }
    return v;
}

// Owns the float planes that a DetailBand only points into, so it has to outlive the band built on
// it.
struct Planes {
    std::vector<float> rgb, luma, log_luma;
};

// Decodes the full image into planes laid out like a band that starts at row 0. The logarithm
// plane is filled in each case, so one set of planes serves either pass.
template <class T> Planes decode_all(const std::vector<T>& img, uint32_t w, uint32_t h) {
    Planes p;
    p.rgb.resize(img.size());
    p.luma.resize(static_cast<size_t>(w) * h);
    p.log_luma.resize(p.luma.size());
    for (uint32_t y = 0; y < h; ++y) {
        const size_t o = static_cast<size_t>(y) * w;
        if constexpr (sizeof(T) == 1)
            decode_detail_row_rgb8(&img[o * 3], w, &p.rgb[o * 3], &p.luma[o], &p.log_luma[o]);
        else
            decode_detail_row_rgb16(&img[o * 3], w, &p.rgb[o * 3], &p.luma[o], &p.log_luma[o]);
    }
    return p;
}

// The filters applied to the whole image at once: one band holding every row, no carry.
template <class T>
std::vector<T> whole_image(std::vector<T> img, uint32_t w, uint32_t h, float cl, float sh,
                           float nr) {
    const DetailPlan plan = make_detail_plan(w, cl, sh, nr);
    // A view into img's own storage: what a pass writes through dst is what the next decode reads
    // and what is returned.
    const PixelSpan<T> dst = packed_rgb(img.data(), w, h);
    for (int pass = 1; pass <= 2; ++pass) {
        if ((pass == 1 && !plan.denoise_and_clarify) || (pass == 2 && !plan.sharpen)) continue;
        // Decoding again before each pass gives the sharpening the first pass's output after
        // rounding to T. The strips must therefore sharpen rounded values too; keeping the
        // unrounded floats between the passes would make the results differ.
        const Planes p = decode_all(img, w, h);
        const DetailBand band{p.rgb.data(), p.luma.data(), p.log_luma.data(), w, h, 0, h, 0};
        if (pass == 1)
            denoise_and_clarify_rows(dst, band, plan, RowRange{0, h});
        else
            sharpen_rows(dst, band, plan, RowRange{0, h});
    }
    return img;
}

template <class T>
WorkerResult<void> detail(std::vector<T>& img, uint32_t w, uint32_t h, float cl, float sh,
                          float nr) {
    if constexpr (sizeof(T) == 1)
        return apply_detail_rgb8(img, w, h, cl, sh, nr);
    else
        return apply_detail_rgb16(img, w, h, cl, sh, nr);
}

// Runs each size with each set of amounts through both routes and demands identical samples, so a
// seam between strips or a neighbour row that was already overwritten shows up as a mismatch.
template <class T> void expect_bands_invisible() {
    // 2160 pixels wide gives a clarity radius of 2 (1.5 rounds up): strips of 64 rows that
    // read 3 rows past their edges. 4323 pixels give a radius of 3 and strips of 128 rows.
    struct Size {
        uint32_t w, h;
    };
    // The heights sit around multiples of the strip height: 63, 64 and 65 lie just below, at and
    // just above 64. 130 is two strips plus 2 rows, fewer than the 3 rows a strip reads past its
    // edge; 129 and 257 are one row over one and two strips of 128.
    const Size sizes[] = {{2160, 1},  {2160, 63},  {2160, 64},  {2160, 65},
                          {2160, 130}, {4323, 129}, {4323, 257}};
    struct Amounts {
        float cl, sh, nr;
    };
    // Both passes, each alone, and the noise filter alone: each runs its own way through the
    // strips the image is cut into.
    const Amounts amounts[] = {{60, 80, 50}, {-40, 0, 0}, {0, 70, 0}, {0, 0, 60}};
    for (const auto [w, h] : sizes) {
        for (const Amounts& a : amounts) {
            SCOPED_TRACE(testing::Message() << w << " x " << h << " clarity " << a.cl
                                            << " sharpening " << a.sh << " noise " << a.nr);
            const auto img = textured<T>(w, h, h);
            auto banded = img;
            ASSERT_TRUE(detail(banded, w, h, a.cl, a.sh, a.nr).has_value());
            const auto whole = whole_image(img, w, h, a.cl, a.sh, a.nr);
            // Without this, two routes that both did nothing would count as agreeing.
            EXPECT_NE(banded, img);
            ASSERT_TRUE(banded == whole);
        }
    }
}

TEST(DetailPasses, BandsGiveTheWholeImageResult8) {
    expect_bands_invisible<uint8_t>();
}
TEST(DetailPasses, BandsGiveTheWholeImageResult16) {
    expect_bands_invisible<uint16_t>();
}

TEST(DetailPasses, ClarityRadiusIsAQuarterDegree) {
    struct Case {
        uint32_t width, radius;
    };
    const Case kCases[] = {{1, 1},    {1024, 1},   {2160, 2},  {3600, 3},
                           {8192, 6}, {20000, 14}, {92879, 64}};
    for (const Case& c : kCases)
        EXPECT_EQ(detail_clarity_radius(c.width), c.radius) << c.width;
}

TEST(DetailPasses, RefusesWrongLengthsAndRadiiBeyondTheCarry) {
    // One byte short of the 12 that 2 x 2 RGB pixels need. The refusal must come before any write,
    // so the 11 bytes are compared afterwards.
    std::vector<uint8_t> img(2 * 2 * 3 - 1, 77);
    const auto r = apply_detail_rgb8(img, 2, 2, 10, 10, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(format_worker_error(r.error()),
              "Export failed: Invalid detail buffer length: expected 12, received 11");
    EXPECT_EQ(img, std::vector<uint8_t>(11, 77));

    std::vector<uint16_t> img16(3);
    // 2^31 x 2^31 x 3 is 3 x 2^62, which still fits in 64 unsigned bits. In 32-bit arithmetic the
    // product would wrap to 0 and the message would show the wrong length.
    EXPECT_EQ(apply_detail_rgb16(img16, 0x80000000u, 0x80000000u, 0, 1, 0).error().detail,
              "Invalid detail buffer length: expected 13835058055282163712, received 3");

    // A radius above one band would read rows the carry no longer holds.
    std::vector<uint8_t> wide(92880 * 3, 100);
    // The buffer length is right here, so the width alone causes the refusal: 92880 / 1440 is
    // 64.5, which rounds to radius 65. One pixel less gives 64 and is accepted.
    EXPECT_FALSE(apply_detail_rgb8(wide, 92880, 1, 10, 0, 0).has_value());
    std::vector<uint8_t> widest(92879 * 3, 100);
    EXPECT_TRUE(apply_detail_rgb8(widest, 92879, 1, 10, 0, 0).has_value());
}

// Turns the panorama by k columns: column x moves to (x + k) mod w, so the last k columns reappear
// at the left.
template <class T>
std::vector<T> roll_columns(const std::vector<T>& img, uint32_t w, uint32_t h, uint32_t k) {
    std::vector<T> out(img.size());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                out[(static_cast<size_t>(y) * w + (x + k) % w) * 3 + c] =
                    img[(static_cast<size_t>(y) * w + x) * 3 + c];
    return out;
}

TEST(DetailPasses, WrapsAcrossTheSideEdgesAndClampsAtTopAndBottom) {
    // Wrapping: turning the panorama and filtering equals filtering and turning.
    const uint32_t w = 1440 * 4, h = 40; // radius 4
    const auto img = textured<uint16_t>(w, h, 3);
    auto a = img;
    ASSERT_TRUE(apply_detail_rgb16(a, w, h, 50, 60, 40).has_value());
    auto b = roll_columns(img, w, h, 7);
    ASSERT_TRUE(apply_detail_rgb16(b, w, h, 50, 60, 40).has_value());
    // The match is exact, so a pixel's result may not depend on its column, even where turning by
    // 7 moves it to or from the wrapping ends of the row.
    EXPECT_TRUE(roll_columns(a, w, h, 7) == b);

    // Clamping: a single row sees itself above and below, like a row between two copies.
    const auto row = textured<uint8_t>(w, 1, 5);
    std::vector<uint8_t> three;
    for (int i = 0; i < 3; ++i)
        three.insert(three.end(), row.begin(), row.end());
    auto one = row;
    ASSERT_TRUE(apply_detail_rgb8(one, w, 1, 50, 60, 40).has_value());
    ASSERT_TRUE(apply_detail_rgb8(three, w, 3, 50, 60, 40).has_value());
    EXPECT_NE(one, row);
    // Row i of the three starts at i * one.size(). Each of them must equal the single filtered
    // row, since clamping lets all of them see nothing but copies of the same row.
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(std::equal(one.begin(), one.end(), three.begin() + i * one.size())) << i;
}

// On a flat colour each filter has nothing to change: the weighted average is the pixel itself,
// its log luminance equals the local mean so the clarity factor is 1, and sharpening is held
// between a minimum and maximum that coincide. Rounding errors must vanish when the samples are
// quantized again. With 70 rows the image is taller than one 64-row band.
TEST(DetailPasses, FlatFieldsAndZeroAmountsChangeNothing) {
    struct Case {
        const char* name;
        float cl, sh, nr;
    };
    const Case kCases[] = {
        {"all filters", 100, 100, 100}, {"negative clarity", -100, 0, 0}, {"all off", 0, 0, 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> flat8(300 * 70 * 3);
        std::vector<uint16_t> flat16(flat8.size());
        for (size_t i = 0; i < flat8.size(); ++i) {
            flat8[i] = static_cast<uint8_t>(i % 3 == 0 ? 180 : i % 3 == 1 ? 120 : 60);
            flat16[i] = static_cast<uint16_t>(flat8[i] * 200);
        }
        auto f8 = flat8;
        auto f16 = flat16;
        ASSERT_TRUE(apply_detail_rgb8(f8, 300, 70, c.cl, c.sh, c.nr).has_value());
        ASSERT_TRUE(apply_detail_rgb16(f16, 300, 70, c.cl, c.sh, c.nr).has_value());
        EXPECT_EQ(f8, flat8);
        EXPECT_EQ(f16, flat16);
    }
    // Amounts off leave any image byte for byte.
    auto img = textured<uint8_t>(64, 9, 1);
    const auto before = img;
    // Sharpening of -5 is clamped to 0, and a noise reduction of 1e-8 percent must leave the bytes
    // alone as well.
    ASSERT_TRUE(apply_detail_rgb8(img, 64, 9, 0, -5, 1e-8f).has_value());
    EXPECT_EQ(img, before);
}

TEST(DetailPasses, SharpeningFollowsItsRuleAtEveryPixel) {
    // The rule written out again, one sample at a time, on a 16-bit image (decoding is v / 65535,
    // so the whole computation is plain float arithmetic that must match to the bit).
    const uint32_t w = 37, h = 5;
    const auto img = textured<uint16_t>(w, h, 9);
    auto out = img;
    ASSERT_TRUE(apply_detail_rgb16(out, w, h, 0, 70, 0).has_value());
    const float a = 0.7f, peak = -1.0f / (8.0f - 3.0f * a);
    // Reads the untouched input with the passes' edge rules: x = -1 becomes w - 1, x = w becomes
    // 0, and y is held within 0 to h - 1. Adding w once is enough because x is never more than one
    // step outside.
    auto at = [&](int64_t x, int64_t y, int c) {
        x = (x + w) % w;
        y = std::clamp<int64_t>(y, 0, h - 1);
        return img[(static_cast<size_t>(y) * w + x) * 3 + c] / 65535.0f;
    };
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // The casts to int64_t come before the subtraction: an unsigned 0 - 1 would be
                // 4294967295, which clamps to the bottom row instead of the top one and wraps to a
                // wrong column.
                const float c0 = at(x, y, c), up = at(x, int64_t{y} - 1, c), down = at(x, y + 1, c),
                            left = at(int64_t{x} - 1, y, c), right = at(int64_t{x} + 1, y, c);
                const float mn = std::min({c0, up, down, left, right});
                const float mx = std::max({c0, up, down, left, right});
                const float allowance = (mx - mn) * 0.08f * a;
                // The strength follows the room left towards black or white. If the neighbourhood
                // touches 0 or 1, amp and wt are 0 and the pixel stays as it is.
                const float amp = std::sqrt(
                    std::min(1.0f, std::max(0.0f, std::min(mn, 1.0f - mx)) / std::max(mx, 1e-5f)));
                const float wt = peak * amp;
                // wt is zero or negative, so the neighbours are subtracted and the divisor
                // restores the overall level. At amount 1 the peak is -1/5 and the divisor can
                // fall to 1 - 4/5 = 0.2, which is why the floor is not higher.
                const float v =
                    (c0 + (up + down + left + right) * wt) / std::max(1.0f + 4.0f * wt, 0.2f);
                const float held =
                    std::clamp(std::clamp(v, mn - allowance, mx + allowance), 0.0f, 1.0f);
                ASSERT_EQ(out[(size_t{y} * w + x) * 3 + c], quantize_u16(held)) << x << "," << y;
            }
}

TEST(DetailPasses, NoiseReductionFollowsItsRuleAtEveryPixel) {
    // The edge-aware filter written out again with std::exp; the passes use a vector exponential
    // a few ULPs away, so a 16-bit sample may land one step off.
    const uint32_t w = 41, h = 4;
    const auto img = textured<uint16_t>(w, h, 4);
    auto out = img;
    ASSERT_TRUE(apply_detail_rgb16(out, w, h, 0, 0, 60).has_value());
    // At amount 0.6 sl is 0.045, sc is 0.066 and m is 0.372, so the output is about 37% filtered
    // and 63% original.
    const float e = 0.6f, sl = 0.012f + 0.055f * e, sc = 0.018f + 0.08f * e, m = 0.62f * e;
    auto at = [&](int64_t x, int64_t y, int c) {
        x = (x + w) % w;
        y = std::clamp<int64_t>(y, 0, h - 1);
        return img[(static_cast<size_t>(y) * w + x) * 3 + c] / 65535.0f;
    };
    auto lum = [&](int64_t x, int64_t y) {
        return 0.2126f * at(x, y, 0) + 0.7152f * at(x, y, 1) + 0.0722f * at(x, y, 2);
    };
    int worst = 0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            // Colour is compared as red minus luminance and blue minus luminance, so a neighbour
            // that differs only in brightness is not penalised a second time for colour.
            const float y0 = lum(x, y), dr = at(x, y, 0) - y0, db = at(x, y, 2) - y0;
            float ws = 0, sum[3] = {0, 0, 0};
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const float yq = lum(x + dx, y + dy);
                    const float dl = std::fabs(yq - y0);
                    const float dc = (std::fabs((at(x + dx, y + dy, 0) - yq) - dr) +
                                      std::fabs((at(x + dx, y + dy, 2) - yq) - db)) /
                                     2;
                    const float sp = dx == 0 && dy == 0 ? 1.0f : dx == 0 || dy == 0 ? 0.72f : 0.52f;
                    // A neighbour beside the pixel with the same colour offsets and a luminance
                    // 0.045 away weighs 0.72 / e, about 0.26. The centre has no difference and
                    // weighs exactly 1, so ws is at least 1.
                    const float wt = sp * std::exp(-dl / sl - dc / sc);
                    ws += wt;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += wt * at(x + dx, y + dy, c);
                }
            for (int c = 0; c < 3; ++c) {
                const float f = m * (sum[c] / std::max(ws, 1e-6f)) + (1 - m) * at(x, y, c);
                worst = std::max(
                    worst, std::abs(int{out[(size_t(y) * w + x) * 3 + c]} - int{quantize_u16(f)}));
            }
        }
    EXPECT_LE(worst, 1);
    EXPECT_NE(out, img);
}

TEST(DetailPasses, ClarityFollowsItsRuleAtEveryPixel) {
    // The local tone lift written out again with std::exp and std::log, for both signs. The
    // passes run it on several pixels at once with vector functions a few ULPs away, and the
    // pixels near the wrapping ends one at a time: a 16-bit sample may land one step off.
    const uint32_t w = 45, h = 4; // radius 1
    const auto img = textured<uint16_t>(w, h, 6);
    auto at = [&](int64_t x, int64_t y, int c) {
        x = (x + w) % w;
        y = std::clamp<int64_t>(y, 0, h - 1);
        return img[(static_cast<size_t>(y) * w + x) * 3 + c] / 65535.0f;
    };
    auto lum = [&](int64_t x, int64_t y) {
        // The floor keeps the logarithm and the division by yf finite on black pixels.
        return std::max(0.2126f * at(x, y, 0) + 0.7152f * at(x, y, 1) + 0.0722f * at(x, y, 2),
                        1e-5f);
    };
    auto smooth = [](float t) {
        t = std::clamp(t, 0.0f, 1.0f);
        return t * t * (3.0f - 2.0f * t);
    };
    for (float clarity : {60.0f, -40.0f}) {
        SCOPED_TRACE(clarity);
        auto out = img;
        ASSERT_TRUE(apply_detail_rgb16(out, w, h, clarity, 0, 0).has_value());
        int worst = 0, lifted = 0;
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const float yf = lum(x, y);
                // Fades the effect out in shadows and highlights: zero up to luminance 0.015, full
                // from 0.08 to 0.72, zero again from 0.98.
                const float tone =
                    smooth((yf - 0.015f) / 0.065f) * (1.0f - smooth((yf - 0.72f) / 0.26f));
                float mn = yf, mx = yf, lb = 0.0f;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const float v = lum(x + dx, y + dy);
                        mn = std::min(mn, v);
                        mx = std::max(mx, v);
                        // The weights 4, 2 and 1 add up to 16, so lb is the mean log luminance,
                        // that is, the log of a weighted geometric mean.
                        lb += (dx == 0 && dy == 0   ? 4.0f
                               : dx == 0 || dy == 0 ? 2.0f
                                                    : 1.0f) *
                              std::log(v) / 16.0f;
                    }
                // Turns the effect off across strong edges, where it would leave halos. A relative
                // range up to 0.1 keeps it full and 0.38 or more stops it; a range from 0.4 to 0.5
                // is 0.2 and gives about 0.71.
                const float gate = 1.0f - smooth(((mx - mn) / std::max(mx, 0.04f) - 0.1f) / 0.28f);
                const float a = clarity / 100.0f * 0.72f * gate * tone;
                // Raises the pixel's ratio to its local mean to the power a, and caps the new
                // luminance at 1. With gate and tone at 1, a pixel 5% above the mean gains about
                // 2.1% at clarity 60 (a = 0.432) and loses about 1.4% at -40. One factor for all
                // three channels keeps their proportions until a channel clips.
                const float k = std::min(1.0f, yf * std::exp((std::log(yf) - lb) * a)) / yf;
                lifted += a != 0.0f;
                for (int c = 0; c < 3; ++c) {
                    const float f = std::clamp(at(x, y, c) * k, 0.0f, 1.0f);
                    worst = std::max(worst, std::abs(int{out[(size_t(y) * w + x) * 3 + c]} -
                                                     int{quantize_u16(f)}));
                }
            }
        EXPECT_LE(worst, 1);
        // More than half the pixels must have a nonzero exponent; otherwise the comparison could
        // pass mostly on pixels that clarity leaves alone.
        EXPECT_GT(lifted, static_cast<int>(w * h / 2));
        EXPECT_NE(out, img);
    }
}

TEST(DetailPasses, SharpeningKeepsASmallBrightPeakBright) {
    // Centre 0.31 among four neighbours at 0.30, amount 100: the filter overshoots upwards and
    // is held at the local maximum plus 8% of the local range, 0.3108. Flooring the kernel's
    // denominator at 0.25 (its true value here is 0.213) would give 0.2992, a dip.
    std::vector<float> rgb(9 * 3, 0.30f), luma(9, 0.30f);
    for (int c = 0; c < 3; ++c)
        rgb[4 * 3 + c] = 0.31f;
    // The logarithm plane may be null because only the sharpening runs. The band holds the full 3
    // x 3 image, so the centre's neighbours are all present without carried rows.
    const DetailBand band{rgb.data(), luma.data(), nullptr, 3, 3, 0, 3, 0};
    const DetailPlan plan = make_detail_plan(3, 0, 100, 0);
    std::vector<uint16_t> out(27);
    sharpen_rows(packed_rgb(out.data(), 3, 3), band, plan, RowRange{1, 2});
    // Only row 1 was requested: it starts at sample 9, and its middle pixel 3 samples later.
    const uint16_t centre = out[9 + 3];
    EXPECT_EQ(centre, quantize_u16(0.3108f));
    EXPECT_NEAR(centre / 65535.0, 0.3108, 1e-5);
}

} // namespace
