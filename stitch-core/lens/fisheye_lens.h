#pragma once

// The equidistant fisheye model every reader of a source goes through: a view direction on the
// unit sphere and one lens's LensTransform give a point of the source image, read bilinearly.
//
// Directions: x to the right, y up, z forward. The UP lens looks along +y, the DOWN lens along
// -y. The distance of an image point from the circle's centre is proportional to the angle
// between its direction and the lens axis; half the field of view lands on the radius
// radiusScale * (min(width, height) - 1) / 2. Pixel (i, j) has its centre at (i, j).
//
// There is one mapping, in its prepared form (PreparedLens): the per-lens trigonometry is done
// once, and the angle around the axis is taken from the normalised horizontal part of the
// direction (its sine and cosine turned by the roll) rather than through atan2, sin and cos.
// The optimiser, the CPU projection and the convenience functions below all map through it, in
// single precision, so they agree bit for bit. Non-finite inputs (angles are not validated) give
// no sample: every bounds test is written so that NaN fails it.
//
// The functions only read their inputs; any number of threads may call them on the same images.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "image/linear_image.h"
#include "protocol/angle_units.h"
#include "protocol/records.h"

struct Direction {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

struct Rgb {
    float r = 0.0f;
    float g = 0.0f;
    float b = 0.0f;
};

// Sign of a lens's optical axis along y.
inline constexpr float kUpAxis = 1.0f;
inline constexpr float kDownAxis = -1.0f;

// Level 0 and at most seven smaller levels of one source (an image pyramid).
inline constexpr size_t kMaxLensLevels = 8;

// One lens's reading of one direction: `count` triples, level 0 first; count 0 is "no sample".
struct LensSamples {
    std::array<Rgb, kMaxLensLevels> level{};
    uint32_t count = 0;
    bool has_sample() const { return count != 0; }
};

// A point in level-0 pixel coordinates.
struct ImagePoint {
    float x = 0.0f;
    float y = 0.0f;
};

// The bilinear read at (x, y): nothing unless 0 <= x <= width - 1 and 0 <= y <= height - 1
// (NaN is outside). The far neighbours clamp to the last column and row.
std::optional<Rgb> sample_bilinear(const LinearImage& image, float x, float y);

// Where direction d lands in a base level of size width x height, or nothing when it lies more
// than half the field of view from the lens axis (exactly half is inside). The point may still
// fall outside the image; sample_bilinear decides that.
std::optional<ImagePoint> fisheye_point(uint32_t width, uint32_t height, Direction d,
                                        float axis_sign, float fov_degrees,
                                        const LensTransform& lens);

// The lens samples of direction d at every level (levels[0] is the base level; levels beyond
// kMaxLensLevels are not read). Level k >= 1 is read at the base point scaled by its size:
// ((p.x + 0.5) * w_k / w_0 - 0.5, likewise y). If any level's point falls outside that level,
// the lens gives no sample at all. No levels: no sample.
LensSamples sample_fisheye(std::span<const LinearImage* const> levels, Direction d, float axis_sign,
                           float fov_degrees, const LensTransform& lens);

// The level-0 read alone: the same as sample_fisheye with one level, without the level list.
std::optional<Rgb> sample_fisheye_base(const LinearImage& image, Direction d, float axis_sign,
                                       float fov_degrees, const LensTransform& lens);

// The per-lens part of the mapping, worked out once for readers that map many directions
// through one lens.
struct PreparedLens {
    uint32_t width = 0;
    uint32_t height = 0;
    float axis_sign = 1.0f;
    float half_fov = 0.0f; // radians
    // cos(half_fov) less a margin: a direction whose component along the axis is below it lies
    // surely outside the field of view. -2 (no quick rejection) where the cosine cannot tell.
    float reject_below = -2.0f;
    float cos_yaw = 1.0f; // of -yaw
    float sin_yaw = 0.0f; // of -yaw
    float cos_roll = 1.0f;
    float sin_roll = 0.0f;
    float max_radius = 0.0f; // (min(width, height) - 1) / 2
    float radius_scale = 1.0f;
    float centre_x = 0.0f;
    float centre_y = 0.0f;
};
PreparedLens prepare_lens(uint32_t width, uint32_t height, float axis_sign, float fov_degrees,
                          const LensTransform& lens);

// The sine and cosine of the angle around the lens axis (after the roll) at which a direction
// appears.
struct AroundAxis {
    float sin_psi = 0.0f;
    float cos_psi = 1.0f;
};

// The angle between the lens axis and a direction whose component along +y is d_y, when it lies
// within half the field of view (exactly half is inside); nothing otherwise, NaN included.
inline std::optional<float> lens_angle(const PreparedLens& l, float d_y) {
    const float aligned = l.axis_sign > 0.0f ? d_y : -d_y;
    if (aligned < l.reject_below) return std::nullopt;
    // min/max rather than std::clamp: NaN must flow through to the field-of-view test.
    const float theta = std::acos(std::min(std::max(aligned, -1.0f), 1.0f));
    if (!(theta <= l.half_fov)) return std::nullopt;
    return theta;
}

// The angle around the axis of a direction with horizontal components d_x and d_z. It does not
// depend on their length, so a caller may pass any positive multiple of them.
inline AroundAxis around_axis(const PreparedLens& l, float d_x, float d_z) {
    const float rx = d_x * l.cos_yaw + d_z * l.sin_yaw;
    const float rz0 = -d_x * l.sin_yaw + d_z * l.cos_yaw;
    const float rz = l.axis_sign > 0.0f ? rz0 : -rz0;
    const float n = std::sqrt(rx * rx + rz * rz);
    // Straight along the axis the angle is 0 before the roll (as atan2(0, 0) is); a NaN length
    // stays NaN.
    const float sa = n == 0.0f ? 0.0f : rx / n;
    const float ca = n == 0.0f ? 1.0f : rz / n;
    return AroundAxis{sa * l.cos_roll + ca * l.sin_roll, ca * l.cos_roll - sa * l.sin_roll};
}

// Where a direction at angle theta from the axis (lens_angle) and `around` it lands in the
// lens's base level. The point may fall outside the image.
inline ImagePoint lens_point_at(const PreparedLens& l, float theta, AroundAxis around) {
    const float radius = theta / l.half_fov * l.max_radius * l.radius_scale;
    return ImagePoint{l.centre_x + radius * around.sin_psi, l.centre_y - radius * around.cos_psi};
}

// The bilinear read at a point known to lie inside the image (0 <= x <= width - 1, likewise y):
// the same arithmetic, and bits, as sample_bilinear.
inline Rgb bilinear_inside(const LinearImage& image, float x, float y) {
    // Inside the image x and y are not negative, so truncation is the floor (and far cheaper
    // than floorf below SSE4.1).
    const uint32_t x0 = static_cast<uint32_t>(x);
    const uint32_t y0 = static_cast<uint32_t>(y);
    const uint32_t x1 = std::min(x0 + 1, image.width - 1);
    const uint32_t y1 = std::min(y0 + 1, image.height - 1);
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const size_t w = image.width;
    const float* px = image.pixels.data();
    const float* p00 = px + (size_t{y0} * w + x0) * 3;
    const float* p10 = px + (size_t{y0} * w + x1) * 3;
    const float* p01 = px + (size_t{y1} * w + x0) * 3;
    const float* p11 = px + (size_t{y1} * w + x1) * 3;
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w10 = fx * (1.0f - fy);
    const float w01 = (1.0f - fx) * fy;
    const float w11 = fx * fy;
    return Rgb{p00[0] * w00 + p10[0] * w10 + p01[0] * w01 + p11[0] * w11,
               p00[1] * w00 + p10[1] * w10 + p01[1] * w01 + p11[1] * w11,
               p00[2] * w00 + p10[2] * w10 + p01[2] * w01 + p11[2] * w11};
}

// The angle between d and the lens axis (it does not depend on the LensTransform); NaN flows
// through.
float axis_angle(Direction d, float axis_sign);

// fisheye_point with the axis angle already known (theta = axis_angle(d, lens.axis_sign)).
std::optional<ImagePoint> fisheye_point_at(const PreparedLens& lens, Direction d, float theta);

// The LensTransform under which a copy of a width x height source, reduced by the mean of each
// factor x factor block (remainders dropped), maps every direction to where `lens` maps it in
// the source: source pixel x lies at (x - (factor - 1) / 2) / factor in the copy. The centre
// offsets and the radius scale take that change of grid; yaw and roll stay. A factor of 1, or a
// copy under two pixels on a side, gives `lens` unchanged.
LensTransform lens_for_reduced_source(const LensTransform& lens, uint32_t width, uint32_t height,
                                      uint32_t factor);

// The source pixels across a lens's shorter side that an equirectangular output output_width
// pixels wide needs from it: 1.5 pixels along the lens radius for every output pixel. The image
// circle spans the field of view across the shorter side, so that is
// ceil(1.5 * fov / 360 * output_width), the field of view taken within 1 .. 360 degrees (NaN as 1).
// A copy of a source reduced for such an output keeps at least this many pixels on each side (or
// all of a source that has fewer).
uint32_t lens_min_side(float fov_degrees, uint32_t output_width);

// d = (cos(lat) sin(lon), sin(lat), cos(lat) cos(lon)), angles in radians, single precision.
Direction direction_from_lat_lon(float latitude_rad, float longitude_rad);
