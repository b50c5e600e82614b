#pragma once

// A synthetic 360-degree scene and the fisheye pairs a dual-lens camera would take of it, for
// the engine's tests and benchmarks.
//
// The scene is smooth noise on the sphere: per channel a sum of plane waves cos(w k.d + phase)
// with random directions k and wavelengths of 3..6 degrees (features of 1.5..3 degrees), part
// of them shared by the three channels and part of each channel's own, passed through a tanh so
// every channel stays inside 0.05..0.6. Nothing repeats around the sphere.
//
// The fisheye renderer works backwards from each pixel to its direction (the inverse of the
// equidistant lens model, derived here on its own in double precision) and averages the scene
// over a grid of sub-pixel positions, so a pixel holds the mean of the scene over its area.
// Directions use x to the right, y up, z forward; the UP lens looks along +y, DOWN along -y.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "image/linear_image.h"

struct SceneDirection {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};

struct SceneWave {
    SceneDirection k; // unit vector
    double omega = 0.0;
    double phase = 0.0;
};

struct SyntheticScene {
    std::vector<SceneWave> shared;             // added to every channel
    std::array<std::vector<SceneWave>, 3> own; // red, green, blue
    std::array<double, 3> mean{0.325, 0.325, 0.325};
    double amplitude = 0.275; // mean +- amplitude bounds each channel (0.05..0.6)
};

// The same seed gives the same scene.
SyntheticScene make_synthetic_scene(uint64_t seed = 1);
// The scene of `seed`, made once per program and kept to its end.
const SyntheticScene& shared_synthetic_scene(uint64_t seed);

// Linear RGB of the scene in direction d (need not be unit length; it is normalised).
std::array<double, 3> scene_radiance(const SyntheticScene& scene, SceneDirection d);

// A fisheye as the fixture renders it. Angles in degrees; centre offsets are fractions of the
// width and height; the same fields as the engine's LensTransform.
struct FixtureLens {
    uint32_t width = 1024;
    uint32_t height = 768;
    double fov_degrees = 200.0;
    double center_x = 0.0;
    double center_y = 0.0;
    double radius_scale = 1.0;
    double yaw_degrees = 0.0;
    double roll_degrees = 0.0;
    std::array<double, 3> gain{1.0, 1.0, 1.0}; // multiplies the scene per channel
    // Optional extra gain by direction (e.g. one that varies with longitude); empty = 1.
    std::function<double(SceneDirection)> gain_at;
    uint32_t supersample = 3; // sub-positions per pixel side
    // Only points this far from the lens axis are rendered, the rest stay black: tests that
    // read the band around the equator save most of the work.
    double min_theta_degrees = 0.0;
    double max_theta_degrees = 180.0;
};

// A 1024 x 768 fisheye of 200 degrees at 2 x 2 sub-positions that renders only the band
// min..max degrees from its axis: the band around the equator the optimiser reads.
FixtureLens equator_band_lens(double min_theta_degrees, double max_theta_degrees);

inline constexpr double kFixtureUpAxis = 1.0;
inline constexpr double kFixtureDownAxis = -1.0;

// The unit direction seen at image point (px, py) (pixel centres at integers), or nothing when
// the point lies more than 180 degrees from the lens axis under the lens's scale.
std::optional<SceneDirection> fixture_pixel_direction(const FixtureLens& lens, double axis_sign,
                                                      double px, double py);

// The fisheye image of the scene; points beyond 180 degrees stay black. Format JPEG, no
// metadata: callers set format, camera, ISO and baseline exposure for the path they test.
LinearImage render_fisheye(const SyntheticScene& scene, const FixtureLens& lens, double axis_sign);

struct FixturePair {
    LinearImage up;
    LinearImage down;
};

// Both lenses of one shot, tagged with `format`; DNG sources carry the camera "DJI FCA188".
FixturePair render_fixture_pair(const SyntheticScene& scene, const FixtureLens& up,
                                const FixtureLens& down, SourceFormat format);

// The scene's own ground truth on any output grid: pixel (x, y) averages the scene over
// supersample x supersample sub-positions around direction_of(x, y) (sub-positions are
// x - 0.5 + (i + 0.5) / supersample; with supersample 1 the pixel is the scene at (x, y)).
LinearImage
render_scene_image(const SyntheticScene& scene, uint32_t width, uint32_t height,
                   const std::function<SceneDirection(double x, double y)>& direction_of,
                   uint32_t supersample = 1);

// The synthetic scene (seed 1) as a side x side pair of 194° fisheye JPEGs at quality 90, with a
// little grain: DOWN spun 1° past its 180° roll and darker (x0.8), as a real pair can be. The pair
// the benches and the run command stitch. False when a file cannot be written.
bool write_scene_jpeg_pair(const std::string& up_path, const std::string& down_path, uint32_t side);

// A width x height image of one linear colour, for tests that tell sources apart by colour.
LinearImage flat_image(uint32_t width, uint32_t height, std::array<float, 3> rgb);

// The scene at each direction, three floats per direction.
std::vector<float> scene_at_directions(const SyntheticScene& scene,
                                       const std::vector<SceneDirection>& directions);
