#pragma once

// The equidistant fisheye model every reader of a source goes through: a view direction on the
// unit sphere and one lens's LensTransform give a point of the source image, read bilinearly.
//
// Directions: x to the right, y up, z forward. The UP lens looks along +y, the DOWN lens along
// -y. The distance of an image point from the circle's centre is proportional to the angle
// between its direction and the lens axis; half the field of view lands on the radius
// radiusScale * (min(width, height) - 1) / 2. Pixel (i, j) has its centre at (i, j).
//
// All arithmetic is single precision so every reader (optimiser, CPU projection, GPU shader)
// maps a direction to the same point. Non-finite inputs (angles are not validated) give no
// sample: every bounds test is written so that NaN fails it.
//
// The functions only read their inputs; any number of threads may call them on the same images.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "image/linear_image.h"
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

inline constexpr float kDegToRad = 0.017453292f;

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
// through one lens. Mapping through it gives the same bits as fisheye_point.
struct PreparedLens {
    uint32_t width = 0;
    uint32_t height = 0;
    float axis_sign = 1.0f;
    float half_fov = 0.0f;   // radians
    float cos_yaw = 1.0f;    // of -yaw
    float sin_yaw = 0.0f;    // of -yaw
    float roll = 0.0f;       // radians
    float max_radius = 0.0f; // (min(width, height) - 1) / 2
    float radius_scale = 1.0f;
    float centre_x = 0.0f;
    float centre_y = 0.0f;
};
PreparedLens prepare_lens(uint32_t width, uint32_t height, float axis_sign, float fov_degrees,
                          const LensTransform& lens);

// The angle between d and the lens axis (it does not depend on the LensTransform).
float axis_angle(Direction d, float axis_sign);

// fisheye_point with the axis angle already known (theta = axis_angle(d, lens.axis_sign)).
std::optional<ImagePoint> fisheye_point_at(const PreparedLens& lens, Direction d, float theta);

// d = (cos(lat) sin(lon), sin(lat), cos(lat) cos(lon)), angles in radians, single precision.
Direction direction_from_lat_lon(float latitude_rad, float longitude_rad);
