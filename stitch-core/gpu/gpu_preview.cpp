/*
 * Turns two source images and a stitch solution into the inputs of one compute pass, and the
 * pass's linear output into sRGB bytes. Rendering first rejects images whose pixel count disagrees
 * with their size, wraps both in writers that copy or shrink them straight into device memory,
 * builds the seam table and shader parameters, and hands it all to run_stitch_pass. Staging wraps
 * the sources through the same helpers, so both routes size them alike for equal field of view and
 * width. Exceptions become a GPU-unavailable error in rendering and are dropped in staging.
 */
#include "gpu/gpu_preview.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <string>

#include "color/srgb.h"
#include "gpu/gpu.h"
#include "lens/fisheye_lens.h"
#include "parallel/thread_pool.h"
#include "protocol/angle_units.h"
#include "protocol/stitch_solution.h"

namespace {

// Where one output column (or row) reads the source, with sample_bilinear's arithmetic: the two
// neighbours and the fraction between them; `inside` false where sample_bilinear gives nothing.
struct BilinearTap {
    bool inside = false;
    uint32_t first = 0, second = 0;
    float fraction = 0.0f;
};

// Needs size >= 1, as size - 1 would wrap at zero; the caller skips empty sources. On the last
// sample both neighbours are the same: size 4 at 3.0 gives first 3, second 3, fraction 0, so
// nothing past the end is read.
BilinearTap bilinear_tap(float at, uint32_t size) {
    BilinearTap tap;
    const float last = static_cast<float>(size - 1);
    // Written as the inside test so that NaN gives no sample.
    if (!(at >= 0.0f && at <= last)) return tap;
    const float floor_at = std::floor(at);
    tap.inside = true;
    tap.first = static_cast<uint32_t>(floor_at);
    tap.second = std::min(tap.first + 1, size - 1);
    tap.fraction = at - floor_at;
    return tap;
}

} // namespace

void resample_source_into(const LinearImage& source, uint32_t new_width, uint32_t new_height,
                          float* out) {
    // Subtracted as floats, so a zero-sized source gives -1 here and not a huge wrapped integer.
    const float sx = static_cast<float>(source.width) - 1.0f;
    const float sy = static_cast<float>(source.height) - 1.0f;
    // First and last output samples map to the first and last source samples: 5 columns reduced to
    // 3 give sx = 4, dx = 2 and positions 0, 2, 4. Raising the size to at least 2 keeps the
    // divisor at 1 or more, so a one-column output reads column 0 instead of dividing by zero.
    const float dx = static_cast<float>(std::max(new_width, 2u) - 1);
    const float dy = static_cast<float>(std::max(new_height, 2u) - 1);
    const bool empty = source.width == 0 || source.height == 0;
    // The columns' taps are the same on every row: found once, as the CPU projection prepares
    // its per-column terms.
    std::vector<BilinearTap> columns(new_width);
    if (!empty)
        for (uint32_t x = 0; x < new_width; ++x)
            columns[x] = bilinear_tap(sx * static_cast<float>(x) / dx, source.width);
    const size_t stride = static_cast<size_t>(source.width) * 3;
    // Rows are independent; each task writes its own row only.
    parallel_rows(0, new_height, [&](uint32_t y) {
        float* row = out + static_cast<size_t>(y) * new_width * 3;
        const BilinearTap r =
            empty ? BilinearTap{} : bilinear_tap(sy * static_cast<float>(y) / dy, source.height);
        // Rows without a sample are written as black, not skipped, so `out` may come in
        // uninitialised. An empty source takes this branch on every row, before any pointer into
        // its pixels is formed.
        if (!r.inside) {
            std::fill(row, row + static_cast<size_t>(new_width) * 3, 0.0f);
            return;
        }
        const float* top = source.pixels.data() + r.first * stride;
        const float* bottom = source.pixels.data() + r.second * stride;
        const float fy = r.fraction;
        for (uint32_t x = 0; x < new_width; ++x) {
            const BilinearTap& c = columns[x];
            float* px = row + 3 * static_cast<size_t>(x);
            if (!c.inside) {
                px[0] = px[1] = px[2] = 0.0f;
                continue;
            }
            // The four weights sum to 1, up to rounding: fx = 0.25 and fy = 0.5 give 0.375, 0.125,
            // 0.375 and 0.125.
            const float fx = c.fraction;
            // The weights and sums exactly as sample_bilinear forms them.
            const float w00 = (1.0f - fx) * (1.0f - fy);
            const float w10 = fx * (1.0f - fy);
            const float w01 = (1.0f - fx) * fy;
            const float w11 = fx * fy;
            const float* p00 = top + 3 * static_cast<size_t>(c.first);
            const float* p10 = top + 3 * static_cast<size_t>(c.second);
            const float* p01 = bottom + 3 * static_cast<size_t>(c.first);
            const float* p11 = bottom + 3 * static_cast<size_t>(c.second);
            for (int k = 0; k < 3; ++k)
                px[k] = p00[k] * w00 + p10[k] * w10 + p01[k] * w01 + p11[k] * w11;
        }
    });
}

// The format and camera set here are fixed labels, not taken from `source`. A caller that needs
// the source's own metadata must copy it over afterwards, as limit_source_size does.
LinearImage resample_source(const LinearImage& source, uint32_t new_width, uint32_t new_height) {
    LinearImage out;
    out.width = new_width;
    out.height = new_height;
    out.format = SourceFormat::Jpeg;
    out.camera = "Synthetic fixture";
    out.pixels.resize(static_cast<size_t>(new_width) * new_height * 3);
    resample_source_into(source, new_width, new_height, out.pixels.data());
    return out;
}

// Fills height + width entries: one per row, then one per column starting at out[height]. The
// pairs differ in order, cosine first for latitude but sine first for longitude.
void write_view_direction_terms(uint32_t width, uint32_t height, ViewDirectionTerm* out) {
    const float h = static_cast<float>(height);
    const float w = static_cast<float>(width);
    for (uint32_t y = 0; y < height; ++y) {
        // With height 4 the rows get pi/4, 0, -pi/4 and -pi/2: the bottom row lies on the pole and
        // the top row one step short of the other.
        const float latitude = kPi * (static_cast<float>(height - 1 - y) / h - 0.5f);
        out[y] = {std::cos(latitude), std::sin(latitude)};
    }
    for (uint32_t x = 0; x < width; ++x) {
        // Longitude falls from left to right: with width 4 the columns get pi, pi/2, 0 and -pi/2.
        const float longitude = kTwoPi * (1.0f - static_cast<float>(x) / w - 0.5f);
        out[height + x] = {std::sin(longitude), std::cos(longitude)};
    }
}

// Shrinks so that the longer side meets the limit, and does not enlarge: 6000 x 4000 with limit
// 3000 gives 3000 x 2000. Each reduced side is kept at 1 or more, so a very thin image does not
// round away to nothing.
std::array<uint32_t, 2> limited_source_size(uint32_t width, uint32_t height, uint32_t limit) {
    const uint32_t longer = std::max(width, height);
    if (longer <= limit) return {width, height};
    const float scale = static_cast<float>(limit) / static_cast<float>(longer);
    auto side = [scale](uint32_t v) {
        return std::max<uint32_t>(1,
                                  static_cast<uint32_t>(std::round(static_cast<float>(v) * scale)));
    };
    return {side(width), side(height)};
}

// Takes the plain limited size unless that makes the shorter side too small for the lens. The
// needed size wins over the limit, so a result may be longer than kGpuSourceLimit.
std::array<uint32_t, 2> gpu_source_size(uint32_t width, uint32_t height, uint32_t min_side) {
    const std::array<uint32_t, 2> limited = limited_source_size(width, height, kGpuSourceLimit);
    const uint32_t shorter = std::min(width, height);
    // Capped at the source's own shorter side, since enlarging would add no detail.
    const uint32_t need = std::min(shorter, min_side);
    if (std::min(limited[0], limited[1]) >= need) return limited;
    // The lens needs all the source has, so it goes in unreduced. Past this line need < shorter,
    // and the scale below is less than 1.
    if (need == shorter) return {width, height};
    const double scale = static_cast<double>(need) / static_cast<double>(shorter);
    auto side = [&](uint32_t v) {
        // The shorter side is set to `need` exactly, free of rounding. If the limit leaves too
        // little of a 4000 x 3000 source that needs 2000, the scale is 2/3 and the result 2667 x
        // 2000.
        return v == shorter ? need : std::max(need, static_cast<uint32_t>(std::lround(v * scale)));
    };
    return {side(width), side(height)};
}

// Returns a full copy when the source is already within the limit; otherwise the reduced image
// gets the source's metadata back in place of resample_source's labels.
LinearImage limit_source_size(const LinearImage& source, uint32_t limit) {
    if (std::max(source.width, source.height) <= limit) return source;
    const auto [width, height] = limited_source_size(source.width, source.height, limit);
    LinearImage out = resample_source(source, width, height);
    out.camera = source.camera;
    out.iso = source.iso;
    out.baseline_exposure_ev = source.baseline_exposure_ev;
    out.format = source.format;
    return out;
}

// The latitude list sets the number of entries. Feathers are matched by index, with the fallback
// past the end of a shorter list, while the gain lists are read by the fraction u, so they need
// not have n entries.
std::vector<SeamProfileEntry> build_seam_profile_gpu(std::span<const float> up_local_gains,
                                                     std::span<const float> down_local_gains,
                                                     std::span<const float> seam_latitudes,
                                                     std::span<const float> seam_feathers,
                                                     float fallback_feather) {
    const size_t n = seam_latitudes.size();
    std::vector<SeamProfileEntry> profile(n);
    for (size_t i = 0; i < n; ++i) {
        // Fraction of the full turn, from 0 up to but not including 1: entry 256 of 1024 reads the
        // gains at 0.25.
        const float u = static_cast<float>(i) / static_cast<float>(n);
        profile[i].seam_latitude = seam_latitudes[i];
        profile[i].feather = i < seam_feathers.size() ? seam_feathers[i] : fallback_feather;
        profile[i].up_local_gain = read_longitude_list(up_local_gains, u, 1.0f);
        profile[i].down_local_gain = read_longitude_list(down_local_gains, u, 1.0f);
    }
    return profile;
}

// Converts the angles from degrees to radians (a field of view of 200 becomes about 3.49) and
// passes centres and radius scales through unchanged. Image sizes, gains and seam_count are not
// set here; render_preview_gpu fills them in before the pass.
StitchShaderParams params_from_settings(const StitchSettings& settings) {
    StitchShaderParams p;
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

// Drops the fourth float of each pixel, so `out` needs room for three bytes per four floats.
void encode_preview_rgb8_into(std::span<const float> linear_rgba, uint8_t* out) {
    constexpr size_t kPixelsPerTask = 16384;
    const size_t pixels = linear_rgba.size() / 4;
    const SrgbByteEncoder& encoder = srgb_byte_encoder();
    // Each task writes its own run of pixels only.
    parallel_for_index((pixels + kPixelsPerTask - 1) / kPixelsPerTask, [&](size_t task) {
        const size_t end = std::min(pixels, (task + 1) * kPixelsPerTask);
        // A device may hand back NaN; the encoder answers 0 for it as for any value below 0.
        for (size_t i = task * kPixelsPerTask; i < end; ++i)
            for (size_t c = 0; c < 3; ++c)
                out[3 * i + c] = encode_srgb_u8(encoder, linear_rgba[4 * i + c]);
    });
}

std::vector<uint8_t> encode_preview_rgb8(std::span<const float> linear_rgba) {
    std::vector<uint8_t> out(linear_rgba.size() / 4 * 3);
    encode_preview_rgb8_into(linear_rgba, out.data());
    return out;
}

namespace {

// Must hold before a source is wrapped: the resampler indexes pixels by width and height alone and
// would read out of bounds on a short buffer. The cast comes first so that the product is formed
// in size_t and does not wrap at 32 bits.
bool consistent(const LinearImage& image) {
    return image.pixels.size() == static_cast<size_t>(image.width) * image.height * 3;
}

// Each source reaches the device's memory once: a larger one is reduced straight into it, one
// within the limit is copied as it is.
StitchPassSource pass_source(const LinearImage& image, uint32_t min_side) {
    const auto [w, h] = gpu_source_size(image.width, image.height, min_side);
    StitchPassSource source{w, h, {}};
    // Both writers hold a reference to `image`, not a copy, so the image must outlive the returned
    // source. The sizes are captured by value.
    if (w == image.width && h == image.height)
        source.write = [&image](float* out) {
            std::copy(image.pixels.begin(), image.pixels.end(), out);
        };
    else
        source.write = [&image, w, h](float* out) { resample_source_into(image, w, h, out); };
    return source;
}

} // namespace

void stage_preview_sources_gpu(GpuDevice* device, const LinearImage& up, const LinearImage& down,
                               const StitchSettings& settings, uint32_t width) {
    if (!consistent(up) || !consistent(down)) return;
    // Derived from field of view and width just as in render_preview_gpu; both must stay the same
    // formula, or the staged copies would differ in size from what the pass describes to the
    // shader.
    const uint32_t min_side = lens_min_side(settings.fovDegrees, width);
    try {
        stage_gpu_sources(device, pass_source(up, min_side), pass_source(down, min_side));
    } catch (...) {
        // Only the sources' descriptions can fail to allocate here; the pass writes them itself.
    }
}

WorkerResult<GpuPreview> render_preview_gpu(const LinearImage& up, const LinearImage& down,
                                            const StitchSolution& solution, uint32_t width,
                                            uint32_t height) {
    return render_preview_gpu(open_gpu_device(), up, down, solution, width, height);
}

// The handle is taken by value, so the device is released on every way out, the early refusal
// included. Both callers' routes, with a device opened ahead or just now, end here.
WorkerResult<GpuPreview> render_preview_gpu(GpuDeviceHandle device, const LinearImage& up,
                                            const LinearImage& down, const StitchSolution& solution,
                                            uint32_t width, uint32_t height) {
    if (!consistent(up) || !consistent(down))
        return std::unexpected(gpu_unavailable("a source's pixel count does not match its size"));
    // Covers the seam table, the output buffer and the pass itself, so an exception from any of
    // them reaches the caller as a returned error.
    try {
        const uint32_t min_side = lens_min_side(solution.settings.fovDegrees, width);
        const StitchPassSource up_small = pass_source(up, min_side);
        const StitchPassSource down_small = pass_source(down, min_side);

        const float fallback = fallback_feather_radians(solution.settings.seamFeatherDegrees);
        std::vector<SeamProfileEntry> profile =
            build_seam_profile_gpu(solution.up_local_gains, solution.down_local_gains,
                                   solution.seam_latitudes, solution.seam_feathers, fallback);
        // No seam list: the seam on the equator with the fallback feather and neutral gains.
        if (profile.empty()) profile.push_back(SeamProfileEntry{0.0f, fallback, 1.0f, 1.0f});

        StitchShaderParams params = params_from_settings(solution.settings);
        // The sizes of the sources as written to the device, after any reduction, not those of the
        // images passed in.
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

        // Encoded straight from the device's memory: the linear output is never copied.
        PixelBuffer<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        // The reader borrows `rgb`, which works because the pass blocks until its output has been
        // read. The device is only lent here; the handle above keeps ownership.
        WorkerResult<GpuPassTimes> ran =
            run_stitch_pass(device.get(), up_small, down_small, params, profile,
                            [&rgb](std::span<const float> linear) {
                                encode_preview_rgb8_into(linear, rgb.data());
                            });
        // A failed pass keeps its own reason, and the output buffer is discarded unread.
        if (!ran) return std::unexpected(std::move(ran.error()));
        return GpuPreview{std::move(rgb), *ran};
    } catch (const std::exception& e) {
        // Allocation failures of the reduced copies included: the CPU path may still manage.
        return std::unexpected(gpu_unavailable(std::string("GPU pass failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(gpu_unavailable("GPU pass failed"));
    }
}
