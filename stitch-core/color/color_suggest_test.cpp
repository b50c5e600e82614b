/*
 * Runs suggest_color on synthetic renderings and checks both when it refuses and which amounts it
 * proposes. image() and uniform() build the packed RGB buffers, whose length has to match the
 * width and height passed beside them. One table pins amounts at their expected limits, one test
 * tints a grey card with the colour stage and expects the opposite white balance back, and the
 * last compares a single-threaded run with a pooled one. The tests share no state, so their order
 * does not matter.
 */
#include "color/color_suggest.h"

#include <cmath>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "color/color_tone.h"
#include "color/srgb.h"
#include "parallel/thread_pool.h"

namespace {

using Pixel = std::array<uint8_t, 3>;

// Fills the buffer row by row from the top, three bytes per pixel without padding, so pixel (x, y)
// starts at byte (y * w + x) * 3; in a 64-wide image (2, 1) starts at 198. The size_t casts keep
// the products out of 32-bit arithmetic.
std::vector<uint8_t> image(uint32_t w, uint32_t h,
                           const std::function<Pixel(uint32_t, uint32_t)>& at) {
    std::vector<uint8_t> v(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const Pixel p = at(x, y);
            std::copy(p.begin(), p.end(), v.begin() + (size_t{y} * w + x) * 3);
        }
    return v;
}

std::vector<uint8_t> uniform(Pixel p, uint32_t w = 64, uint32_t h = 32) {
    return image(w, h, [&](uint32_t, uint32_t) { return p; });
}

TEST(ColorSuggestion, NoSuggestionWithoutEnoughContent) {
    EXPECT_FALSE(suggest_color(uniform({0, 0, 0}), 64, 32, 100.0f, false));
    auto short_buf = uniform({90, 90, 90});
    // One byte short of 64 x 32 x 3 = 6144, so the length has to be the reason for refusing
    // content that would otherwise do.
    short_buf.pop_back();
    EXPECT_FALSE(suggest_color(short_buf, 64, 32, 100.0f, false));
    // An empty buffer does match 0 x 0 x 3, so the length rule does not cover this one; the lack
    // of usable pixels does.
    EXPECT_FALSE(suggest_color({}, 0, 0, std::nullopt, false));
    // 1023 measured pixels: one of 1024 is black.
    const auto almost = image(64, 16, [](uint32_t x, uint32_t y) {
        return x == 0 && y == 0 ? Pixel{0, 0, 0} : Pixel{90, 90, 90};
    });
    EXPECT_FALSE(suggest_color(almost, 64, 16, 100.0f, false));
    EXPECT_TRUE(suggest_color(uniform({90, 90, 90}, 64, 16), 64, 16, 100.0f, false));
    // Only the top and bottom rows lit: 2048 pixels that weigh almost nothing (cos 89.8 deg).
    const auto poles = image(1024, 512, [](uint32_t, uint32_t y) {
        return y == 0 || y == 511 ? Pixel{200, 200, 200} : Pixel{0, 0, 0};
    });
    // 2048 pixels pass the count of 1024, but at a weight of about 0.003 each they add up to only
    // about 6, so counting pixels cannot be the sole test of content.
    EXPECT_FALSE(suggest_color(poles, 1024, 512, 100.0f, false));
}

TEST(ColorSuggestion, WellExposedRenderingKeepsItsExposure) {
    // sRGB byte 118 is linear 0.1812: the median is already 18% grey.
    const auto grey = uniform({118, 118, 118});
    EXPECT_EQ(suggest_color(grey, 64, 32, std::nullopt, false)->exposureEv, 0.0f);
    // Through the filmic curve 0.18 needs about +0.5 EV: inside the natural dead zone.
    EXPECT_EQ(suggest_color(grey, 64, 32, std::nullopt, true)->exposureEv, 0.0f);
    // Middle grey with the natural profile off gets an exposure that brings it to 0.18.
    const auto dark = uniform({60, 60, 60}); // linear 0.0452: two stops under
    // Reaching 0.18 from 0.0452 would take log2(0.18 / 0.0452), about 2 EV; the expected 1.5 is
    // the same ceiling that the nearly black case below reaches.
    EXPECT_NEAR(suggest_color(dark, 64, 32, std::nullopt, false)->exposureEv, 1.5f, 1e-6f);
}

TEST(ColorSuggestion, EveryReachableBoundHolds) {
    using F = float ColorAdjustments::*;
    struct Expect {
        F field;
        float value;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> pixels;
        std::optional<float> iso;
        bool natural;
        std::vector<Expect> expect;
    };
    const auto busy = image(64, 32, [](uint32_t x, uint32_t) {
        return x % 2 ? Pixel{255, 255, 255} : Pixel{40, 40, 40};
    });
    // The signs follow the colour stage: a blue cast gets warmth 20, which raises red and lowers
    // blue, and a green cast gets tint 20, which lowers green. Pure red appears twice because the
    // natural profile holds saturation at 0 where the plain one expects -8. For noise reduction,
    // ISO 400 to 3200 is three doublings and moves 1.5 to 6, and 6400 adds nothing more; a missing
    // ISO and ISO 0 both expect 0.
    const std::vector<Case> cases = {
        {"nearly black and flat",
         uniform({2, 2, 2}),
         std::nullopt,
         false,
         {{&ColorAdjustments::exposureEv, 1.5f},
          {&ColorAdjustments::shadows, 40.0f},
          {&ColorAdjustments::highlights, 20.0f},
          {&ColorAdjustments::contrast, 25.0f},
          {&ColorAdjustments::vibrance, 28.0f},
          {&ColorAdjustments::saturation, 8.0f},
          {&ColorAdjustments::sharpening, 12.0f},
          {&ColorAdjustments::clarity, 10.0f},
          {&ColorAdjustments::brightness, 0.0f},
          {&ColorAdjustments::noiseReduction, 0.0f}}},
        {"white",
         uniform({255, 255, 255}),
         std::nullopt,
         false,
         {{&ColorAdjustments::exposureEv, -1.5f}, {&ColorAdjustments::shadows, -20.0f}}},
        {"white, natural",
         uniform({255, 255, 255}),
         std::nullopt,
         true,
         {{&ColorAdjustments::exposureEv, -1.5f}}},
        {"pure red",
         uniform({255, 0, 0}),
         std::nullopt,
         false,
         {{&ColorAdjustments::saturation, -8.0f}, {&ColorAdjustments::vibrance, 0.0f}}},
        {"pure red, natural",
         uniform({255, 0, 0}),
         std::nullopt,
         true,
         {{&ColorAdjustments::saturation, 0.0f}}},
        {"busy columns",
         busy,
         std::nullopt,
         false,
         {{&ColorAdjustments::sharpening, -5.0f},
          {&ColorAdjustments::clarity, -5.0f},
          {&ColorAdjustments::contrast, -25.0f}}},
        {"blue-ish neutral",
         uniform({150, 155, 160}),
         std::nullopt,
         false,
         {{&ColorAdjustments::warmth, 20.0f}}},
        {"red-ish neutral",
         uniform({160, 155, 150}),
         std::nullopt,
         false,
         {{&ColorAdjustments::warmth, -20.0f}}},
        {"green-ish neutral",
         uniform({150, 160, 150}),
         std::nullopt,
         false,
         {{&ColorAdjustments::tint, 20.0f}}},
        {"magenta-ish neutral",
         uniform({160, 150, 160}),
         std::nullopt,
         false,
         {{&ColorAdjustments::tint, -20.0f}}},
        {"median chroma bin 38",
         uniform({230, 196, 196}),
         std::nullopt,
         false,
         {{&ColorAdjustments::saturation, 0.0f}, {&ColorAdjustments::vibrance, 6.5f}}},
        {"ISO 3200",
         uniform({90, 90, 90}),
         3200.0f,
         false,
         {{&ColorAdjustments::noiseReduction, 6.0f}}},
        {"ISO 6400",
         uniform({90, 90, 90}),
         6400.0f,
         false,
         {{&ColorAdjustments::noiseReduction, 6.0f}}},
        {"ISO 400",
         uniform({90, 90, 90}),
         400.0f,
         false,
         {{&ColorAdjustments::noiseReduction, 1.5f}}},
        {"ISO 100",
         uniform({90, 90, 90}),
         100.0f,
         false,
         {{&ColorAdjustments::noiseReduction, 0.0f}}},
        {"ISO 0", uniform({90, 90, 90}), 0.0f, false, {{&ColorAdjustments::noiseReduction, 0.0f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The size is fixed here, so every case image has to be 64 x 32. Another size would give
        // no suggestion, and the assertion below would end the whole test and skip the remaining
        // cases.
        const auto s = suggest_color(c.pixels, 64, 32, c.iso, c.natural);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->version, 2);
        for (const Expect& e : c.expect)
            EXPECT_FLOAT_EQ((*s).*e.field, e.value);
        for (float v :
             {s->exposureEv, s->contrast, s->highlights, s->shadows, s->saturation, s->vibrance,
              s->warmth, s->tint, s->clarity, s->sharpening, s->noiseReduction})
            EXPECT_FLOAT_EQ(v, std::round(v * 10.0f) / 10.0f); // multiples of 0.1
    }
}

TEST(ColorSuggestion, UndoesTheTintOfAGreyCard) {
    // A card of greys from linear 0.08 to 0.7, every pixel a slightly different grey so that the
    // 8-bit rounding averages out, tinted by the colour stage's white balance: the suggestion is
    // the white balance that takes the tint back out.
    const uint32_t w = 256, h = 64;
    struct Case {
        float warmth, tint;
    };
    // White-balance gains are powers of two with exponents linear in warmth and tint, so opposite
    // amounts cancel: warmth 10 with tint -6 scales red by 2^0.0425, and -10 with 6 by 2^-0.0425.
    const Case kCases[] = {{10.0f, -6.0f}, {-15.0f, 12.0f}, {0.0f, 8.0f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.warmth << " " << c.tint);
        ColorAdjustments tinted;
        tinted.warmth = c.warmth;
        tinted.tint = c.tint;
        const auto card = image(w, h, [&](uint32_t x, uint32_t y) {
            // x * h + y counts down the columns, so each row runs through nearly the full range of
            // greys and latitude weighting favours no part of it. The lightest grey, just under
            // 0.7, stays below 1 even after the largest gain here, 2^0.09 or about 1.06, so no
            // pixel reaches the final clamp.
            const float g = 0.08f + 0.62f * static_cast<float>(x * h + y) / (w * h);
            const auto px = apply_color_pixel(tinted, {}, {g, g, g});
            return Pixel{linear_to_srgb_u8(px[0]), linear_to_srgb_u8(px[1]),
                         linear_to_srgb_u8(px[2])};
        });
        const auto s = suggest_color(card, w, h, std::nullopt, false);
        ASSERT_TRUE(s.has_value());
        EXPECT_NEAR(s->warmth, -c.warmth, 0.1f);
        EXPECT_NEAR(s->tint, -c.tint, 0.1f);
    }
}

TEST(ColorSuggestion, RowsMeasuredSideBySideGiveTheOneThreadAnswer) {
    // A preview-sized rendering with every measure at work: a sky-to-ground gradient, coloured
    // and near-neutral patches, and a fine texture for the step. Rows spread over the pool must
    // sum to what one thread gets, to the bit.
    const uint32_t w = 1024, h = 512;
    const auto scene = image(w, h, [](uint32_t x, uint32_t y) {
        const uint32_t grain = (x * 7919u + y * 104729u) % 23u;
        // The largest value is 30 + 179 + 22 = 231, so neither this cast nor the + 3 below wraps
        // past 255.
        const auto base = static_cast<uint8_t>(30 + (y * 180) / h + grain);
        if ((x / 64 + y / 32) % 3 == 0) return Pixel{base, static_cast<uint8_t>(base / 2), 40};
        return Pixel{base, static_cast<uint8_t>(base + 3), static_cast<uint8_t>(base + 1)};
    });
    std::optional<ColorAdjustments> one;
    run_with_max_threads(1, [&] { one = suggest_color(scene, w, h, 800.0f, true); });
    const auto many = suggest_color(scene, w, h, 800.0f, true);
    ASSERT_TRUE(one.has_value());
    ASSERT_TRUE(many.has_value());
    // Compared for exact equality: float sums gathered in the order threads finish could differ in
    // their last bits and, after rounding to tenths, now and then by a whole step.
    for (float ColorAdjustments::*field :
         {&ColorAdjustments::exposureEv, &ColorAdjustments::contrast, &ColorAdjustments::highlights,
          &ColorAdjustments::shadows, &ColorAdjustments::saturation, &ColorAdjustments::vibrance,
          &ColorAdjustments::warmth, &ColorAdjustments::tint, &ColorAdjustments::clarity,
          &ColorAdjustments::sharpening, &ColorAdjustments::noiseReduction})
        EXPECT_EQ((*many).*field, (*one).*field);
}

} // namespace
