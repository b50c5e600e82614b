/*
 * Inspects two source files and builds the reply that describes them as a pair. Each path is
 * probed by its extension, DNG through the bridge and JPEG through the header reader, and both
 * ways fill the same record with a role guessed from the file name. The pair step compares the two
 * records to collect warnings, and must do so before it overwrites the guessed roles with the
 * assigned ones. Width, eligibility and suggested orientation follow from the same records and the
 * gimbal angles. The first error ends the inspection, while a warning never does.
 */
#include "image_io/pair_inspection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

#include "image_io/bridge_text.h"
#include "image_io/source_decode.h"
#include "metadata/image_header.h"
#include "metadata/source_file.h"
#include "native/decode_bridge.h"
#include "protocol/stitch_ids.h"
#include "protocol/utf8.h"

namespace {

// The limit is inclusive: angles exactly one degree apart still agree.
constexpr float kAngleAgreementDegrees = 1.0f;
constexpr float kMaxSuggestedPitchDegrees = 89.0f;
constexpr float kBaselineWarningEv = 0.25f;

constexpr const char* kReversedNames =
    "The selected filenames appear to be reversed. Use Swap before stitching.";
constexpr const char* kUpUnmarked =
    "The UP role was assigned manually because its filename has no _UP marker.";
constexpr const char* kDownUnmarked =
    "The DOWN role was assigned manually because its filename has no _DOWN marker.";
constexpr const char* kMixedFormats =
    "Mixed JPG/DNG sources can be stitched, but the result is limited by the 8-bit JPG source and "
    "Linear DNG export is disabled.";
constexpr const char* kSizesDiffer =
    "The two source dimensions differ; output resolution uses the smaller fisheye.";
constexpr const char* kCamerasDiffer = "The two DNG files report different camera models.";

// The plus flag prints a sign on positive values too. Only values more than 0.25 apart get here,
// so rounding to one decimal cannot make the two printed numbers equal.
std::string baseline_exposures_differ(float up_ev, float down_ev) {
    char text[200];
    std::snprintf(text, sizeof text,
                  "The DNG BaselineExposure values differ (%+.1f and %+.1f EV). The smaller value "
                  "will be used to protect highlights.",
                  static_cast<double>(up_ev), static_cast<double>(down_ev));
    return text;
}

// The underscore before the word and the dot, underscore or end after it are all required, so
// "_upper." does not count as "_up". The comparison is case-sensitive: the caller must pass the
// name already lower-cased, as the words are.
bool has_marker(std::string_view name, std::string_view word) {
    const std::string dot = "_" + std::string(word) + ".";
    const std::string mid = "_" + std::string(word) + "_";
    const std::string end = "_" + std::string(word);
    return name.find(dot) != std::string_view::npos || name.find(mid) != std::string_view::npos ||
           name.ends_with(end);
}

WorkerResult<SourceInfo> probe_dng(const std::string& path) {
    // A path holding a NUL byte ends here, because the bridge takes a C string and would see only
    // the part before it.
    auto c_path = dng_path_to_c_string(path);
    if (!c_path) return std::unexpected(c_path.error());
    if (auto ok = refuse_special_file(*c_path); !ok) return std::unexpected(ok.error());
    BridgeDngInfo info{};
    // NaN means that the file has no baseline exposure. The zero left by the braces would read as
    // a real value of 0 EV.
    info.baseline_exposure = std::nanf("");
    std::array<char, kBridgeMessageLength> message{};
    if (const int rc = bridge_inspect_dng(c_path->c_str(), &info, message.data(), message.size());
        rc != 0) {
        // Running out of memory says nothing about the file, so it gets its own error instead of a
        // decode failure.
        if (rc == BRIDGE_OUT_OF_MEMORY)
            return std::unexpected(out_of_memory("inspecting the DNG source"));
        return std::unexpected(dng_decode_failed(text_from_c(message.data(), message.size())));
    }
    SourceInfo out;
    out.format = SourceFormat::Dng;
    out.width = info.width;
    out.height = info.height;
    out.bitDepth = info.bits_per_sample;
    out.camera = camera_text_from_c(info.camera, sizeof info.camera);
    out.rawCapable = true;
    out.iso = iso_from_bridge(info.iso_speed);
    out.baselineExposureEv = baseline_exposure_from_bridge(info.baseline_exposure);
    return out;
}

// Camera, ISO and baseline exposure stay unset for a JPEG, which keeps it out of the camera and
// baseline comparisons of the pair.
WorkerResult<SourceInfo> probe_jpeg(const std::string& path) {
    auto header = read_image_header(path);
    if (!header) return std::unexpected(header.error());
    SourceInfo out;
    out.format = SourceFormat::Jpeg;
    out.width = header->width;
    out.height = header->height;
    out.bitDepth = 8;
    return out;
}

// ((x + 180) mod 360 into [0, 360)) - 180, in single precision; fmod's remainder takes the sign
// of the dividend, hence the correction.
float wrap_degrees(float x) {
    // For x = 190 the remainder of 370 is 10, giving -170; for x = -190 the remainder is -10,
    // corrected to 350, giving 170. An input of 180 comes out as -180.
    float r = std::fmod(x + 180.0f, 360.0f);
    if (r < 0.0f) r += 360.0f;
    return r - 180.0f;
}

// Goes half of the shortest way from a to b. For 179.8 and -179.6 the wrapped difference is 0.6,
// so the mean is 180.1, wrapped to -179.9; a plain average would give 0.1, on the opposite side.
float circular_mean(float a, float b) {
    return wrap_degrees(a + wrap_degrees(b - a) * 0.5f);
}

// Wrapping the difference lets 179.5 and -179.5 count as one degree apart, not 359. A NaN angle
// fails the comparison and so never agrees.
bool agree(float a, float b) {
    return std::fabs(wrap_degrees(a - b)) <= kAngleAgreementDegrees;
}

} // namespace

SourceRole role_from_file_name(std::string_view path) {
    std::string name(file_name_of(path));
    if (!is_valid_utf8(name)) name.clear();
    // Only ASCII letters change, so the bytes of multi-byte characters stay intact and the result
    // does not depend on the locale.
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (has_marker(name, "up")) return SourceRole::Up;
    if (has_marker(name, "down")) return SourceRole::Down;
    return SourceRole::Unknown;
}

WorkerResult<SourceInfo> probe_source(const std::string& path) {
    auto format = source_format_from_path(path);
    if (!format) return std::unexpected(format.error());
    WorkerResult<SourceInfo> info =
        *format == SourceFormat::Jpeg ? probe_jpeg(path) : probe_dng(path);
    if (!info) return info;
    // The stored path is text for the reply and may differ from the real one when that is not
    // valid UTF-8. Open files by the original path, as the pair step does for the gimbal angles.
    info->path = lossy_utf8_text(path);
    info->role = role_from_file_name(path);
    return info;
}

uint32_t recommended_width(uint32_t k) {
    // Returning early for large k also keeps 2 * k below from overflowing.
    if (k > 9999) return kMaxOutputWidth;
    const uint32_t width = std::max(2 * k, kMinOutputWidth);
    // Adding half a step and clearing the low eight bits rounds to a multiple of 256: k = 1215
    // gives 2430 + 128 = 2558, cut to 2304, while k = 1216 gives 2560.
    return std::min((width + 128) & ~uint32_t{0xFF}, kMaxOutputWidth);
}

std::optional<SphereRotation> suggested_sphere(const std::optional<DjiAngles>& up,
                                               const std::optional<DjiAngles>& down) {
    if (!up || !down) return std::nullopt;
    if (!agree(up->yaw, down->yaw) || !agree(up->pitch, down->pitch) ||
        !agree(up->roll, down->roll)) {
        return std::nullopt;
    }
    // The yaw only takes part in the agreement test: the panorama keeps its own heading.
    const float pitch = std::clamp(circular_mean(up->pitch, down->pitch),
                                   -kMaxSuggestedPitchDegrees, kMaxSuggestedPitchDegrees);
    const float roll = circular_mean(up->roll, down->roll);
    // Negating a mean of exactly -180 gives 180, outside the half-open range, so the roll is
    // wrapped once more.
    return SphereRotation{0.0f, -pitch, wrap_degrees(-roll)};
}

WorkerResult<PairInfo> inspect_source_pair(const std::string& up_path,
                                           const std::string& down_path) {
    auto up = probe_source(up_path);
    if (!up) return std::unexpected(up.error());
    auto down = probe_source(down_path);
    if (!down) return std::unexpected(down.error());

    PairInfo pair;
    // One contradicting name is enough, and two still give a single warning.
    if (up->role == SourceRole::Down || down->role == SourceRole::Up) {
        pair.warnings.emplace_back(kReversedNames);
    }
    if (up->role == SourceRole::Unknown) pair.warnings.emplace_back(kUpUnmarked);
    if (down->role == SourceRole::Unknown) pair.warnings.emplace_back(kDownUnmarked);
    if (up->format != down->format) pair.warnings.emplace_back(kMixedFormats);
    if (up->width != down->width || up->height != down->height) {
        pair.warnings.emplace_back(kSizesDiffer);
    }
    if (up->camera && down->camera && *up->camera != *down->camera) {
        pair.warnings.emplace_back(kCamerasDiffer);
    }
    // The comparison is strict, so a difference of exactly 0.25 EV gives no warning.
    if (up->baselineExposureEv && down->baselineExposureEv &&
        std::fabs(*up->baselineExposureEv - *down->baselineExposureEv) > kBaselineWarningEv) {
        pair.warnings.push_back(
            baseline_exposures_differ(*up->baselineExposureEv, *down->baselineExposureEv));
    }

    // The pair assigns the roles; the file names only produced the warnings above.
    up->role = SourceRole::Up;
    down->role = SourceRole::Down;
    pair.recommendedWidth =
        recommended_width(std::min({up->width, up->height, down->width, down->height}));
    pair.dngEligible = up->format == SourceFormat::Dng && down->format == SourceFormat::Dng &&
                       up->rawCapable && down->rawCapable;
    pair.suggestedSphere =
        suggested_sphere(read_gimbal_angles(up_path), read_gimbal_angles(down_path));
    pair.pairId = random_uuid_v4();
    // The records are moved out last, since the width and eligibility above still read them.
    pair.up = std::move(*up);
    pair.down = std::move(*down);
    return pair;
}
