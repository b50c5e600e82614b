// make_color_golden: prints the colour stage's golden table as JSON on standard output. Each case
// is one set of adjustments and render values with the pixels it grades: a linear input and the
// worker's linear output and, for 8-bit inputs, the 8-bit sRGB output. The colour tests and the
// page's canvas tests read the committed copy, stitch-core/testing/color_golden.json; after an
// intended change of the colour stage, rebuild and run
//   make_color_golden > stitch-core/testing/color_golden.json
// Exit status 1, with a message, when an 8-bit output lies so close to a rounding boundary that
// a last-bit difference of the maths library could flip it (then pick another input).

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "color/color_tone.h"
#include "color/srgb.h"
#include "optimise/render_profile.h"
#include "optimise/settings_validation.h"

namespace {

using Px = std::array<float, 3>;
using Rgb8 = std::array<uint8_t, 3>;

struct Pixel {
    std::optional<Rgb8> rgb8;
    Px linear{};
};

struct Case {
    std::string name;
    ColorAdjustments adjust;
    RenderParams params;
    std::vector<Pixel> pixels;
};

// The natural profile as the optimiser resolves it for a DNG pair of the camera at ISO 100.
RenderParams natural_params(float base_exposure_ev) {
    LinearImage dng;
    dng.format = SourceFormat::Dng;
    dng.camera = "DJI FCA188";
    dng.iso = 100.0f;
    dng.baseline_exposure_ev = base_exposure_ev;
    StitchSettings settings;
    settings.renderProfileId = kNaturalRenderProfileId;
    return resolve_render_params(dng, dng, settings);
}

ColorAdjustments only(float ColorAdjustments::*field, float v) {
    ColorAdjustments a;
    a.*field = v;
    return a;
}

Pixel byte_pixel(uint8_t r, uint8_t g, uint8_t b) {
    return Pixel{Rgb8{r, g, b}, Px{srgb_u8_to_linear(r), srgb_u8_to_linear(g), srgb_u8_to_linear(b)}};
}

Case byte_case(std::string name, ColorAdjustments adjust, RenderParams params, Rgb8 in) {
    return Case{std::move(name), adjust, params, {byte_pixel(in[0], in[1], in[2])}};
}

std::vector<Case> golden_cases() {
    const RenderParams neutral{};
    const RenderParams natural = natural_params(0.0f);
    const Rgb8 grey{128, 128, 128};
    const Rgb8 warm{200, 120, 40};
    std::vector<Case> cases = {
        byte_case("identity", {}, neutral, warm),
        byte_case("natural profile", {}, natural, grey),
        byte_case("exposure +1", only(&ColorAdjustments::exposureEv, 1.0f), neutral, grey),
        byte_case("brightness +100", only(&ColorAdjustments::brightness, 100.0f), neutral, grey),
        byte_case("contrast +100", only(&ColorAdjustments::contrast, 100.0f), neutral, grey),
        byte_case("shadows +100", only(&ColorAdjustments::shadows, 100.0f), neutral, grey),
        byte_case("highlights -100", only(&ColorAdjustments::highlights, -100.0f), neutral, grey),
        byte_case("warmth +100", only(&ColorAdjustments::warmth, 100.0f), neutral, grey),
        byte_case("tint +100", only(&ColorAdjustments::tint, 100.0f), neutral, grey),
        byte_case("saturation -100", only(&ColorAdjustments::saturation, -100.0f), neutral, warm),
        byte_case("saturation +100", only(&ColorAdjustments::saturation, 100.0f), neutral, warm),
        byte_case("vibrance +100", only(&ColorAdjustments::vibrance, 100.0f), neutral, warm),
        byte_case("exposure +3 gamut limit", only(&ColorAdjustments::exposureEv, 3.0f), neutral,
                  {200, 100, 50}),
        byte_case("natural profile, base exposure +1", {}, natural_params(1.0f), grey),
        byte_case("natural profile, base exposure +0.5 and exposure +0.5",
                  only(&ColorAdjustments::exposureEv, 0.5f), natural_params(0.5f), grey),
    };
    ColorAdjustments black_busy;
    black_busy.exposureEv = 2.0f;
    black_busy.contrast = 50.0f;
    cases.push_back(byte_case("black stays black", black_busy, natural, {0, 0, 0}));
    ColorAdjustments busy;
    busy.exposureEv = -0.6f;
    busy.brightness = 20.0f;
    busy.contrast = -35.0f;
    busy.highlights = -60.0f;
    busy.shadows = 45.0f;
    busy.saturation = 15.0f;
    busy.vibrance = -20.0f;
    busy.warmth = 12.0f;
    busy.tint = -8.0f;
    cases.push_back(byte_case("every adjustment, natural profile", busy, natural, {30, 60, 220}));
    // Greys through the natural profile alone, as the canvas test's column pattern holds them.
    cases.push_back(Case{"natural profile greys",
                         {},
                         natural,
                         {byte_pixel(124, 124, 124), byte_pixel(149, 149, 149),
                          byte_pixel(231, 231, 231)}});
    // A ramp of bytes through a busy grade: dark, middle and bright parts of both curves.
    Case ramp{"byte ramp, every adjustment", busy, natural, {}};
    for (int v = 0; v < 256; v += 15)
        ramp.pixels.push_back(byte_pixel(static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v),
                                         static_cast<uint8_t>((v * 7) % 256)));
    cases.push_back(std::move(ramp));

    // Linear inputs outside 0..1 as well, through two busy grades (one with a contrast that
    // clamps to 100 and a negative base exposure).
    ColorAdjustments b = busy;
    b.exposureEv = 0.7f;
    b.vibrance = 40.0f;
    b.contrast = 250.0f;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.1f, 1.6f);
    for (Case c : {Case{"random linear, neutral profile", busy, neutral, {}},
                   Case{"random linear, natural profile", b, natural_params(-0.4f), {}}}) {
        for (int i = 0; i < 64; ++i)
            c.pixels.push_back(Pixel{std::nullopt, Px{dist(rng), dist(rng), dist(rng)}});
        cases.push_back(std::move(c));
    }
    return cases;
}

std::string number(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
    return text;
}

std::string triple(const Px& p) {
    return "[" + number(p[0]) + "," + number(p[1]) + "," + number(p[2]) + "]";
}

std::string triple(const Rgb8& p) {
    return "[" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) +
           "]";
}

// How far, in steps of the 8-bit scale, the encoded value lies from the nearest rounding boundary.
float rounding_margin(float linear) {
    if (!(linear > 0.0f) || linear >= 1.0f) return 1.0f; // clamped: no boundary near
    const float scaled = srgb_encode(linear) * 255.0f;
    return std::abs(scaled - std::floor(scaled) - 0.5f);
}

} // namespace

int main() {
    std::string out = "{\n  \"cases\": [\n";
    const std::vector<Case> cases = golden_cases();
    bool ok = true;
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const ColorAdjustments& a = c.adjust;
        const RenderParams& p = c.params;
        out += "    {\"name\": \"" + c.name + "\",\n";
        out += "     \"color\": {\"exposureEv\": " + number(a.exposureEv) +
               ", \"brightness\": " + number(a.brightness) + ", \"contrast\": " +
               number(a.contrast) + ", \"highlights\": " + number(a.highlights) +
               ", \"shadows\": " + number(a.shadows) + ", \"saturation\": " +
               number(a.saturation) + ", \"vibrance\": " + number(a.vibrance) +
               ", \"warmth\": " + number(a.warmth) + ", \"tint\": " + number(a.tint) +
               ", \"clarity\": " + number(a.clarity) + ", \"sharpening\": " +
               number(a.sharpening) + ", \"noiseReduction\": " + number(a.noiseReduction) + "},\n";
        out += std::string("     \"renderParams\": {\"natural\": ") +
               (p.natural ? "true" : "false") + ", \"baseExposureEv\": " +
               number(p.base_exposure_ev) + ", \"saturationOffset\": " +
               number(p.saturation_offset) + ", \"vibranceOffset\": " +
               number(p.vibrance_offset) + "},\n";
        out += "     \"pixels\": [\n";
        for (size_t k = 0; k < c.pixels.size(); ++k) {
            const Pixel& px = c.pixels[k];
            const Px expected = apply_color_pixel(a, p, px.linear);
            out += "       {";
            if (px.rgb8) {
                std::array<uint8_t, 3> bytes = *px.rgb8;
                apply_color_rgb8(bytes, a, p);
                for (const float v : expected) {
                    if (rounding_margin(v) < 0.01f) {
                        std::fprintf(stderr, "make_color_golden: %s: %s lies on a rounding edge\n",
                                     c.name.c_str(), number(v).c_str());
                        ok = false;
                    }
                }
                out += "\"inputRgb8\": " + triple(*px.rgb8) + ", ";
                out += "\"input\": " + triple(px.linear) + ", \"expected\": " + triple(expected) +
                       ", \"expectedRgb8\": " + triple(bytes);
            } else {
                out += "\"input\": " + triple(px.linear) + ", \"expected\": " + triple(expected);
            }
            out += k + 1 < c.pixels.size() ? "},\n" : "}\n";
        }
        out += i + 1 < cases.size() ? "     ]},\n" : "     ]}\n";
    }
    out += "  ]\n}\n";
    if (!ok) return 1;
    std::fputs(out.c_str(), stdout);
    return 0;
}
