#include "testing/synthetic_scene.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <thread>

#include "color/srgb.h"
#include "testing/sample_files.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kDeg = kPi / 180.0;
constexpr int kSharedWaves = 96;
constexpr int kOwnWaves = 32;
// Many waves, so the texture has no preferred orientation anywhere on the sphere (a few dozen
// leave oriented stripes that couple the lens parameters in the overlap cost).
// tanh slope on the unit-variance wave sum: strong contrast, still smooth.
constexpr double kContrast = 0.8;

double unit_real(std::mt19937_64& rng) {
    return static_cast<double>(rng() >> 11) * 0x1.0p-53;
}

SceneDirection random_unit(std::mt19937_64& rng) {
    for (;;) {
        const double x = 2.0 * unit_real(rng) - 1.0;
        const double y = 2.0 * unit_real(rng) - 1.0;
        const double z = 2.0 * unit_real(rng) - 1.0;
        const double n2 = x * x + y * y + z * z;
        if (n2 > 1e-6 && n2 <= 1.0) {
            const double n = std::sqrt(n2);
            return {x / n, y / n, z / n};
        }
    }
}

SceneWave random_wave(std::mt19937_64& rng) {
    // Wavelength 3..6 degrees along the wave's direction; on the sphere the local wavelength is
    // this divided by the sine of the angle to k, so never shorter.
    const double wavelength = (3.0 + 3.0 * unit_real(rng)) * kDeg;
    return SceneWave{random_unit(rng), 2.0 * kPi / wavelength, 2.0 * kPi * unit_real(rng)};
}

// cos(x) to about 1e-12: x is reduced to [-pi, pi] by whole turns, then a Taylor polynomial in
// x^2. Several times faster than the library's cosine for the large phases of fine waves, and as
// smooth as the scene needs.
inline double fast_cos(double x) {
    constexpr double kInvTwoPi = 1.0 / (2.0 * kPi);
    // Round to the nearest whole turn without a library call (valid for |turns| < 2^51).
    constexpr double kMagic = 6755399441055744.0;
    const double turns = x * kInvTwoPi;
    const double whole = (turns + kMagic) - kMagic;
    const double u = (turns - whole) * (2.0 * kPi);
    const double u2 = u * u;
    // Horner in u^2: 1 - u^2/2! + u^4/4! - ... + u^20/20!.
    double p = 1.0 / 2432902008176640000.0;
    p = p * u2 - 1.0 / 6402373705728000.0;
    p = p * u2 + 1.0 / 20922789888000.0;
    p = p * u2 - 1.0 / 87178291200.0;
    p = p * u2 + 1.0 / 479001600.0;
    p = p * u2 - 1.0 / 3628800.0;
    p = p * u2 + 1.0 / 40320.0;
    p = p * u2 - 1.0 / 720.0;
    p = p * u2 + 1.0 / 24.0;
    p = p * u2 - 0.5;
    p = p * u2 + 1.0;
    return p;
}

double wave_sum(const std::vector<SceneWave>& waves, const SceneDirection& d) {
    double s = 0.0;
    for (const SceneWave& w : waves) {
        s += fast_cos(w.omega * (w.k.x * d.x + w.k.y * d.y + w.k.z * d.z) + w.phase);
    }
    return s;
}

// Runs body(row) for every row on a few threads; rows are independent.
void for_each_row(uint32_t rows, const std::function<void(uint32_t)>& body) {
    const uint32_t threads =
        std::clamp<uint32_t>(std::thread::hardware_concurrency(), 1u, std::min(rows, 8u));
    std::vector<std::thread> pool;
    for (uint32_t t = 1; t < threads; ++t) {
        pool.emplace_back([&, t] {
            for (uint32_t r = t; r < rows; r += threads)
                body(r);
        });
    }
    for (uint32_t r = 0; r < rows; r += threads)
        body(r);
    for (std::thread& th : pool)
        th.join();
}

} // namespace

SyntheticScene make_synthetic_scene(uint64_t seed) {
    std::mt19937_64 rng(seed);
    SyntheticScene scene;
    for (int i = 0; i < kSharedWaves; ++i)
        scene.shared.push_back(random_wave(rng));
    for (auto& own : scene.own) {
        for (int i = 0; i < kOwnWaves; ++i)
            own.push_back(random_wave(rng));
    }
    return scene;
}

const SyntheticScene& shared_synthetic_scene(uint64_t seed) {
    static std::mutex lock;
    static std::map<uint64_t, std::unique_ptr<SyntheticScene>> scenes;
    const std::lock_guard hold(lock);
    auto& scene = scenes[seed];
    if (!scene) scene = std::make_unique<SyntheticScene>(make_synthetic_scene(seed));
    return *scene;
}

FixtureLens equator_band_lens(double min_theta_degrees, double max_theta_degrees) {
    FixtureLens l;
    l.width = 1024;
    l.height = 768;
    l.fov_degrees = 200.0;
    l.supersample = 2;
    l.min_theta_degrees = min_theta_degrees;
    l.max_theta_degrees = max_theta_degrees;
    return l;
}

std::array<double, 3> scene_radiance(const SyntheticScene& scene, SceneDirection d) {
    const double n = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
    if (n > 0.0) d = {d.x / n, d.y / n, d.z / n};
    const double shared = wave_sum(scene.shared, d);
    std::array<double, 3> rgb{};
    for (int c = 0; c < 3; ++c) {
        const size_t count = scene.shared.size() + scene.own[c].size();
        // Each cosine of a random phase has variance 1/2: scale the sum to unit variance.
        const double norm = count > 0 ? std::sqrt(0.5 * static_cast<double>(count)) : 1.0;
        const double s = (shared + wave_sum(scene.own[c], d)) / norm;
        rgb[c] = scene.mean[c] + scene.amplitude * std::tanh(kContrast * s);
    }
    return rgb;
}

std::optional<SceneDirection> fixture_pixel_direction(const FixtureLens& lens, double axis_sign,
                                                      double px, double py) {
    const double w = lens.width;
    const double h = lens.height;
    const double cx = (w - 1.0) * 0.5 + lens.center_x * w;
    const double cy = (h - 1.0) * 0.5 + lens.center_y * h;
    const double dx = px - cx;
    const double dy = py - cy;
    const double rho = std::sqrt(dx * dx + dy * dy);
    // Equidistant: theta grows linearly with the distance from the centre and reaches half the
    // field of view at the scaled radius.
    const double full_radius = (std::min(w, h) - 1.0) * 0.5 * lens.radius_scale;
    const double half_fov = lens.fov_degrees * kDeg * 0.5;
    const double theta = rho / full_radius * half_fov;
    if (!(theta <= kPi)) return std::nullopt;

    // Image x grows with sin(psi), image y falls with cos(psi): psi is measured from "up" in the
    // image, clockwise. The roll adds to psi, so the azimuth about the axis is psi - roll.
    const double psi = std::atan2(dx, -dy);
    const double azimuth = psi - lens.roll_degrees * kDeg;
    // In the lens frame (after turning by -yaw about y): the azimuth is atan2(x, z) for UP and
    // atan2(x, -z) for DOWN; the angle from the axis is theta.
    const double rx = std::sin(theta) * std::sin(azimuth);
    const double ry = axis_sign * std::cos(theta);
    const double rz = axis_sign * std::sin(theta) * std::cos(azimuth);
    // Undo the turn by -yaw: turn by +yaw about y.
    const double a = lens.yaw_degrees * kDeg;
    return SceneDirection{rx * std::cos(a) + rz * std::sin(a), ry,
                          -rx * std::sin(a) + rz * std::cos(a)};
}

LinearImage render_fisheye(const SyntheticScene& scene, const FixtureLens& lens, double axis_sign) {
    LinearImage image;
    image.width = lens.width;
    image.height = lens.height;
    image.format = SourceFormat::Jpeg;
    image.pixels.assign(size_t{lens.width} * lens.height * 3, 0.0f);
    const uint32_t ss = std::max(lens.supersample, 1u);
    const double theta_min = lens.min_theta_degrees * kDeg;
    const double theta_max = lens.max_theta_degrees * kDeg;
    const double pixel_angle =
        lens.fov_degrees * kDeg * 0.5 /
        ((std::min<double>(lens.width, lens.height) - 1.0) * 0.5 * lens.radius_scale);
    for_each_row(lens.height, [&](uint32_t y) {
        for (uint32_t x = 0; x < lens.width; ++x) {
            std::array<double, 3> sum{};
            // The window test on the pixel centre, widened by a pixel's worth of angle so that
            // bilinear reads at the window's edge see complete pixels.
            const auto centre = fixture_pixel_direction(lens, axis_sign, x, y);
            if (!centre) continue;
            const double theta = std::acos(std::clamp(axis_sign * centre->y, -1.0, 1.0));
            if (theta + 2.0 * pixel_angle < theta_min || theta - 2.0 * pixel_angle > theta_max) {
                continue;
            }
            for (uint32_t j = 0; j < ss; ++j) {
                for (uint32_t i = 0; i < ss; ++i) {
                    const double px = x - 0.5 + (i + 0.5) / ss;
                    const double py = y - 0.5 + (j + 0.5) / ss;
                    const auto d = fixture_pixel_direction(lens, axis_sign, px, py);
                    if (!d) continue;
                    const auto rgb = scene_radiance(scene, *d);
                    const double g = lens.gain_at ? lens.gain_at(*d) : 1.0;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += rgb[c] * lens.gain[c] * g;
                }
            }
            float* out = &image.pixels[(size_t{y} * lens.width + x) * 3];
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<float>(sum[c] / (ss * ss));
        }
    });
    return image;
}

FixturePair render_fixture_pair(const SyntheticScene& scene, const FixtureLens& up,
                                const FixtureLens& down, SourceFormat format) {
    FixturePair pair{render_fisheye(scene, up, kFixtureUpAxis),
                     render_fisheye(scene, down, kFixtureDownAxis)};
    for (LinearImage* image : {&pair.up, &pair.down}) {
        image->format = format;
        if (format == SourceFormat::Dng) image->camera = "DJI FCA188";
    }
    return pair;
}

LinearImage
render_scene_image(const SyntheticScene& scene, uint32_t width, uint32_t height,
                   const std::function<SceneDirection(double x, double y)>& direction_of,
                   uint32_t supersample) {
    LinearImage image;
    image.width = width;
    image.height = height;
    image.pixels.assign(size_t{width} * height * 3, 0.0f);
    const uint32_t ss = std::max(supersample, 1u);
    for_each_row(height, [&](uint32_t y) {
        for (uint32_t x = 0; x < width; ++x) {
            std::array<double, 3> sum{};
            for (uint32_t j = 0; j < ss; ++j) {
                for (uint32_t i = 0; i < ss; ++i) {
                    const double px = ss == 1 ? x : x - 0.5 + (i + 0.5) / ss;
                    const double py = ss == 1 ? y : y - 0.5 + (j + 0.5) / ss;
                    const auto rgb = scene_radiance(scene, direction_of(px, py));
                    for (int c = 0; c < 3; ++c)
                        sum[c] += rgb[c];
                }
            }
            float* out = &image.pixels[(size_t{y} * width + x) * 3];
            for (int c = 0; c < 3; ++c)
                out[c] = static_cast<float>(sum[c] / (ss * ss));
        }
    });
    return image;
}

std::vector<float> scene_at_directions(const SyntheticScene& scene,
                                       const std::vector<SceneDirection>& directions) {
    std::vector<float> out;
    out.reserve(directions.size() * 3);
    for (const SceneDirection& d : directions) {
        const auto rgb = scene_radiance(scene, d);
        for (double v : rgb)
            out.push_back(static_cast<float>(v));
    }
    return out;
}

LinearImage flat_image(uint32_t width, uint32_t height, std::array<float, 3> rgb) {
    LinearImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = rgb[i % 3];
    return image;
}

namespace {

bool write_grainy_jpeg(const LinearImage& image, const std::string& path, uint32_t seed) {
    std::vector<uint8_t> rgb(image.pixels.size());
    uint32_t noise = seed;
    for (size_t i = 0; i < rgb.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int grain = static_cast<int>(noise >> 29) - 4; // -4..3
        const int v = linear_to_srgb_u8(image.pixels[i]) + (image.pixels[i] > 0.0f ? grain : 0);
        rgb[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
    }
    JpegFixture f;
    f.pixels = Rgb8View{rgb.data(), image.width, image.height};
    f.quality = 90;
    auto bytes = encode_fixture_jpeg(f);
    return bytes && write_file_bytes(path, *bytes);
}

} // namespace

bool write_scene_jpeg_pair(const std::string& up_path, const std::string& down_path,
                           uint32_t side) {
    const SyntheticScene scene = make_synthetic_scene(1);
    FixtureLens lens;
    lens.width = lens.height = side;
    lens.fov_degrees = 194.0;
    lens.supersample = 1;
    FixtureLens down = lens;
    down.roll_degrees = 180.0 + 1.0;
    down.gain = {0.8, 0.8, 0.8};
    return write_grainy_jpeg(render_fisheye(scene, lens, kFixtureUpAxis), up_path, 1) &&
           write_grainy_jpeg(render_fisheye(scene, down, kFixtureDownAxis), down_path, 2);
}
