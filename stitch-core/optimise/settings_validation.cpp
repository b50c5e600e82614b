/*
 * Runs a settings record through its rules from top to bottom and leaves at the first one broken,
 * wrapping that rule's text in an error; a record that breaks none gives an empty success. The
 * predicates do the float comparisons, while the main function pairs them with messages and sets
 * their order. Nothing is changed or clamped, so a caller goes on with exactly the values it
 * passed in.
 */
#include "optimise/settings_validation.h"

#include <cmath>
#include <string>

namespace {


// Both comparisons must be true, so NaN is rejected. Turned round into v < lo || v > hi to detect
// failure, the test would let NaN through.
bool within(float v, float lo, float hi) {
    return v >= lo && v <= hi;
}

bool radius_ok(const LensTransform& lens) {
    return within(lens.radiusScale, 0.8f, 1.2f);
}

// NaN compares false, so it fails.
bool centre_ok(const LensTransform& lens) {
    return std::abs(lens.centerX) <= 0.2f && std::abs(lens.centerY) <= 0.2f;
}

bool adjustment_ok(float v, float limit) {
    return std::isfinite(v) && std::abs(v) <= limit;
}

} // namespace

WorkerResult<void> validate_settings(const StitchSettings& s) {
    const auto fail = [](std::string text) -> WorkerResult<void> {
        return std::unexpected(invalid_settings(text));
    };
    if (s.outputWidth < kMinOutputWidth || s.outputWidth > kMaxOutputWidth) {
        return fail("Output width must be between " + std::to_string(kMinOutputWidth) + " and " +
                    std::to_string(kMaxOutputWidth) + " pixels");
    }
    // The range rule comes first: 2047 gets the range text although it is odd, and 2049 gets this
    // one.
    if (s.outputWidth % 2 != 0) return fail("Output width must be an even number");
    if (!within(s.fovDegrees, 120.0f, 220.0f)) {
        return fail("Fisheye FOV must be between 120 and 220 degrees");
    }
    if (!within(s.seamFeatherDegrees, 0.0f, 20.0f)) {
        return fail("Seam feather must be between 0 and 20 degrees");
    }
    const char* kRadiusText = "Lens radius scale must be between 0.8 and 1.2";
    const char* kCentreText = "Lens center offsets must be between -0.2 and 0.2";
    if (!radius_ok(s.up)) return fail(kRadiusText);
    if (!centre_ok(s.up)) return fail(kCentreText);
    if (!radius_ok(s.down)) return fail(kRadiusText);
    if (!centre_ok(s.down)) return fail(kCentreText);

    const ColorAdjustments& c = s.color;
    // Checked before any adjustment is read, so another version is refused even when all its
    // values are zero.
    if (c.version != kColorAdjustmentsVersion) return fail("Color transform version must be 2");
    if (!adjustment_ok(c.exposureEv, 3.0f)) {
        return fail("Exposure must be a finite value between -3 and +3 EV");
    }
    for (const float v :
         {c.brightness, c.contrast, c.highlights, c.shadows, c.saturation, c.vibrance, c.warmth,
          c.tint, c.clarity, c.sharpening, c.noiseReduction}) {
        if (!adjustment_ok(v, 100.0f)) {
            return fail("Color adjustments must be finite values between -100 and 100");
        }
    }
    if (s.renderProfileId != kNaturalRenderProfileId) {
        std::string text = "Unsupported render profile ";
        text += s.renderProfileId;
        return fail(std::move(text));
    }
    if (s.presetId != kStitchPresetId || (s.presetVersion != 1 && s.presetVersion != 2)) {
        std::string text = "Unsupported stitch preset ";
        text += s.presetId;
        text += " version ";
        text += std::to_string(s.presetVersion);
        return fail(std::move(text));
    }
    return {};
}
