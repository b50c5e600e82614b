#include "color/color_tone.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Px = std::array<float, 3>;

ColorAdjustments only(float ColorAdjustments::*field, float v) {
    ColorAdjustments a;
    a.*field = v;
    return a;
}

RenderParams natural_profile() {
    RenderParams p;
    p.natural = true;
    p.saturation_offset = 4.0f;
    p.vibrance_offset = 12.0f;
    return p;
}

float lum(Px p) {
    return 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
}

// Expected values are worked out from the behaviour each adjustment promises, not from the code.
struct GoldenCase {
    const char* name;
    ColorAdjustments adjust;
    RenderParams params;
    Px in;
    Px expected;
    float tolerance; // float rounding through the whole pipeline, unless 0 (exact)
};

std::vector<GoldenCase> golden_cases() {
    const double r2 = std::sqrt(2.0);
    const float b100 = static_cast<float>(std::pow(0.25, std::pow(2.0, -0.75)));
    const float bm100 = static_cast<float>(std::pow(0.25, std::pow(2.0, 0.75)));
    const float dark = static_cast<float>(0.18 * std::pow(0.5, std::pow(2.0, 0.25)));
    const float bright = static_cast<float>(0.18 * std::pow(2.0, std::pow(2.0, 0.25)));
    const float filmic1 = 2.54f / 3.16f; // the filmic curve at luminance 1
    ColorAdjustments busy;
    busy.exposureEv = 2.0f;
    busy.brightness = 50.0f;
    busy.contrast = 30.0f;
    busy.highlights = -40.0f;
    busy.shadows = 60.0f;
    busy.saturation = 50.0f;
    busy.vibrance = 50.0f;
    busy.warmth = 20.0f;
    busy.tint = -10.0f;
    ColorAdjustments saturated_off = only(&ColorAdjustments::saturation, -100.0f);
    const float y_sat = lum({0.5f, 0.2f, 0.1f});
    // Vibrance 100 on a grey-ish pixel: chroma scales by 1 + (1 - S).
    const Px greyish{0.21f, 0.2f, 0.2f};
    const float yg = lum(greyish);
    const float vf = 1.0f + (1.0f - (0.21f - 0.2f) / 0.21f);
    return {
        {"neutral leaves out-of-range pixels alone",
         {},
         {},
         {1.5f, -0.2f, 0.3f},
         {1.5f, -0.2f, 0.3f},
         0.0f},
        {"clarity alone runs the clamps",
         only(&ColorAdjustments::clarity, 10.0f),
         {},
         {1.5f, -0.2f, 0.3f},
         {1.0f, 0.0f, 0.2f},
         1e-6f},
        {"black stays black", busy, natural_profile(), {0, 0, 0}, {0, 0, 0}, 0.0f},
        {"warmth 100",
         only(&ColorAdjustments::warmth, 100.0f),
         {},
         {0.2f, 0.2f, 0.2f},
         {static_cast<float>(0.2 * r2), 0.2f, static_cast<float>(0.2 / r2)},
         1e-6f},
        {"tint 100",
         only(&ColorAdjustments::tint, 100.0f),
         {},
         {0.2f, 0.2f, 0.2f},
         {static_cast<float>(0.2 * std::pow(2.0, 0.125)),
          static_cast<float>(0.2 * std::pow(2.0, -0.25)),
          static_cast<float>(0.2 * std::pow(2.0, 0.125))},
         1e-6f},
        {"exposure clamps to 3 before the base exposure",
         only(&ColorAdjustments::exposureEv, 5.0f),
         RenderParams{.base_exposure_ev = 0.5f},
         {0.01f, 0.01f, 0.01f},
         {0.113137085f, 0.113137085f, 0.113137085f},
         1e-6f},
        {"brightness 100",
         only(&ColorAdjustments::brightness, 100.0f),
         {},
         {0.25f, 0.25f, 0.25f},
         {b100, b100, b100},
         2e-6f},
        {"brightness -100",
         only(&ColorAdjustments::brightness, -100.0f),
         {},
         {0.25f, 0.25f, 0.25f},
         {bm100, bm100, bm100},
         2e-6f},
        {"contrast keeps 18% grey",
         only(&ColorAdjustments::contrast, 50.0f),
         {},
         {0.18f, 0.18f, 0.18f},
         {0.18f, 0.18f, 0.18f},
         1e-6f},
        {"contrast darkens below the pivot",
         only(&ColorAdjustments::contrast, 50.0f),
         {},
         {0.09f, 0.09f, 0.09f},
         {dark, dark, dark},
         1e-6f},
        {"contrast brightens above the pivot",
         only(&ColorAdjustments::contrast, 50.0f),
         {},
         {0.36f, 0.36f, 0.36f},
         {bright, bright, bright},
         2e-6f},
        {"saturation -100 gives grey",
         saturated_off,
         {},
         {0.5f, 0.2f, 0.1f},
         {y_sat, y_sat, y_sat},
         1e-6f},
        {"vibrance 100 spares saturated pixels",
         only(&ColorAdjustments::vibrance, 100.0f),
         {},
         {0.5f, 0.0f, 0.0f},
         {0.5f, 0.0f, 0.0f},
         1e-6f},
        {"vibrance 100 nearly doubles dull chroma",
         only(&ColorAdjustments::vibrance, 100.0f),
         {},
         greyish,
         {yg + vf * (0.21f - yg), yg + vf * (0.2f - yg), yg + vf * (0.2f - yg)},
         1e-6f},
        {"natural profile: filmic curve on white",
         {},
         natural_profile(),
         {1, 1, 1},
         {filmic1, filmic1, filmic1},
         1e-6f},
    };
}

TEST(ColorPixel, GoldenCases) {
    for (const GoldenCase& c : golden_cases()) {
        SCOPED_TRACE(c.name);
        const Px out = apply_color_pixel(c.adjust, c.params, c.in);
        for (int k = 0; k < 3; ++k) {
            if (c.tolerance == 0.0f)
                EXPECT_EQ(out[k], c.expected[k]) << k;
            else
                EXPECT_NEAR(out[k], c.expected[k], c.tolerance) << k;
        }
    }
}

// The pipeline written again from its description, in double precision.
Px reference_color(const ColorAdjustments& a, const RenderParams& p, Px in) {
    auto cl = [](double v, double lo, double hi) { return std::min(std::max(v, lo), hi); };
    auto ss = [](double t) { return t * t * (3 - 2 * t); };
    auto Y = [](double r, double g, double b) { return 0.2126 * r + 0.7152 * g + 0.0722 * b; };
    double r = in[0], g = in[1], b = in[2];
    const double w = cl(a.warmth / 100.0, -1, 1), t = cl(a.tint / 100.0, -1, 1);
    r = std::max(r, 0.0) * std::pow(2.0, 0.5 * w + 0.125 * t);
    g = std::max(g, 0.0) * std::pow(2.0, -0.25 * t);
    b = std::max(b, 0.0) * std::pow(2.0, 0.125 * t - 0.5 * w);
    const double e = std::pow(2.0, cl(a.exposureEv, -3, 3) + p.base_exposure_ev);
    r *= e, g *= e, b *= e;
    if (p.natural) {
        const double y = Y(r, g, b);
        if (y > 1e-7) {
            const double f = y * (2.51 * y + 0.03) / (y * (2.43 * y + 0.59) + 0.14);
            const double k = std::min(f, 1.0) / y;
            r = std::max(r * k, 0.0), g = std::max(g * k, 0.0), b = std::max(b * k, 0.0);
        }
    }
    double y = Y(r, g, b);
    if (y > 1e-7) {
        const double yc = std::min(y, 1.0);
        const double ws = 1 - ss(std::min(yc / 0.55, 1.0));
        const double wh = ss(cl((yc - 0.45) / 0.55, 0, 1));
        const double y1 = y * std::pow(2.0, cl(a.highlights / 100.0, -1, 1) * wh +
                                                cl(a.shadows / 100.0, -1, 1) * ws);
        const double y2 =
            std::pow(std::max(y1, 0.0), std::pow(2.0, -0.75 * cl(a.brightness / 100.0, -1, 1)));
        const double y3 = 0.18 * std::pow(std::max(y2, 1e-7) / 0.18,
                                          std::pow(2.0, 0.5 * cl(a.contrast / 100.0, -1, 1)));
        r *= y3 / y, g *= y3 / y, b *= y3 / y;
    }
    y = Y(r, g, b);
    const double mx = std::max({r, g, b, 0.0}), mn = std::min({r, g, b});
    const double s = mx > 1e-7 ? cl((mx - mn) / mx, 0, 1) : 0.0;
    const double sa = cl((a.saturation + p.saturation_offset) / 100.0, -1, 1);
    const double va = cl((a.vibrance + p.vibrance_offset) / 100.0, -1, 1);
    const double vf = va < 0 ? 1 + va : 1 + va * (1 - s);
    const double f = std::max((1 + sa) * vf, 0.0);
    r = std::max(y + f * (r - y), 0.0), g = std::max(y + f * (g - y), 0.0),
    b = std::max(y + f * (b - y), 0.0);
    const double m = std::max({r, g, b});
    if (m > 1) r /= m, g /= m, b /= m;
    return {static_cast<float>(r), static_cast<float>(g), static_cast<float>(b)};
}

TEST(ColorPixel, WholePipelineMatchesDoublePrecisionReference) {
    ColorAdjustments a;
    a.exposureEv = 0.7f;
    a.brightness = 20.0f;
    a.contrast = -35.0f;
    a.highlights = -60.0f;
    a.shadows = 45.0f;
    a.saturation = 15.0f;
    a.vibrance = -20.0f;
    a.warmth = 12.0f;
    a.tint = -8.0f;
    ColorAdjustments b = a;
    b.vibrance = 40.0f;
    b.contrast = 250.0f; // clamps to 100
    struct Setup {
        const char* name;
        ColorAdjustments adjust;
        RenderParams params;
    };
    RenderParams nat = natural_profile();
    nat.base_exposure_ev = -0.4f;
    const Setup setups[] = {{"neutral profile", a, {}}, {"natural profile", b, nat}};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.1f, 1.6f);
    for (const Setup& s : setups) {
        SCOPED_TRACE(s.name);
        for (int i = 0; i < 2000; ++i) {
            const Px in{dist(rng), dist(rng), dist(rng)};
            const Px got = apply_color_pixel(s.adjust, s.params, in);
            const Px want = reference_color(s.adjust, s.params, in);
            for (int k = 0; k < 3; ++k) {
                // Single against double precision through two powers and a division.
                ASSERT_NEAR(got[k], want[k], 2e-5f) << in[0] << " " << in[1] << " " << in[2];
                ASSERT_GE(got[k], 0.0f);
                ASSERT_LE(got[k], 1.0f);
            }
        }
    }
}

TEST(ColorPixels, PlanesAgreeWithThePixelFunction) {
    // The vector path takes its powers and exponentials from another library; over every golden
    // case and a busy setting on the natural profile it stays within float rounding of the
    // pixel function, also for a length that is no multiple of the vector width.
    std::vector<std::pair<ColorAdjustments, RenderParams>> setups;
    for (const GoldenCase& c : golden_cases())
        setups.emplace_back(c.adjust, c.params);
    ColorAdjustments busy;
    busy.exposureEv = -1.2f;
    busy.brightness = -45.0f;
    busy.contrast = 60.0f;
    busy.highlights = 35.0f;
    busy.shadows = -50.0f;
    busy.saturation = -30.0f;
    busy.vibrance = 70.0f;
    busy.warmth = -25.0f;
    busy.tint = 40.0f;
    setups.emplace_back(busy, natural_profile());
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 1.8f);
    for (const auto& [adjust, params] : setups) {
        const ColorPlan plan = make_color_plan(adjust, params);
        const size_t n = 1001;
        std::vector<float> r(n), g(n), b(n);
        for (size_t i = 0; i < n; ++i)
            r[i] = dist(rng), g[i] = dist(rng), b[i] = dist(rng);
        r[0] = g[0] = b[0] = 0.0f;  // black
        r[1] = g[1] = b[1] = 1e-8f; // below the black threshold
        auto vr = r, vg = g, vb = b;
        color_pixels(plan, vr.data(), vg.data(), vb.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const Px want = color_pixel(plan, {r[i], g[i], b[i]});
            ASSERT_NEAR(vr[i], want[0], 4e-6f) << i;
            ASSERT_NEAR(vg[i], want[1], 4e-6f) << i;
            ASSERT_NEAR(vb[i], want[2], 4e-6f) << i;
            if (plan.identity) {
                ASSERT_EQ(vr[i], r[i]);
            }
        }
    }
}

TEST(ColorRgb8, NeutralLeavesBytesAndShortBuffersKeepTheirTail) {
    std::vector<uint8_t> buf{0, 17, 40, 128, 64, 3, 99};
    const auto original = buf;
    apply_color_rgb8(buf, {}, {});
    EXPECT_EQ(buf, original);

    apply_color_rgb8(buf, only(&ColorAdjustments::exposureEv, 1.0f), {});
    EXPECT_EQ(buf[6], 99); // the partial triple
    EXPECT_GT(buf[1], original[1]);
    EXPECT_GT(buf[2], original[2]);
    EXPECT_GT(buf[3], original[3]);
    EXPECT_EQ(buf[0], 0);
}

} // namespace
