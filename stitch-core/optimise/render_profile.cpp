/*
 * Decides whether a pair of sources gets the natural look and works out its values from their
 * metadata. Format, camera text and profile identifier must all fit, for both images; one failure
 * gives default parameters. Exposure and ISO are then merged from the two sources, and the ISO
 * drives the noise reduction.
 */
#include "optimise/render_profile.h"

#include <cmath>

#include "optimise/optimise_math.h"
#include "optimise/settings_validation.h"

bool is_fca188_camera(const std::optional<std::string>& camera) {
    if (!camera || camera->empty()) return false;
    std::string upper = *camera;
    // Upper-casing by hand touches ASCII letters only and does not depend on the locale.
    for (char& ch : upper) {
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    }
    return upper.find("FCA188") != std::string::npos;
}

float noise_reduction_for_iso(float t) {
    if (!std::isfinite(t) || t <= 100.0f) return 0.0f;
    if (t <= 400.0f) return (t - 100.0f) / 300.0f * 10.0f;
    // ISO 1000 gives 10 + 600 / 1200 * 15 = 17.5. Each segment starts at the value where the one
    // before ends, so the curve has no jumps.
    if (t <= 1600.0f) return 10.0f + (t - 400.0f) / 1200.0f * 15.0f;
    if (t <= 3200.0f) return 25.0f + (t - 1600.0f) / 1600.0f * 15.0f;
    return 40.0f;
}

RenderParams resolve_render_params(const LinearImage& up, const LinearImage& down,
                                   const StitchSettings& settings) {
    const bool natural = up.format == SourceFormat::Dng && down.format == SourceFormat::Dng &&
                         is_fca188_camera(up.camera) && is_fca188_camera(down.camera) &&
                         settings.renderProfileId == kNaturalRenderProfileId;
    if (!natural) return RenderParams{};

    RenderParams p;
    // Two exposures that nearly agree are averaged; otherwise the darker one keeps highlights.
    float base = 0.0f;
    if (up.baseline_exposure_ev && down.baseline_exposure_ev) {
        const float bu = *up.baseline_exposure_ev;
        const float bd = *down.baseline_exposure_ev;
        // -0.3 and -0.2 give -0.25, while 0.5 and -0.5 give -0.5. With only one value known, base
        // stays 0.
        base = std::abs(bu - bd) <= 0.25f ? (bu + bd) * 0.5f : std::min(bu, bd);
    }
    p.base_exposure_ev = clamp_lo_hi(base, -5.0f, 5.0f);

    float iso = 0.0f;
    if (up.iso && down.iso) {
        iso = (*up.iso + *down.iso) * 0.5f;
    } else if (up.iso) {
        iso = *up.iso;
    } else if (down.iso) {
        iso = *down.iso;
    }
    p.iso = std::max(iso, 0.0f);
    p.noise_reduction = noise_reduction_for_iso(iso);
    p.saturation_offset = 4.0f;
    p.vibrance_offset = 12.0f;
    p.clarity = 15.0f;
    p.sharpening = 25.0f;
    p.natural = true;
    return p;
}
