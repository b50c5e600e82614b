#include "render/equirect_project.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "color/color_tone.h"
#include "color/quantize.h"
#include "color/srgb.h"
#include "lens/fisheye_lens.h"
#include "parallel/parallel_rows.h"

namespace {

constexpr float kPi = std::numbers::pi_v<float>;
constexpr float kTwoPi = 2.0f * std::numbers::pi_v<float>;
// Feathers above half a degree widen the coarse bands to twice the feather.
constexpr float kWideFeather = 0.008726646f;
// Local gains act fully up to 10 degrees of latitude and fade out by 28.
constexpr float kGainFadeStart = 0.17453292f;
constexpr float kGainFadeWidth = 0.31415927f;

float smoothstep_unit(float t) { return t * t * (3.0f - 2.0f * t); }

float row_latitude(uint32_t y, uint32_t height) {
    return kPi * (static_cast<float>(height - 1 - y) / static_cast<float>(height) - 0.5f);
}

float column_longitude(uint32_t x, uint32_t width) {
    return kTwoPi * (1.0f - static_cast<float>(x) / static_cast<float>(width) - 0.5f);
}

// Everything a row reads, prepared once per projection.
struct ProjectionPlan {
    const SourcePyramid* up = nullptr;
    const SourcePyramid* down = nullptr;
    const StitchSolution* solution = nullptr;
    uint32_t width = 0, height = 0;
    bool rotate = false;
    float cy = 1, sy = 0, cp = 1, sp = 0, cr = 1, sr = 0; // cos and sin of -yaw, -pitch, -roll
    float fallback_feather = 0.0f;
    ColorPlan color;
    std::vector<float> sin_lon, cos_lon; // per column
};

ProjectionPlan make_plan(const SourcePyramid& up, const SourcePyramid& down,
                         const StitchSolution& solution, uint32_t width, uint32_t height,
                         bool with_columns) {
    ProjectionPlan p;
    p.up = &up;
    p.down = &down;
    p.solution = &solution;
    p.width = width;
    p.height = height;
    const SphereRotation& s = solution.settings.sphere;
    // A zero orientation maps every direction to itself; skipping it keeps u = x / W exact.
    p.rotate = !(s.yawDegrees == 0.0f && s.pitchDegrees == 0.0f && s.rollDegrees == 0.0f);
    const float a = -s.yawDegrees * kDegToRad, b = -s.pitchDegrees * kDegToRad,
                c = -s.rollDegrees * kDegToRad;
    p.cy = std::cos(a), p.sy = std::sin(a);
    p.cp = std::cos(b), p.sp = std::sin(b);
    p.cr = std::cos(c), p.sr = std::sin(c);
    p.fallback_feather = std::max(solution.settings.seamFeatherDegrees, 0.05f) * kDegToRad;
    p.color = make_color_plan(solution.settings.color, solution.render_params);
    if (with_columns) {
        p.sin_lon.resize(width);
        p.cos_lon.resize(width);
        for (uint32_t x = 0; x < width; ++x) {
            const float lon = column_longitude(x, width);
            p.sin_lon[x] = std::sin(lon);
            p.cos_lon[x] = std::cos(lon);
        }
    }
    return p;
}

// Where one lens sees a direction at every pyramid level; count 0 when it does not see it. A
// point outside any level means no sample at all, so every level's position is checked before
// any is read.
struct LensSpot {
    std::array<ImagePoint, kMaxLensLevels> at;
    uint32_t count = 0;
};

// The lens's triples at the first `levels` levels, gains applied channel by channel.
struct LensRead {
    std::array<Rgb, kMaxLensLevels> level;
    uint32_t count = 0;
};

LensSpot locate(const SourcePyramid& pyr, Direction d, float axis, float fov,
                const LensTransform& lens) {
    LensSpot out;
    const LinearImage& base = *pyr.levels[0];
    if (base.width == 0 || base.height == 0) return out;
    const auto p = fisheye_point(base.width, base.height, d, axis, fov, lens);
    if (!p) return out;
    const size_t n = pyr.levels.size();
    const float w0 = static_cast<float>(base.width), h0 = static_cast<float>(base.height);
    for (size_t k = 0; k < n; ++k) {
        const LinearImage& level = *pyr.levels[k];
        ImagePoint q = *p;
        if (k > 0) {
            q.x = (p->x + 0.5f) * static_cast<float>(level.width) / w0 - 0.5f;
            q.y = (p->y + 0.5f) * static_cast<float>(level.height) / h0 - 0.5f;
        }
        if (!(q.x >= 0.0f && q.y >= 0.0f && q.x <= static_cast<float>(level.width - 1) &&
              q.y <= static_cast<float>(level.height - 1)))
            return out;
        out.at[k] = q;
    }
    out.count = static_cast<uint32_t>(n);
    return out;
}

LensRead read_levels(const SourcePyramid& pyr, const LensSpot& spot, uint32_t levels,
                     const std::array<float, 3>& gain) {
    LensRead out;
    out.count = spot.count;
    for (uint32_t k = 0; k < levels; ++k) {
        const Rgb v = *sample_bilinear(*pyr.levels[k], spot.at[k].x, spot.at[k].y);
        out.level[k] = Rgb{v.r * gain[0], v.g * gain[1], v.b * gain[2]};
    }
    return out;
}

std::array<float, 3> blend(const LensRead& up, const LensRead& down, float delta, float f) {
    const uint32_t n = std::min(up.count, down.count);
    if (n < 2) {
        const float s = smoothstep_unit(std::clamp((delta + f) / (2.0f * f), 0.0f, 1.0f));
        const Rgb& u = up.level[0];
        const Rgb& d = down.level[0];
        return {s * u.r + (1.0f - s) * d.r, s * u.g + (1.0f - s) * d.g, s * u.b + (1.0f - s) * d.b};
    }
    const float wide = f > kWideFeather ? 2.0f : 1.0f;
    std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
    for (uint32_t k = 0; k + 1 < n; ++k) {
        const float m = std::min(std::ldexp(1.0f, static_cast<int>(k)), wide);
        const float s = smoothstep_unit(std::clamp((delta + f * m) / (2.0f * f * m), 0.0f, 1.0f));
        const Rgb& u0 = up.level[k];
        const Rgb& u1 = up.level[k + 1];
        const Rgb& d0 = down.level[k];
        const Rgb& d1 = down.level[k + 1];
        sum[0] += s * (u0.r - u1.r) + (1.0f - s) * (d0.r - d1.r);
        sum[1] += s * (u0.g - u1.g) + (1.0f - s) * (d0.g - d1.g);
        sum[2] += s * (u0.b - u1.b) + (1.0f - s) * (d0.b - d1.b);
    }
    const float m = std::min(std::ldexp(1.0f, static_cast<int>(n - 1)), wide);
    const float s = smoothstep_unit(std::clamp((delta + f * m) / (2.0f * f * m), 0.0f, 1.0f));
    const Rgb& u = up.level[n - 1];
    const Rgb& d = down.level[n - 1];
    sum[0] += s * u.r + (1.0f - s) * d.r;
    sum[1] += s * u.g + (1.0f - s) * d.g;
    sum[2] += s * u.b + (1.0f - s) * d.b;
    return sum;
}

// The pixel whose unrotated direction has the given latitude and trigonometry; column_u is
// x / W, the longitude fraction when the sphere is not turned.
std::array<float, 3> pixel_at(const ProjectionPlan& p, float lat, float sin_lat, float cos_lat,
                              float sin_lon, float cos_lon, float column_u) {
    Direction d{cos_lat * sin_lon, sin_lat, cos_lat * cos_lon};
    float src_lat = lat;
    float u = column_u;
    if (p.rotate) {
        // About y by -yaw, then about x by -pitch, then about z by -roll.
        Direction a{d.x * p.cy + d.z * p.sy, d.y, -d.x * p.sy + d.z * p.cy};
        Direction b{a.x, a.y * p.cp - a.z * p.sp, a.y * p.sp + a.z * p.cp};
        d = Direction{b.x * p.cr - b.y * p.sr, b.x * p.sr + b.y * p.cr, b.z};
        src_lat = std::asin(std::clamp(d.y, -1.0f, 1.0f));
        const float lon = std::atan2(d.x, d.z);
        u = std::fmod(0.5f - lon / kTwoPi, 1.0f);
        if (u < 0.0f) u += 1.0f;
    }
    const StitchSolution& s = *p.solution;
    const StitchSettings& set = s.settings;
    const float t = std::clamp((std::fabs(src_lat) - kGainFadeStart) / kGainFadeWidth, 0.0f, 1.0f);
    const float fade = 1.0f - smoothstep_unit(t);
    const float gu = 1.0f + (read_longitude_list(s.up_local_gains, u, 1.0f) - 1.0f) * fade;
    const float gd = 1.0f + (read_longitude_list(s.down_local_gains, u, 1.0f) - 1.0f) * fade;
    const std::array<float, 3> up_gain{gu * s.up_gains[0], gu * s.up_gains[1], gu * s.up_gains[2]};
    const std::array<float, 3> down_gain{gd * s.down_gains[0], gd * s.down_gains[1],
                                         gd * s.down_gains[2]};
    const LensSpot up_at = locate(*p.up, d, kUpAxis, set.fovDegrees, set.up);
    const LensSpot down_at = locate(*p.down, d, kDownAxis, set.fovDegrees, set.down);
    if (up_at.count == 0 && down_at.count == 0) return {0.0f, 0.0f, 0.0f};
    if (down_at.count == 0 || up_at.count == 0) {
        // One lens alone: its level-0 triple, whatever the seam says.
        const bool is_up = down_at.count == 0;
        const LensRead one = read_levels(is_up ? *p.up : *p.down, is_up ? up_at : down_at, 1,
                                         is_up ? up_gain : down_gain);
        return {one.level[0].r, one.level[0].g, one.level[0].b};
    }
    const LensRead up = read_levels(*p.up, up_at, up_at.count, up_gain);
    const LensRead down = read_levels(*p.down, down_at, down_at.count, down_gain);
    const float seam = read_longitude_list(s.seam_latitudes, u, 0.0f);
    const float feather = read_longitude_list(s.seam_feathers, u, p.fallback_feather);
    return blend(up, down, src_lat - seam, feather);
}

template <class T> T encode_sample(float v);
template <> uint8_t encode_sample<uint8_t>(float v) { return linear_to_srgb_u8(v); }
template <> uint16_t encode_sample<uint16_t>(float v) { return quantize_u16(v); }

template <class T> void project_row(const ProjectionPlan& p, uint32_t y, T* row) {
    const float lat = row_latitude(y, p.height);
    const float sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    for (uint32_t x = 0; x < p.width; ++x) {
        const float u = static_cast<float>(x) / static_cast<float>(p.width);
        const auto rgb =
            color_pixel(p.color, pixel_at(p, lat, sin_lat, cos_lat, p.sin_lon[x], p.cos_lon[x], u));
        row[3 * size_t{x}] = encode_sample<T>(rgb[0]);
        row[3 * size_t{x} + 1] = encode_sample<T>(rgb[1]);
        row[3 * size_t{x} + 2] = encode_sample<T>(rgb[2]);
    }
}

struct BandReport {
    uint32_t rows_per_band;
    uint8_t base;
    bool preview;
    const char* message;
};

uint8_t band_percent(const BandReport& r, uint32_t rows_done, uint32_t height) {
    const float share = static_cast<float>(rows_done) / static_cast<float>(height) * 100.0f;
    const auto p = static_cast<uint32_t>(std::clamp(std::round(share), 0.0f, 255.0f));
    return static_cast<uint8_t>(r.preview ? r.base + p / 3 : r.base + 42 * p / 100);
}

template <class T>
WorkerResult<std::vector<T>> project(const LinearImage& up_image, const LinearImage& down_image,
                                     const StitchSolution& solution, uint32_t width,
                                     uint32_t height, const CancelFlag& cancel,
                                     const ProgressCallback& progress, const BandReport& report) {
    const unsigned __int128 samples = static_cast<unsigned __int128>(width) * height * 3;
    if (samples > static_cast<unsigned __int128>(SIZE_MAX / sizeof(T)))
        return std::unexpected(image_error("panorama of " + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels is too large"));
    const uint8_t levels = solution.settings.multibandLevels;
    const SourcePyramid up = build_pyramid(up_image, levels);
    const SourcePyramid down = build_pyramid(down_image, levels);
    const ProjectionPlan plan = make_plan(up, down, solution, width, height, true);
    std::vector<T> out(static_cast<size_t>(samples));
    const size_t row_len = size_t{width} * 3;
    for (uint32_t start = 0; start < height; start += report.rows_per_band) {
        if (cancel.load()) return std::unexpected(cancelled());
        const uint32_t end = std::min(height, start + report.rows_per_band);
        parallel_rows(start, end, [&](uint32_t y) { project_row(plan, y, out.data() + y * row_len); });
        if (progress) progress(ProgressStage::Project, band_percent(report, end, height), report.message);
    }
    return out;
}

} // namespace

std::array<float, 3> project_pixel(const SourcePyramid& up, const SourcePyramid& down,
                                   const StitchSolution& solution, uint32_t x, uint32_t y,
                                   uint32_t width, uint32_t height) {
    const ProjectionPlan plan = make_plan(up, down, solution, width, height, false);
    const float lat = row_latitude(y, height);
    const float lon = column_longitude(x, width);
    return pixel_at(plan, lat, std::sin(lat), std::cos(lat), std::sin(lon), std::cos(lon),
                    static_cast<float>(x) / static_cast<float>(width));
}

WorkerResult<std::vector<uint8_t>> project_export_rgb8(const LinearImage& up,
                                                        const LinearImage& down,
                                                        const StitchSolution& solution,
                                                        uint32_t width, uint32_t height,
                                                        const CancelFlag& cancel,
                                                        const ProgressCallback& progress) {
    return project<uint8_t>(up, down, solution, width, height, cancel, progress,
                            {32, 40, false, "Projecting panorama"});
}

WorkerResult<std::vector<uint16_t>> project_export_rgb16(const LinearImage& up,
                                                          const LinearImage& down,
                                                          const StitchSolution& solution,
                                                          uint32_t width, uint32_t height,
                                                          const CancelFlag& cancel,
                                                          const ProgressCallback& progress) {
    return project<uint16_t>(up, down, solution, width, height, cancel, progress,
                             {16, 40, false, "Projecting panorama"});
}

WorkerResult<std::vector<uint8_t>> project_preview_cpu(const LinearImage& up,
                                                        const LinearImage& down,
                                                        const StitchSolution& solution,
                                                        uint32_t width, uint32_t height,
                                                        const CancelFlag& cancel,
                                                        const ProgressCallback& progress) {
    return project<uint8_t>(up, down, solution, width, height, cancel, progress,
                            {32, 58, true, "Projecting preview on CPU"});
}
