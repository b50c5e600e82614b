#pragma once

// The preview's GPU pass, the side that does not depend on the graphics interface: reducing the
// sources, the per-longitude seam profile, the shader's parameter block and the final sRGB
// encoding. The pass itself runs behind the seam of gpu/gpu.h.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "image/linear_image.h"
#include "protocol/records.h"
#include "protocol/worker_error.h"

// Longer side, in pixels, of the source copies the pass uploads. Bounds one upload to
// 2048 x 2048 x 12 bytes (48 MiB), within the 128 MiB storage binding every device must offer.
inline constexpr uint32_t kGpuSourceLimit = 2048;

// One longitude sample of the seam, as the shader reads it (a vec4 in a storage buffer).
struct SeamProfileEntry {
    float seam_latitude = 0.0f; // radians
    float feather = 0.0f;       // radians, half width of the blend
    float up_local_gain = 1.0f;
    float down_local_gain = 1.0f;
};
static_assert(sizeof(SeamProfileEntry) == 16);

// The stitch shader's parameter block (its uniform block), member for member. Every member is a
// 4-byte scalar, so the std140 offsets are simply 4 * index; a vec3 would be aligned to 16 and
// move every later member.
struct StitchShaderParams {
    uint32_t up_width = 0;
    uint32_t up_height = 0;
    uint32_t down_width = 0;
    uint32_t down_height = 0;
    uint32_t output_width = 0;
    uint32_t output_height = 0;
    uint32_t seam_count = 0;
    uint32_t padding0 = 0;
    float fov_radians = 0.0f;
    float seam_feather_radians = 0.0f;
    float up_center_x = 0.0f;
    float up_center_y = 0.0f;
    float up_radius_scale = 0.0f;
    float up_yaw = 0.0f;
    float up_roll = 0.0f;
    float down_center_x = 0.0f;
    float down_center_y = 0.0f;
    float down_radius_scale = 0.0f;
    float down_yaw = 0.0f;
    float down_roll = 0.0f;
    float sphere_yaw = 0.0f;
    float sphere_pitch = 0.0f;
    float sphere_roll = 0.0f;
    float up_gain_r = 1.0f;
    float up_gain_g = 1.0f;
    float up_gain_b = 1.0f;
    float down_gain_r = 1.0f;
    float down_gain_g = 1.0f;
    float down_gain_b = 1.0f;
    float padding1 = 0.0f;
    float padding2 = 0.0f;
    float padding3 = 0.0f;
    // The fixed trigonometry of the angles above, taken once per pass instead of per pixel
    // (set_shader_trigonometry). Carried here rather than built into the pipeline, so the pipeline
    // does not depend on the solution and can be built before it exists.
    float sphere_yaw_cos = 1.0f, sphere_yaw_sin = 0.0f;     // of -sphere_yaw
    float sphere_pitch_cos = 1.0f, sphere_pitch_sin = 0.0f; // of -sphere_pitch
    float sphere_roll_cos = 1.0f, sphere_roll_sin = 0.0f;   // of -sphere_roll
    float up_yaw_cos = 1.0f, up_yaw_sin = 0.0f;             // of -up_yaw
    float up_roll_cos = 1.0f, up_roll_sin = 0.0f;           // of up_roll
    float down_yaw_cos = 1.0f, down_yaw_sin = 0.0f;         // of -down_yaw
    float down_roll_cos = 1.0f, down_roll_sin = 0.0f;       // of down_roll
    float padding4 = 0.0f;
    float padding5 = 0.0f;
};
static_assert(sizeof(StitchShaderParams) == 192);
static_assert(offsetof(StitchShaderParams, seam_count) == 24);
static_assert(offsetof(StitchShaderParams, fov_radians) == 32);
static_assert(offsetof(StitchShaderParams, up_center_x) == 40);
static_assert(offsetof(StitchShaderParams, down_center_x) == 60);
static_assert(offsetof(StitchShaderParams, sphere_yaw) == 80);
static_assert(offsetof(StitchShaderParams, up_gain_r) == 92);
static_assert(offsetof(StitchShaderParams, down_gain_b) == 112);
static_assert(offsetof(StitchShaderParams, padding3) == 124);
static_assert(offsetof(StitchShaderParams, sphere_yaw_cos) == 128);
static_assert(offsetof(StitchShaderParams, down_roll_sin) == 180);

// A term of the view direction that depends on the output row or column alone, as the shader
// reads it (one two-float texel): the shader then takes no sine or cosine per pixel for them, as
// the CPU projection prepares its per-row and per-column terms once.
struct ViewDirectionTerm {
    float first = 0.0f;
    float second = 0.0f;
};
static_assert(sizeof(ViewDirectionTerm) == 8);

// For a width x height preview: for each row y, (cos, sin) of its latitude
// pi * ((height - 1 - y) / height - 0.5); then for each column x, (sin, cos) of its longitude
// 2 pi * (1 - x / width - 0.5), all in 32-bit floats. Writes height + width entries to `out`.
void write_view_direction_terms(uint32_t width, uint32_t height, ViewDirectionTerm* out);

// The size limit_source_size gives a width x height source: unchanged within the limit, else
// max(1, round(side * limit / longer side)) per side.
std::array<uint32_t, 2> limited_source_size(uint32_t width, uint32_t height, uint32_t limit);

// The size a width x height source reaches the pass at: limited_source_size's with
// kGpuSourceLimit, unless that takes a side below min(side, min_side), the pixels its lens needs
// (lens_min_side). Then the source is reduced only as far as its shorter side stays at min_side,
// or not at all when that side already has no more: a lens cut to a row or two would lose its
// image circle. Such a copy may be longer than the limit; a device that cannot hold it refuses the
// pass and the preview renders on the CPU.
std::array<uint32_t, 2> gpu_source_size(uint32_t width, uint32_t height, uint32_t min_side);

// A copy no longer than `limit` pixels on its longer side. A source within the limit is copied
// whole; a larger one is resampled to max(1, round(side * limit / longer side)) per side. The
// copy keeps the source's camera, ISO, baseline exposure and format.
LinearImage limit_source_size(const LinearImage& source, uint32_t limit);

// A new image of new_width x new_height: each pixel is the bilinear read of the source at the
// corner-aligned position ((width - 1) * x / max(new_width - 1, 1), likewise y), black where the
// read finds nothing; no pre-filter. The record is a plain JPEG-format image with the camera
// text "Synthetic fixture", no ISO and no baseline exposure.
LinearImage resample_source(const LinearImage& source, uint32_t new_width, uint32_t new_height);
// The same pixels written to `out` (new_width x new_height x 3 floats, rows top first), which
// needs no zeroing beforehand. Rows are spread over all cores.
void resample_source_into(const LinearImage& source, uint32_t new_width, uint32_t new_height,
                          float* out);

// One entry per seam latitude, entry i at longitude fraction i / n: the latitude, the feather
// (the fallback beyond the end of seam_feathers) and both local gain curves read at i / n by
// circular interpolation (1 where a curve is empty). An empty seam list gives an empty profile.
std::vector<SeamProfileEntry> build_seam_profile_gpu(std::span<const float> up_local_gains,
                                                     std::span<const float> down_local_gains,
                                                     std::span<const float> seam_latitudes,
                                                     std::span<const float> seam_feathers,
                                                     float fallback_feather);

// The lens and sphere part of the block from the settings, in radians; sizes, counts and
// gains are left for the caller.
StitchShaderParams params_from_settings(const StitchSettings& settings);

// The pass's linear output (four floats per pixel, the fourth ignored) as 8-bit sRGB RGB:
// max(v, 0) (NaN counts as 0), the sRGB curve, clamped, x 255, rounded half away from zero.
std::vector<uint8_t> encode_preview_rgb8(std::span<const float> linear_rgba);
// The same bytes written to `out` (3 per pixel), spread over all cores.
void encode_preview_rgb8_into(std::span<const float> linear_rgba, uint8_t* out);
