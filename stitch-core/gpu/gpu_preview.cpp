#include "gpu/gpu_preview.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "color/srgb.h"
#include "gpu/gpu.h"
#include "lens/fisheye_lens.h"
#include "parallel/parallel_rows.h"
#include "protocol/stitch_solution.h"

LinearImage resample_source(const LinearImage& source, uint32_t new_width, uint32_t new_height) {
    LinearImage out;
    out.width = new_width;
    out.height = new_height;
    out.format = SourceFormat::Jpeg;
    out.camera = "Synthetic fixture";
    out.pixels.assign(static_cast<size_t>(new_width) * new_height * 3, 0.0f);
    const float sx = static_cast<float>(source.width) - 1.0f;
    const float sy = static_cast<float>(source.height) - 1.0f;
    const float dx = static_cast<float>(std::max(new_width, 2u) - 1);
    const float dy = static_cast<float>(std::max(new_height, 2u) - 1);
    // Rows are independent; each task writes its own row only.
    parallel_rows(0, new_height, [&](uint32_t y) {
        const float fy = sy * static_cast<float>(y) / dy;
        float* row = out.pixels.data() + static_cast<size_t>(y) * new_width * 3;
        for (uint32_t x = 0; x < new_width; ++x) {
            const std::optional<Rgb> v =
                sample_bilinear(source, sx * static_cast<float>(x) / dx, fy);
            if (!v) continue;
            row[3 * x] = v->r;
            row[3 * x + 1] = v->g;
            row[3 * x + 2] = v->b;
        }
    });
    return out;
}

LinearImage limit_source_size(const LinearImage& source, uint32_t limit) {
    const uint32_t longer = std::max(source.width, source.height);
    if (longer <= limit) return source;
    const float scale = static_cast<float>(limit) / static_cast<float>(longer);
    auto side = [scale](uint32_t v) {
        return std::max<uint32_t>(1,
                                  static_cast<uint32_t>(std::round(static_cast<float>(v) * scale)));
    };
    LinearImage out = resample_source(source, side(source.width), side(source.height));
    out.camera = source.camera;
    out.iso = source.iso;
    out.baseline_exposure_ev = source.baseline_exposure_ev;
    out.format = source.format;
    return out;
}

std::vector<SeamProfileEntry> build_seam_profile_gpu(std::span<const float> up_local_gains,
                                                     std::span<const float> down_local_gains,
                                                     std::span<const float> seam_latitudes,
                                                     std::span<const float> seam_feathers,
                                                     float fallback_feather) {
    const size_t n = seam_latitudes.size();
    std::vector<SeamProfileEntry> profile(n);
    for (size_t i = 0; i < n; ++i) {
        const float u = static_cast<float>(i) / static_cast<float>(n);
        profile[i].seam_latitude = seam_latitudes[i];
        profile[i].feather = i < seam_feathers.size() ? seam_feathers[i] : fallback_feather;
        profile[i].up_local_gain = read_longitude_list(up_local_gains, u, 1.0f);
        profile[i].down_local_gain = read_longitude_list(down_local_gains, u, 1.0f);
    }
    return profile;
}

Params params_from_settings(const StitchSettings& settings) {
    Params p;
    p.fov_radians = settings.fovDegrees * kDegToRad;
    p.seam_feather_radians = fallback_feather_radians(settings.seamFeatherDegrees);
    p.up_center_x = settings.up.centerX;
    p.up_center_y = settings.up.centerY;
    p.up_radius_scale = settings.up.radiusScale;
    p.up_yaw = settings.up.yawDegrees * kDegToRad;
    p.up_roll = settings.up.rollDegrees * kDegToRad;
    p.down_center_x = settings.down.centerX;
    p.down_center_y = settings.down.centerY;
    p.down_radius_scale = settings.down.radiusScale;
    p.down_yaw = settings.down.yawDegrees * kDegToRad;
    p.down_roll = settings.down.rollDegrees * kDegToRad;
    p.sphere_yaw = settings.sphere.yawDegrees * kDegToRad;
    p.sphere_pitch = settings.sphere.pitchDegrees * kDegToRad;
    p.sphere_roll = settings.sphere.rollDegrees * kDegToRad;
    return p;
}

std::vector<uint8_t> encode_preview_rgb8(std::span<const float> linear_rgba) {
    const size_t pixels = linear_rgba.size() / 4;
    std::vector<uint8_t> out(pixels * 3);
    for (size_t i = 0; i < pixels; ++i)
        for (size_t c = 0; c < 3; ++c) {
            const float v = linear_rgba[4 * i + c];
            // A device may hand back NaN; it must not reach the float-to-byte conversion.
            out[3 * i + c] = linear_to_srgb_u8(v > 0.0f ? v : 0.0f);
        }
    return out;
}

WorkerResult<std::vector<uint8_t>> render_preview_gpu(const LinearImage& up,
                                                      const LinearImage& down,
                                                      const StitchSolution& solution,
                                                      uint32_t width, uint32_t height) {
    auto consistent = [](const LinearImage& image) {
        return image.pixels.size() == static_cast<size_t>(image.width) * image.height * 3;
    };
    if (!consistent(up) || !consistent(down))
        return std::unexpected(gpu_unavailable("a source's pixel count does not match its size"));
    try {
        // A source within the limit is uploaded as it is; only larger ones are copied.
        std::optional<LinearImage> up_reduced, down_reduced;
        if (std::max(up.width, up.height) > kGpuSourceLimit)
            up_reduced = limit_source_size(up, kGpuSourceLimit);
        if (std::max(down.width, down.height) > kGpuSourceLimit)
            down_reduced = limit_source_size(down, kGpuSourceLimit);
        const LinearImage& up_small = up_reduced ? *up_reduced : up;
        const LinearImage& down_small = down_reduced ? *down_reduced : down;

        const float fallback = fallback_feather_radians(solution.settings.seamFeatherDegrees);
        std::vector<SeamProfileEntry> profile =
            build_seam_profile_gpu(solution.up_local_gains, solution.down_local_gains,
                                   solution.seam_latitudes, solution.seam_feathers, fallback);
        // No seam list: the seam on the equator with the fallback feather and neutral gains.
        if (profile.empty()) profile.push_back(SeamProfileEntry{0.0f, fallback, 1.0f, 1.0f});

        Params params = params_from_settings(solution.settings);
        params.up_width = up_small.width;
        params.up_height = up_small.height;
        params.down_width = down_small.width;
        params.down_height = down_small.height;
        params.output_width = width;
        params.output_height = height;
        params.seam_count = static_cast<uint32_t>(profile.size());
        params.up_gain_r = solution.up_gains[0];
        params.up_gain_g = solution.up_gains[1];
        params.up_gain_b = solution.up_gains[2];
        params.down_gain_r = solution.down_gains[0];
        params.down_gain_g = solution.down_gains[1];
        params.down_gain_b = solution.down_gains[2];

        WorkerResult<std::vector<float>> linear =
            run_stitch_pass(up_small, down_small, params, profile);
        if (!linear) return std::unexpected(std::move(linear.error()));
        return encode_preview_rgb8(*linear);
    } catch (const std::exception& e) {
        // Allocation failures of the reduced copies included: the CPU path may still manage.
        return std::unexpected(gpu_unavailable(std::string("GPU pass failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(gpu_unavailable("GPU pass failed"));
    }
}
