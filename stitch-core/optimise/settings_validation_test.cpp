/*
 * Drives the validator from one table: each row edits a fresh copy of accepted settings and names
 * the text expected back, or null for acceptance. Rows sit on both sides of the limits, feed in
 * NaN and infinity, and break two rules at once to pin which is reported. One loop runs them all,
 * so a new rule needs only new rows.
 */
#include "optimise/settings_validation.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "optimise/optimise_test_support.h"

namespace {

// The starting point for each row. It must pass every rule by itself, or rows would report a fault
// they did not introduce; the "defaults" row checks that.
StitchSettings valid_settings() {
    return optimiser_settings(8192);
}

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The limits are spelled out as text here, so changing kMinOutputWidth or kMaxOutputWidth makes
// the width rows fail until this line follows.
const char* kWidthRange = "Output width must be between 2048 and 20000 pixels";
const char* kRadius = "Lens radius scale must be between 0.8 and 1.2";
const char* kCentre = "Lens center offsets must be between -0.2 and 0.2";
const char* kExposure = "Exposure must be a finite value between -3 and +3 EV";
const char* kAdjust = "Color adjustments must be finite values between -100 and 100";

} // namespace

TEST(ValidateSettings, RulesInOrder) {
    struct Case {
        const char* name;
        // Edits the settings in place; fields it leaves alone keep their accepted values.
        std::function<void(StitchSettings&)> change;
        const char* error; // nullptr: accepted
    };
    const Case cases[] = {
        {"defaults", [](StitchSettings&) {}, nullptr},
        {"width 2048", [](StitchSettings& s) { s.outputWidth = 2048; }, nullptr},
        {"width 20000", [](StitchSettings& s) { s.outputWidth = 20000; }, nullptr},
        {"width 2047", [](StitchSettings& s) { s.outputWidth = 2047; }, kWidthRange},
        {"width 20001", [](StitchSettings& s) { s.outputWidth = 20001; }, kWidthRange},
        {"width 0", [](StitchSettings& s) { s.outputWidth = 0; }, kWidthRange},
        {"width 2049", [](StitchSettings& s) { s.outputWidth = 2049; },
         "Output width must be an even number"},
        {"fov 120", [](StitchSettings& s) { s.fovDegrees = 120.0f; }, nullptr},
        {"fov 220", [](StitchSettings& s) { s.fovDegrees = 220.0f; }, nullptr},
        {"fov 119.9", [](StitchSettings& s) { s.fovDegrees = 119.9f; },
         "Fisheye FOV must be between 120 and 220 degrees"},
        {"fov NaN", [](StitchSettings& s) { s.fovDegrees = kNaN; },
         "Fisheye FOV must be between 120 and 220 degrees"},
        {"feather 0", [](StitchSettings& s) { s.seamFeatherDegrees = 0.0f; }, nullptr},
        {"feather 20", [](StitchSettings& s) { s.seamFeatherDegrees = 20.0f; }, nullptr},
        {"feather -0.1", [](StitchSettings& s) { s.seamFeatherDegrees = -0.1f; },
         "Seam feather must be between 0 and 20 degrees"},
        {"radius 1.2 and centre -0.2",
         [](StitchSettings& s) {
             // Three limits at once. They pass because the limits are floats too: 1.2f is slightly
             // above 1.2, so a comparison with the double 1.2 would reject it.
             s.up.radiusScale = 1.2f;
             s.down.centerY = -0.2f;
             s.up.centerX = 0.2f;
         },
         nullptr},
        {"UP radius 0.79", [](StitchSettings& s) { s.up.radiusScale = 0.79f; }, kRadius},
        {"UP centre y NaN", [](StitchSettings& s) { s.up.centerY = kNaN; }, kCentre},
        {"bad DOWN radius after a bad UP centre: UP first",
         [](StitchSettings& s) {
             // Two rules are broken. Both UP checks run before the DOWN ones, so the centre text
             // wins; checking both radii first would give the radius text.
             s.down.radiusScale = 2.0f;
             s.up.centerX = 0.21f;
         },
         kCentre},
        {"DOWN radius infinite", [](StitchSettings& s) { s.down.radiusScale = kInf; }, kRadius},
        {"DOWN centre x -0.25", [](StitchSettings& s) { s.down.centerX = -0.25f; }, kCentre},
        {"colour version 1 with neutral values", [](StitchSettings& s) { s.color.version = 1; },
         "Color transform version must be 2"},
        {"exposure 3", [](StitchSettings& s) { s.color.exposureEv = 3.0f; }, nullptr},
        {"exposure 3.01", [](StitchSettings& s) { s.color.exposureEv = 3.01f; }, kExposure},
        {"exposure infinite", [](StitchSettings& s) { s.color.exposureEv = -kInf; }, kExposure},
        {"tint -100", [](StitchSettings& s) { s.color.tint = -100.0f; }, nullptr},
        {"tint 100.5", [](StitchSettings& s) { s.color.tint = 100.5f; }, kAdjust},
        {"noise reduction NaN", [](StitchSettings& s) { s.color.noiseReduction = kNaN; }, kAdjust},
        {"bad brightness before a bad profile",
         [](StitchSettings& s) {
             // The adjustment loop runs before the profile comparison, so the profile "x" is never
             // reported.
             s.color.brightness = 101.0f;
             s.renderProfileId = "x";
         },
         kAdjust},
        {"profile neutral-v1", [](StitchSettings& s) { s.renderProfileId = "neutral-v1"; },
         "Unsupported render profile neutral-v1"},
        {"profile in other case",
         [](StitchSettings& s) { s.renderProfileId = "DJI-avata360-natural-v1"; },
         "Unsupported render profile DJI-avata360-natural-v1"},
        {"preset version 1", [](StitchSettings& s) { s.presetVersion = 1; }, nullptr},
        {"preset version 0", [](StitchSettings& s) { s.presetVersion = 0; },
         "Unsupported stitch preset dji-avata360 version 0"},
        {"preset version 3", [](StitchSettings& s) { s.presetVersion = 3; },
         "Unsupported stitch preset dji-avata360 version 3"},
        {"other preset", [](StitchSettings& s) { s.presetId = "gopro"; },
         "Unsupported stitch preset gopro version 2"},
        {"unchecked: lens angles, sphere, levels, flags",
         [](StitchSettings& s) {
             // These values must be accepted, even the infinite and NaN angles. Adding a check for
             // one of them to the validator turns this row into a failure.
             s.down.yawDegrees = kInf;
             s.up.rollDegrees = kNaN;
             s.sphere.pitchDegrees = 1e30f;
             s.multibandLevels = 255;
             s.autoAlign = false;
         },
         nullptr},
    };
    for (const Case& c : cases) {
        // Adds the row's name to failure messages, which otherwise would all point at the same few
        // lines.
        SCOPED_TRACE(c.name);
        // A new copy for each row, so an edit cannot leak into the next one.
        StitchSettings s = valid_settings();
        c.change(s);
        const auto result = validate_settings(s);
        if (c.error == nullptr) {
            EXPECT_TRUE(result.has_value());
            // An accepted result holds no error, and reading one from it would be undefined
            // behaviour.
            continue;
        }
        // Must be an ASSERT, since the lines below read the error. A failure here leaves the whole
        // test, so later rows do not run.
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WorkerErrorKind::InvalidSettings);
        EXPECT_EQ(format_worker_error(result.error()),
                  std::string("Invalid stitch settings: ") + c.error);
    }
}
