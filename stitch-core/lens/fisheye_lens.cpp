/*
 * Maps view directions to pixels of a fisheye image and reads colours there. A lookup first
 * prepares the lens, then takes the direction's angle from the axis, turns the two into an image
 * point and reads it bilinearly. Each step may answer "nothing", which the callers pass on as no
 * sample. No state is kept between calls, so the one-shot functions prepare the lens anew for each
 * direction.
 */
#include "lens/fisheye_lens.h"

#include <algorithm>
#include <cmath>

std::optional<Rgb> sample_bilinear(const LinearImage& image, float x, float y) {
    // The sides are unsigned: for an empty image, width - 1 would wrap to a huge bound and let
    // reads past the pixels through.
    if (image.width == 0 || image.height == 0) return std::nullopt;
    const float max_x = static_cast<float>(image.width - 1);
    const float max_y = static_cast<float>(image.height - 1);
    // Written as the inside test so that NaN coordinates give no sample.
    if (!(x >= 0.0f && y >= 0.0f && x <= max_x && y <= max_y)) return std::nullopt;
    // Relies on the test above, since converting a negative or NaN coordinate to unsigned is
    // undefined.
    return bilinear_inside(image, x, y);
}

// Both sides must be at least 1, because the unsigned subtractions below wrap at 0; the callers
// here check first.
PreparedLens prepare_lens(uint32_t width, uint32_t height, float axis_sign, float fov_degrees,
                          const LensTransform& lens) {
    PreparedLens p;
    p.width = width;
    p.height = height;
    p.axis_sign = axis_sign;
    p.half_fov = fov_degrees * kDegToRad * 0.5f;
    // Only a quick test; the exact one on the angle follows for everything above it. Beyond a
    // half angle of pi the cosine no longer orders the angles, and NaN rejects nothing here.
    if (p.half_fov >= 0.0f && p.half_fov < kPi) p.reject_below = std::cos(p.half_fov) - 1e-4f;
    const float yaw = -lens.yawDegrees * kDegToRad;
    p.cos_yaw = std::cos(yaw);
    p.sin_yaw = std::sin(yaw);
    const float roll = lens.rollDegrees * kDegToRad;
    p.cos_roll = std::cos(roll);
    p.sin_roll = std::sin(roll);
    p.max_radius = static_cast<float>(std::min(width, height) - 1) * 0.5f;
    p.radius_scale = lens.radiusScale;
    // The centre offset is a fraction of the width: 0.01 on a 4000 pixel side moves the centre
    // from 1999.5 to 2039.5.
    p.centre_x = static_cast<float>(width - 1) * 0.5f + lens.centerX * static_cast<float>(width);
    p.centre_y = static_cast<float>(height - 1) * 0.5f + lens.centerY * static_cast<float>(height);
    return p;
}

// The clamp matters for directions along the axis: a component rounded slightly above 1 would make
// acos return NaN and lose the sample.
float axis_angle(Direction d, float axis_sign) {
    const float aligned = axis_sign > 0.0f ? d.y : -d.y;
    // min/max rather than std::clamp: NaN must flow through to the field-of-view test.
    return std::acos(std::min(std::max(aligned, -1.0f), 1.0f));
}

std::optional<ImagePoint> fisheye_point_at(const PreparedLens& lens, Direction d, float theta) {
    // With a zero field of view an angle of 0 passes here, but 0 / 0 then makes the point NaN,
    // which sample_bilinear refuses.
    if (!(theta <= lens.half_fov)) return std::nullopt;
    return lens_point_at(lens, theta, around_axis(lens, d.x, d.z));
}

std::optional<ImagePoint> fisheye_point(uint32_t width, uint32_t height, Direction d,
                                        float axis_sign, float fov_degrees,
                                        const LensTransform& lens) {
    if (width == 0 || height == 0) return std::nullopt;
    const PreparedLens prepared = prepare_lens(width, height, axis_sign, fov_degrees, lens);
    return fisheye_point_at(prepared, d, axis_angle(d, axis_sign));
}

LensSamples sample_fisheye(std::span<const LinearImage* const> levels, Direction d, float axis_sign,
                           float fov_degrees, const LensTransform& lens) {
    LensSamples out;
    if (levels.empty() || levels[0] == nullptr) return out;
    const LinearImage& base = *levels[0];
    if (base.width == 0 || base.height == 0) return out;
    const auto p = fisheye_point(base.width, base.height, d, axis_sign, fov_degrees, lens);
    if (!p) return out;

    const size_t n = std::min(levels.size(), kMaxLensLevels);
    const float w0 = static_cast<float>(base.width);
    const float h0 = static_cast<float>(base.height);
    for (size_t k = 0; k < n; ++k) {
        // A missing level discards the levels already read, so a reader never sees a partial set.
        if (levels[k] == nullptr) return LensSamples{};
        const LinearImage& level = *levels[k];
        std::optional<Rgb> rgb;
        // The base is read at the point itself, as the half-pixel shifts below could round it and
        // break bit equality with sample_fisheye_base.
        if (k == 0) {
            rgb = sample_bilinear(level, p->x, p->y);
        } else {
            // Halves align pixel edges, not centres: from 4 to 2 pixels wide, x = 1.5 becomes 2 *
            // 2 / 4 - 0.5 = 0.5.
            const float x = (p->x + 0.5f) * static_cast<float>(level.width) / w0 - 0.5f;
            const float y = (p->y + 0.5f) * static_cast<float>(level.height) / h0 - 0.5f;
            rgb = sample_bilinear(level, x, y);
        }
        if (!rgb) return LensSamples{};
        out.level[k] = *rgb;
    }
    // Set last, so the early returns leave count at 0.
    out.count = static_cast<uint32_t>(n);
    return out;
}

std::optional<Rgb> sample_fisheye_base(const LinearImage& image, Direction d, float axis_sign,
                                       float fov_degrees, const LensTransform& lens) {
    if (image.width == 0 || image.height == 0) return std::nullopt;
    const auto p = fisheye_point(image.width, image.height, d, axis_sign, fov_degrees, lens);
    if (!p) return std::nullopt;
    return sample_bilinear(image, p->x, p->y);
}

uint32_t lens_min_side(float fov_degrees, uint32_t output_width) {
    // fmax/fmin rather than clamp: a field of view that is not a number counts as 1 degree.
    const double fov = std::fmin(std::fmax(double{fov_degrees}, 1.0), 360.0);
    // Rounded up so the need is always met: 200 degrees at 4096 wide gives 3413.3, hence 3414.
    return static_cast<uint32_t>(std::ceil(1.5 * fov / 360.0 * output_width));
}

LensTransform lens_for_reduced_source(const LensTransform& lens, uint32_t width, uint32_t height,
                                      uint32_t factor) {
    const uint32_t w = factor == 0 ? width : width / factor;
    const uint32_t h = factor == 0 ? height : height / factor;
    // Also catches factor 0, and keeps reduced_side - 1 below from being a zero divisor.
    if (factor <= 1 || w < 2 || h < 2) return lens;
    const double k = factor;
    // The middle of the first block: with factor 4, pixels 0 to 3 average around 1.5.
    const double shift = (k - 1.0) / 2.0;
    // The centre in source pixels, carried to the copy's grid, then written as an offset from
    // the copy's own middle in units of its size.
    const double cx = (width - 1.0) / 2.0 + double{lens.centerX} * width;
    const double cy = (height - 1.0) / 2.0 + double{lens.centerY} * height;
    LensTransform out = lens;
    // Dropped remainders move the middle: 4003 wide halved is 2001, so a centred lens lands at
    // (2001 - 0.5) / 2 = 1000.25, not 1000, and gets an offset of 0.25 / 2001.
    out.centerX = static_cast<float>(((cx - shift) / k - (w - 1.0) / 2.0) / w);
    out.centerY = static_cast<float>(((cy - shift) / k - (h - 1.0) / 2.0) / h);
    const double side = std::min(width, height);
    const double reduced_side = std::min(w, h);
    // Radii scale with side - 1, so the ratio is not exactly 1: 4000 reduced by 4 gives 3999 / (4
    // * 999), about 1.00075.
    out.radiusScale =
        static_cast<float>(double{lens.radiusScale} * (side - 1.0) / (k * (reduced_side - 1.0)));
    return out;
}

// Latitude 0, longitude 0 is forward (+z), and longitude pi / 2 turns it to +x; the shared cosine
// keeps the length at 1.
Direction direction_from_lat_lon(float latitude_rad, float longitude_rad) {
    const float cl = std::cos(latitude_rad);
    return Direction{cl * std::sin(longitude_rad), std::sin(latitude_rad),
                     cl * std::cos(longitude_rad)};
}
