/*
 * Checks the colour stage against expected values worked out by hand, against a JSON table of
 * stored results, and by comparing the plane version with the one-pixel function. golden_cases()
 * feeds both the hand-worked test and the plane comparison, so a case added there is covered
 * twice. The JSON helpers record a failure and hand back null or NaN for malformed data instead of
 * stopping, which lets the table test carry on until an ASSERT needs the value. The last test
 * covers the byte version's handling of neutral settings and leftover bytes.
 */
#include "color/color_tone.h"

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "color/busy_adjustments_test_support.h"
#include "color/srgb.h"
#include "protocol/json_reader.h"
#include "testing/scratch_files.h"

namespace {

using Px = std::array<float, 3>;

ColorAdjustments only(float ColorAdjustments::*field, float v) {
    ColorAdjustments a;
    a.*field = v;
    return a;
}

// The offsets are added to the user's saturation and vibrance before clamping. They show only on
// coloured pixels: on grey each channel equals the luminance, so scaling the difference changes
// nothing beyond rounding.
RenderParams natural_profile() {
    RenderParams p;
    p.natural = true;
    p.saturation_offset = 4.0f;
    p.vibrance_offset = 12.0f;
    return p;
}

// A separate copy of the luminance weights, which add up to 1, so the expected saturation and
// vibrance values do not depend on the colour stage's own luminance().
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
    // Brightness acts as an exponent of 2^(-0.75 * amount / 100): at 100 it is about 0.595 and
    // takes 0.25 to 0.438, at -100 it is about 1.68 and takes 0.25 to 0.097.
    const float b100 = static_cast<float>(std::pow(0.25, std::pow(2.0, -0.75)));
    const float bm100 = static_cast<float>(std::pow(0.25, std::pow(2.0, 0.75)));
    // Contrast 50 gives the exponent 2^0.25, about 1.19, applied to the ratio to 0.18: half the
    // pivot goes from 0.09 to about 0.079, twice the pivot from 0.36 to about 0.41.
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
    // S is 0.01 / 0.21, about 0.048, so the factor is about 1.95.
    const float vf = 1.0f + (1.0f - (0.21f - 0.2f) / 0.21f);
    // Some expectations follow from a clamp or a limit. Clarity has no step in this stage but
    // makes the plan non-neutral, so -0.2 goes to 0 and division by 1.5 gives (1, 0, 0.2). The
    // exposure case is 0.01 * 2^3.5. The pure red has S = 1, so its vibrance factor is 1 and it
    // stays as it was.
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
            // Tolerance 0 marks the neutral and black cases, which must come out exactly: one
            // skips the pipeline, the other only scales zeros.
            if (c.tolerance == 0.0f)
                EXPECT_EQ(out[k], c.expected[k]) << k;
            else
                EXPECT_NEAR(out[k], c.expected[k], c.tolerance) << k;
        }
    }
}

// The golden table: cases of adjustments and render values with their pixels, generated from
// this colour stage by make_color_golden and read by the page's canvas tests as well, so the
// worker and the page's shader are held to the same numbers.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    // Returns a pointer into the object, usable only while the parsed table is alive. With a
    // repeated key the first one wins. A missing key is recorded as a failure and gives null,
    // which number() and triple() accept.
    for (const JsonMember& m : object.members())
        if (m.key() == key) return &m.value;
    ADD_FAILURE() << "golden table: no member " << key;
    return nullptr;
}

float number(const JsonValue* v) {
    // Null comes from member(), which has already reported the key, so no second failure is added
    // here. The NaN then fails any EXPECT_NEAR it reaches.
    if (v == nullptr) return std::nanf("");
    // Integers are accepted beside floats, since a JSON amount such as 20 may be written without a
    // fraction.
    switch (v->kind()) {
    case JsonValue::Kind::Unsigned:
        return static_cast<float>(v->as_unsigned());
    case JsonValue::Kind::Signed:
        return static_cast<float>(v->as_signed());
    case JsonValue::Kind::Float:
        return static_cast<float>(v->as_float());
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::String:
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
        break;
    }
    ADD_FAILURE() << "golden table: not a number";
    return std::nanf("");
}

Px triple(const JsonValue* v) {
    // Starts as NaN so that a malformed triple cannot match by accident, as zeros could for a
    // black pixel.
    Px out{std::nanf(""), std::nanf(""), std::nanf("")};
    if (v == nullptr || v->items().size() != 3) {
        ADD_FAILURE() << "golden table: not a triple";
        return out;
    }
    for (size_t k = 0; k < 3; ++k)
        out[k] = number(&v->items()[k]);
    return out;
}

TEST(ColorPixel, GoldenTable) {
    const std::string text = read_file_text(ORB_COLOR_GOLDEN);
    ASSERT_FALSE(text.empty()) << ORB_COLOR_GOLDEN;
    JsonReader reader{text};
    const auto table = read_json_value(reader);
    ASSERT_TRUE(table) << to_text(table.error());
    const JsonValue* cases = member(*table, "cases");
    ASSERT_NE(cases, nullptr);
    ASSERT_FALSE(cases->items().empty());
    for (const JsonValue& c : cases->items()) {
        const JsonValue* name = member(c, "name");
        SCOPED_TRACE(name ? std::string(name->as_string()) : "?");
        const JsonValue* color = member(c, "color");
        const JsonValue* params = member(c, "renderParams");
        ASSERT_TRUE(color && params);
        ColorAdjustments adjust;
        // Parallel to names below: entry f of one must be entry f of the other, so a new amount
        // has to go into both at the same place, and into every case of the table.
        float ColorAdjustments::*const fields[] = {
            &ColorAdjustments::exposureEv, &ColorAdjustments::brightness,
            &ColorAdjustments::contrast,   &ColorAdjustments::highlights,
            &ColorAdjustments::shadows,    &ColorAdjustments::saturation,
            &ColorAdjustments::vibrance,   &ColorAdjustments::warmth,
            &ColorAdjustments::tint,       &ColorAdjustments::clarity,
            &ColorAdjustments::sharpening, &ColorAdjustments::noiseReduction};
        const char* const names[] = {"exposureEv", "brightness", "contrast",  "highlights",
                                     "shadows",    "saturation", "vibrance",  "warmth",
                                     "tint",       "clarity",    "sharpening", "noiseReduction"};
        for (size_t f = 0; f < std::size(fields); ++f)
            adjust.*fields[f] = number(member(*color, names[f]));
        RenderParams render;
        const JsonValue* natural = member(*params, "natural");
        render.natural = natural != nullptr && natural->as_bool();
        render.base_exposure_ev = number(member(*params, "baseExposureEv"));
        render.saturation_offset = number(member(*params, "saturationOffset"));
        render.vibrance_offset = number(member(*params, "vibranceOffset"));

        const JsonValue* pixels = member(c, "pixels");
        ASSERT_TRUE(pixels && !pixels->items().empty());
        for (const JsonValue& p : pixels->items()) {
            const Px in = triple(member(p, "input"));
            const Px want = triple(member(p, "expected"));
            const Px got = apply_color_pixel(adjust, render, in);
            for (int k = 0; k < 3; ++k) {
                // The table was written by this code on one machine; another maths library or
                // build may round exp2 and pow a last bit differently through the chain.
                EXPECT_NEAR(got[k], want[k], 2e-6f) << in[0] << " " << in[1] << " " << in[2];
            }
            // Searched by hand because the bytes are optional and member() would report their
            // absence as a failure. Once inputRgb8 is there, expectedRgb8 is required.
            bool has_bytes = false;
            for (const JsonMember& m : p.members())
                has_bytes |= m.key() == "inputRgb8";
            if (!has_bytes) continue;
            const Px in8 = triple(member(p, "inputRgb8"));
            const Px want8 = triple(member(p, "expectedRgb8"));
            std::vector<uint8_t> bytes(3);
            for (int k = 0; k < 3; ++k) {
                bytes[k] = static_cast<uint8_t>(in8[k]);
                // The linear input is the exact decode of the byte.
                EXPECT_EQ(in[k], srgb_u8_to_linear(bytes[k]));
            }
            // Grades the bytes in place, so the input has to be compared before this call.
            apply_color_rgb8(bytes, adjust, render);
            // Exact: the generator keeps every expected byte at least a hundredth of a step
            // from a rounding boundary, far more than the float tolerance above can move it.
            for (int k = 0; k < 3; ++k)
                EXPECT_EQ(bytes[k], static_cast<uint8_t>(want8[k])) << k;
        }
    }
}

TEST(ColorPixels, PlanesAgreeWithThePixelFunction) {
    // The vector path has its own powers and exponentials; over every golden case and a busy
    // setting on the natural profile it stays within float rounding of the pixel function, also
    // for a length that is no multiple of the vector width.
    std::vector<std::pair<ColorAdjustments, RenderParams>> setups;
    for (const GoldenCase& c : golden_cases())
        setups.emplace_back(c.adjust, c.params);
    const ColorAdjustments busy = busy_color_adjustments();
    setups.emplace_back(busy, natural_profile());
    // The fixed seed makes a failure repeatable. The range reaches below 0 and above 1, so the
    // negative clamp and the final division are exercised too.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 1.8f);
    for (const auto& [adjust, params] : setups) {
        const ColorPlan plan = make_color_plan(adjust, params);
        // Odd, so any power-of-two vector width above 1 leaves a remainder.
        const size_t n = 1001;
        std::vector<float> r(n), g(n), b(n);
        for (size_t i = 0; i < n; ++i)
            r[i] = dist(rng), g[i] = dist(rng), b[i] = dist(rng);
        r[0] = g[0] = b[0] = 0.0f;  // black
        r[1] = g[1] = b[1] = 1e-8f; // below the black threshold
        // color_pixels overwrites its planes, so it gets copies, and r, g and b stay as the input
        // for color_pixel.
        auto vr = r, vg = g, vb = b;
        color_pixels(plan, vr.data(), vg.data(), vb.data(), n);
        for (size_t i = 0; i < n; ++i) {
            const Px want = color_pixel(plan, {r[i], g[i], b[i]});
            ASSERT_NEAR(vr[i], want[0], 4e-6f) << i;
            ASSERT_NEAR(vg[i], want[1], 4e-6f) << i;
            ASSERT_NEAR(vb[i], want[2], 4e-6f) << i;
            // With an identity plan closeness is not enough: red must come back equal to its
            // input, even outside 0..1.
            if (plan.identity) {
                ASSERT_EQ(vr[i], r[i]);
            }
        }
    }
}

// Seven bytes make two whole triples and one leftover.
TEST(ColorRgb8, NeutralLeavesBytesAndShortBuffersKeepTheirTail) {
    std::vector<uint8_t> buf{0, 17, 40, 128, 64, 3, 99};
    const auto original = buf;
    apply_color_rgb8(buf, {}, {});
    EXPECT_EQ(buf, original);

    apply_color_rgb8(buf, only(&ColorAdjustments::exposureEv, 1.0f), {});
    EXPECT_EQ(buf[6], 99); // the partial triple
    // One EV doubles the linear value, so these bytes rise. Byte 0 has nothing to double and must
    // stay 0, which also needs the saturation step's y5 + (0 - y5) to come out at exactly 0.
    EXPECT_GT(buf[1], original[1]);
    EXPECT_GT(buf[2], original[2]);
    EXPECT_GT(buf[3], original[3]);
    EXPECT_EQ(buf[0], 0);
}

} // namespace
