/*
 * Pins down when the natural profile applies, how the two sources' metadata is merged and how
 * noise reduction follows ISO. The table test drives resolve_render_params with pairs of images
 * that carry metadata but no pixels; the other two tests check the camera match and the ISO curve
 * on their own.
 */
#include "optimise/render_profile.h"

#include <limits>

#include <gtest/gtest.h>

namespace {

// Fills only the fields the profile looks at; nullopt stands for metadata the source file lacks.
LinearImage source(SourceFormat format, std::optional<std::string> camera, std::optional<float> iso,
                   std::optional<float> baseline) {
    LinearImage img;
    img.format = format;
    img.camera = std::move(camera);
    img.iso = iso;
    img.baseline_exposure_ev = baseline;
    return img;
}

// Asks for the natural profile, so in the table only the sources can turn it off.
StitchSettings natural_settings() {
    StitchSettings s;
    s.renderProfileId = "dji-avata360-natural-v1";
    return s;
}

} // namespace

TEST(RenderProfile, Table) {
    const SourceFormat dng = SourceFormat::Dng;
    const SourceFormat jpeg = SourceFormat::Jpeg;
    const std::string cam = "DJI FCA188";
    // The last four fields are the expected results; the two images before them are the input.
    struct Case {
        const char* name;
        LinearImage up, down;
        bool natural;
        float base_ev, iso, noise_reduction;
    };
    // The first case averages ISO 100 and 200 to 150, which lies 50 / 300 of the way up the first
    // segment, so noise reduction is about 1.67. The last three cases each spoil only the up
    // image, showing that one unfit source is enough for neutral values, even though the down
    // image still carries an ISO.
    const Case cases[] = {
        {"close exposures are averaged", source(dng, cam, 100.0f, -0.3f),
         source(dng, cam, 200.0f, -0.2f), true, -0.25f, 150.0f, 50.0f / 300.0f * 10.0f},
        {"apart by more than 0.25: the smaller", source(dng, cam, 400.0f, 0.5f),
         source(dng, cam, 400.0f, -0.5f), true, -0.5f, 400.0f, 10.0f},
        {"one baseline exposure only: 0", source(dng, cam, 1600.0f, 1.0f),
         source(dng, cam, 1600.0f, std::nullopt), true, 0.0f, 1600.0f, 25.0f},
        {"one ISO only: that one", source(dng, cam, std::nullopt, 0.0f),
         source(dng, cam, 3200.0f, 0.0f), true, 0.0f, 3200.0f, 40.0f},
        {"ISO 6400", source(dng, cam, 6400.0f, 0.0f), source(dng, cam, 6400.0f, 0.0f), true, 0.0f,
         6400.0f, 40.0f},
        {"ISO 100", source(dng, cam, 100.0f, 0.0f), source(dng, cam, 100.0f, 0.0f), true, 0.0f,
         100.0f, 0.0f},
        {"no ISO", source(dng, cam, std::nullopt, 0.0f), source(dng, cam, std::nullopt, 0.0f), true,
         0.0f, 0.0f, 0.0f},
        {"lower-case camera inside other text", source(dng, "xx fca188-b", 100.0f, 0.0f),
         source(dng, cam, 100.0f, 0.0f), true, 0.0f, 100.0f, 0.0f},
        {"JPEG and DNG: neutral", source(jpeg, std::nullopt, std::nullopt, std::nullopt),
         source(dng, cam, 100.0f, -0.3f), false, 0, 0, 0},
        {"another camera: neutral", source(dng, "DJI FC3582", 100.0f, 0.0f),
         source(dng, cam, 100.0f, 0.0f), false, 0, 0, 0},
        {"no camera text: neutral", source(dng, std::nullopt, 100.0f, 0.0f),
         source(dng, cam, 100.0f, 0.0f), false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RenderParams p = resolve_render_params(c.up, c.down, natural_settings());
        EXPECT_EQ(p.natural, c.natural);
        EXPECT_FLOAT_EQ(p.base_exposure_ev, c.base_ev);
        EXPECT_FLOAT_EQ(p.iso, c.iso);
        EXPECT_NEAR(p.noise_reduction, c.noise_reduction, 1e-5f);
        // The four look offsets are fixed numbers that do not vary with exposure or ISO, so the
        // natural flag alone decides what to expect.
        EXPECT_FLOAT_EQ(p.saturation_offset, c.natural ? 4.0f : 0.0f);
        EXPECT_FLOAT_EQ(p.vibrance_offset, c.natural ? 12.0f : 0.0f);
        EXPECT_FLOAT_EQ(p.clarity, c.natural ? 15.0f : 0.0f);
        EXPECT_FLOAT_EQ(p.sharpening, c.natural ? 25.0f : 0.0f);
    }
    // The profile identifier must be exact.
    StitchSettings other = natural_settings();
    // Both sources qualify here, so the trailing space is the only thing that can switch the
    // profile off.
    other.renderProfileId = "dji-avata360-natural-v1 ";
    EXPECT_FALSE(
        resolve_render_params(source(dng, cam, 100.0f, 0.0f), source(dng, cam, 100.0f, 0.0f), other)
            .natural);
}

TEST(RenderProfile, Fca188Camera) {
    // The match ignores case and surrounding text but needs the whole code, so a text one digit
    // short fails.
    EXPECT_TRUE(is_fca188_camera("FCA188"));
    EXPECT_TRUE(is_fca188_camera("dji fca188"));
    EXPECT_FALSE(is_fca188_camera("FCA18"));
    EXPECT_FALSE(is_fca188_camera(""));
    EXPECT_FALSE(is_fca188_camera(std::nullopt));
}

TEST(RenderProfile, NoiseReductionCurve) {
    struct Case {
        float iso, expected;
    };
    // Takes the joints of the curve and a point inside each rising segment, such as 2400 giving 25
    // + 800 / 1600 * 15 = 32.5. Infinity gives 0, not the cap of 40, because non-finite input is
    // ruled out first.
    const Case cases[] = {{50, 0},
                          {100, 0},
                          {250, 5},
                          {400, 10},
                          {1000, 17.5f},
                          {1600, 25},
                          {2400, 32.5f},
                          {3200, 40},
                          {6400, 40},
                          {std::numeric_limits<float>::infinity(), 0},
                          {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const Case& c : cases)
        EXPECT_NEAR(noise_reduction_for_iso(c.iso), c.expected, 1e-4f) << c.iso;
}
