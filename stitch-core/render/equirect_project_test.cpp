#include "render/equirect_project.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "color/quantize.h"
#include "color/srgb.h"
#include "lanes/lane_targets_test_support.h"
#include "lens/fisheye_lens.h"
#include "parallel/thread_pool.h"
#include "testing/synthetic_scene.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr float kHalfDegree = 0.008726646f;

// The scene's fisheye pair: both lenses 200 degrees wide, rendered only 60..100 degrees from
// their axes (latitudes -10..30 for UP, -30..10 for DOWN), which is all the tests below read.
struct Scene {
    SyntheticScene scene = make_synthetic_scene(11);
    FixturePair pair;
};

FixtureLens fixture_lens() {
    FixtureLens l;
    l.width = 1024;
    l.height = 1024;
    l.fov_degrees = 200.0;
    l.supersample = 2;
    l.min_theta_degrees = 60.0;
    l.max_theta_degrees = 100.0;
    return l;
}

const Scene& scene_with_down_gain(double down_gain) {
    static std::vector<std::pair<double, std::unique_ptr<Scene>>> cache;
    for (auto& [g, s] : cache)
        if (g == down_gain) return *s;
    if (down_gain != 1.0) scene_with_down_gain(1.0);
    auto s = std::make_unique<Scene>();
    if (down_gain == 1.0) {
        s->pair = render_fixture_pair(s->scene, fixture_lens(), fixture_lens(), SourceFormat::Jpeg);
    } else {
        // The fixture's lens gain multiplies the linear scene: scale a copy instead of rendering.
        s->pair = cache.front().second->pair;
        for (float& v : s->pair.down.pixels)
            v = static_cast<float>(v * down_gain);
    }
    cache.emplace_back(down_gain, std::move(s));
    return *cache.back().second;
}

StitchSolution hand_made_solution(uint8_t levels = 6, float feather = kHalfDegree) {
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.5f;
    s.settings.multibandLevels = levels;
    const size_t n = 1024;
    s.up_local_gains.assign(n, 1.0f);
    s.down_local_gains.assign(n, 1.0f);
    s.seam_latitudes.assign(n, 0.0f);
    s.seam_feathers.assign(n, feather);
    return s;
}

// The output directions: row y at latitude pi ((H - 1 - y) / H - 0.5), column x at longitude
// 2 pi (0.5 - x / W).
SceneDirection output_direction(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
    const double lat = kPi * ((h - 1.0 - y) / h - 0.5);
    const double lon = 2.0 * kPi * (1.0 - static_cast<double>(x) / w - 0.5);
    return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

double row_latitude_deg(uint32_t y, uint32_t h) {
    return 180.0 * ((h - 1.0 - y) / h - 0.5);
}

struct Psnr {
    double seam = 0, rest = 0, all = 0;
};

// The scene at the output directions of the rows with |latitude| <= 28 degrees (the rest of
// the sphere is not rendered), zero elsewhere. Computed once per size (every scene here comes
// from the same seed).
const std::vector<float>& scene_truth(const SyntheticScene& scene, uint32_t w, uint32_t h) {
    static std::vector<std::pair<uint32_t, std::vector<float>>> cache;
    for (auto& [cw, truth] : cache)
        if (cw == w) return truth;
    std::vector<float> truth(size_t{w} * h * 3, 0.0f);
    std::vector<SceneDirection> dirs(w);
    for (uint32_t y = 0; y < h; ++y) {
        if (std::fabs(row_latitude_deg(y, h)) > 28.0) continue;
        for (uint32_t x = 0; x < w; ++x)
            dirs[x] = output_direction(x, y, w, h);
        const std::vector<float> row = scene_at_directions(scene, dirs);
        std::copy(row.begin(), row.end(), truth.begin() + size_t{y} * w * 3);
    }
    cache.emplace_back(w, std::move(truth));
    return cache.back().second;
}

// PSNR (peak 1) of linear values against the scene over rows with |latitude| <= 28 degrees;
// the seam part is |latitude| <= 2.
template <class Decode>
Psnr psnr_against_scene(const SyntheticScene& scene, uint32_t w, uint32_t h, Decode decode) {
    const std::vector<float>& truth = scene_truth(scene, w, h);
    double se[3] = {0, 0, 0};
    size_t count[3] = {0, 0, 0};
    for (uint32_t y = 0; y < h; ++y) {
        const double lat = row_latitude_deg(y, h);
        if (std::fabs(lat) > 28.0) continue;
        const int part = std::fabs(lat) <= 2.0 ? 0 : 1;
        for (size_t i = size_t{y} * w * 3; i < size_t{y + 1} * w * 3; ++i) {
            const double d = decode(i) - truth[i];
            se[part] += d * d;
            se[2] += d * d;
        }
        count[part] += size_t{w} * 3;
        count[2] += size_t{w} * 3;
    }
    auto db = [&](int k) { return 10.0 * std::log10(1.0 / (se[k] / count[k])); };
    return {db(0), db(1), db(2)};
}

constexpr uint32_t kW = 2048, kH = 1024;

template <class T>
PixelBuffer<T> render(const FixturePair& pair, const StitchSolution& s, uint32_t w = kW,
                      uint32_t h = kH) {
    CancelFlag cancel{false};
    if constexpr (sizeof(T) == 1) {
        auto r = project_rgb8(pair.up, pair.down, s, w, h, cancel, {});
        EXPECT_TRUE(r.has_value());
        return *r;
    } else {
        auto r = project_rgb16(pair.up, pair.down, s, w, h, cancel, {});
        EXPECT_TRUE(r.has_value());
        return *r;
    }
}

// Calibrated once on this scene (rgb16 58.6 dB, rgb8 55.0 dB overall, the seam band no worse
// than the rest); a wrong direction mapping, a swapped lens or a missing gain costs far more
// than the margin left here. The scene is smooth, so bilinear reads of box-filtered sources
// stay close to it.
constexpr double kMinPsnr16 = 56.0;
constexpr double kMinPsnr8 = 53.0;

TEST(Projection, MatchesTheSceneAcrossTheSeam) {
    const Scene& sc = scene_with_down_gain(1.0);
    const StitchSolution s = hand_made_solution();
    const auto px16 = render<uint16_t>(sc.pair, s);
    const Psnr p16 =
        psnr_against_scene(sc.scene, kW, kH, [&](size_t i) { return px16[i] / 65535.0; });
    const auto px8 = render<uint8_t>(sc.pair, s);
    const Psnr p8 =
        psnr_against_scene(sc.scene, kW, kH, [&](size_t i) { return srgb_u8_to_linear(px8[i]); });
    std::cout << "rgb16 " << p16.all << " dB (seam " << p16.seam << ", rest " << p16.rest
              << "); rgb8 " << p8.all << " dB (seam " << p8.seam << ", rest " << p8.rest << ")\n";
    EXPECT_GT(p16.all, kMinPsnr16);
    EXPECT_GT(p8.all, kMinPsnr8);
    EXPECT_GT(p16.seam, p16.rest - 1.0);
    EXPECT_GT(p8.seam, p8.rest - 1.0);
}

TEST(Projection, DownGainsCorrectADarkerLens) {
    // DOWN rendered 20% darker: gains of 1.25 restore it; gains of 1 leave a visible step.
    const Scene& sc = scene_with_down_gain(0.8);
    StitchSolution s = hand_made_solution();
    s.down_gains = {1.25f, 1.25f, 1.25f};
    const auto fixed = render<uint16_t>(sc.pair, s);
    const Psnr good =
        psnr_against_scene(sc.scene, kW, kH, [&](size_t i) { return fixed[i] / 65535.0; });
    s.down_gains = {1.0f, 1.0f, 1.0f};
    const auto raw = render<uint16_t>(sc.pair, s);
    const Psnr bad =
        psnr_against_scene(sc.scene, kW, kH, [&](size_t i) { return raw[i] / 65535.0; });
    std::cout << "corrected " << good.all << " dB, uncorrected " << bad.all << " dB\n";
    EXPECT_GT(good.all, kMinPsnr16);
    EXPECT_GT(good.seam, good.rest - 1.0);
    EXPECT_LT(bad.all, good.all - 8.0);
}

// Largest difference per row band between two 16-bit renderings.
struct Diff {
    int near_seam = 0, elsewhere = 0;
};

constexpr uint32_t kSmallW = 1024, kSmallH = 512;

Diff compare_levels(std::span<const uint16_t> a, std::span<const uint16_t> b,
                    double seam_band_deg) {
    Diff d;
    for (uint32_t y = 0; y < kSmallH; ++y) {
        const double lat = std::fabs(row_latitude_deg(y, kSmallH));
        // The coarse levels lose about 2^k / 2 source pixels at the image rim, so a lens can
        // stop covering a direction near the edge of its circle (10 degrees past the equator).
        if (lat > 28.0 || (lat > 9.0 && lat < 11.0)) continue;
        for (size_t i = size_t{y} * kSmallW * 3; i < size_t{y + 1} * kSmallW * 3; ++i) {
            const int diff = std::abs(int{a[i]} - int{b[i]});
            int& slot = lat < seam_band_deg ? d.near_seam : d.elsewhere;
            slot = std::max(slot, diff);
        }
    }
    return d;
}

TEST(Projection, MultibandTelescopesForNarrowFeathersAndWidensCoarseBandsForWideOnes) {
    const Scene& sc = scene_with_down_gain(1.0);
    const auto one = render<uint16_t>(sc.pair, hand_made_solution(1), kSmallW, kSmallH);
    const auto six = render<uint16_t>(sc.pair, hand_made_solution(6), kSmallW, kSmallH);
    const Diff narrow = compare_levels(one, six, 8.0);
    EXPECT_LE(narrow.near_seam, 1);
    EXPECT_LE(narrow.elsewhere, 1);

    // No feather list and a 4 degree setting: the coarse bands blend over 8 degrees.
    StitchSolution wide1 = hand_made_solution(1), wide6 = hand_made_solution(6);
    for (StitchSolution* s : {&wide1, &wide6}) {
        s->seam_feathers.clear();
        s->settings.seamFeatherDegrees = 4.0f;
    }
    const Diff wide = compare_levels(render<uint16_t>(sc.pair, wide1, kSmallW, kSmallH),
                                     render<uint16_t>(sc.pair, wide6, kSmallW, kSmallH), 8.0);
    EXPECT_GT(wide.near_seam, 50);
    EXPECT_LE(wide.elsewhere, 1);
}

// Flat sources tell the lenses apart by colour: UP red, DOWN blue.
struct FlatPair {
    LinearImage up = flat_image(64, 64, {0.5f, 0.0f, 0.0f});
    LinearImage down = flat_image(64, 64, {0.0f, 0.0f, 0.25f});
};

TEST(ProjectionDriver, OneBandGivesTheBytesOfManyBands) {
    const Scene& sc = scene_with_down_gain(1.0);
    StitchSolution turned = hand_made_solution();
    turned.settings.sphere = SphereRotation{12.0f, -7.0f, 3.0f};
    const std::pair<const char*, StitchSolution> cases[] = {{"unturned", hand_made_solution()},
                                                            {"turned", turned}};
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        const SourcePyramid up = build_pyramid(sc.pair.up, s.settings.multibandLevels);
        const SourcePyramid down = build_pyramid(sc.pair.down, s.settings.multibandLevels);
        const ProjectionPlan plan = make_projection_plan(up, down, s, kSmallW, kSmallH);
        PixelBuffer<uint16_t> whole(size_t{kSmallW} * kSmallH * 3);
        project_rows(packed_rgb(whole.data(), kSmallW, kSmallH), plan, RowRange{0, kSmallH});
        EXPECT_TRUE(whole == render<uint16_t>(sc.pair, s, kSmallW, kSmallH));
    }
}

TEST(ProjectionDriver, DroppingTheSourcesEarlyKeepsEverySample) {
    const Scene& sc = scene_with_down_gain(1.0);
    StitchSolution turned = hand_made_solution();
    turned.settings.sphere = SphereRotation{0.0f, 30.0f, 0.0f};
    // A yaw alone keeps the rows separable, and the UP source goes early as unturned.
    StitchSolution yawed = hand_made_solution();
    yawed.settings.sphere = SphereRotation{-40.0f, 0.0f, 0.0f};
    const std::pair<const char*, StitchSolution> cases[] = {
        {"unturned", hand_made_solution()}, {"turned", turned}, {"yawed", yawed}};
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        FixturePair copy = sc.pair;
        const CancelFlag cancel{false};
        auto dropped = project_rgb16_dropping_sources(copy.up, copy.down, s, kSmallW, kSmallH,
                                                      cancel, {});
        ASSERT_TRUE(dropped.has_value());
        EXPECT_TRUE(*dropped == render<uint16_t>(sc.pair, s, kSmallW, kSmallH));
        EXPECT_TRUE(copy.up.pixels.empty());
        EXPECT_TRUE(copy.down.pixels.empty());
    }
}

TEST(ProjectionDriver, SphereOrientationTurnsTheViewAsDescribed) {
    const FlatPair pair;
    const uint32_t w = 256, h = 128;
    const SourcePyramid up = build_pyramid(pair.up, 1);
    const SourcePyramid down = build_pyramid(pair.down, 1);
    struct Case {
        const char* name;
        SphereRotation sphere;
        uint32_t x, y;
        bool sees_up;
    };
    const Case kCases[] = {
        {"no turn, north", {}, 128, 10, true},
        {"no turn, south", {}, 128, 118, false},
        {"pitch 90 brings the north pole ahead", {0, 90, 0}, 128, 64, true},
        {"pitch -90 brings the south pole ahead", {0, -90, 0}, 128, 63, false},
        {"roll 90 puts the south pole at +90 longitude", {0, 0, 90}, 64, 64, false},
        {"roll 90 puts the north pole at -90 longitude", {0, 0, 90}, 192, 64, true},
        {"yaw alone keeps the poles", {90, 0, 0}, 17, 10, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        StitchSolution s = hand_made_solution(1);
        s.settings.sphere = c.sphere;
        const auto px = project_pixel(up, down, s, c.x, c.y, w, h);
        if (c.sees_up)
            EXPECT_EQ(px, (std::array<float, 3>{0.5f, 0.0f, 0.0f}));
        else
            EXPECT_EQ(px, (std::array<float, 3>{0.0f, 0.0f, 0.25f}));
    }

    // Yaw turns the panorama sideways: 90 degrees shifts it by a quarter of the width.
    const Scene& sc = scene_with_down_gain(1.0);
    StitchSolution s = hand_made_solution(1);
    const auto straight = render<uint16_t>(sc.pair, s, kSmallW, kSmallH);
    s.settings.sphere.yawDegrees = 90.0f;
    const auto turned = render<uint16_t>(sc.pair, s, kSmallW, kSmallH);
    int worst = 0;
    for (uint32_t y = 0; y < kSmallH; ++y) {
        const double lat = std::fabs(row_latitude_deg(y, kSmallH));
        if (lat > 28.0 || (lat > 9.0 && lat < 11.0)) continue;
        for (uint32_t x = 0; x < kSmallW; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t a = (size_t{y} * kSmallW + x) * 3 + c;
                const size_t b = (size_t{y} * kSmallW + (x + kSmallW / 4) % kSmallW) * 3 + c;
                worst = std::max(worst, std::abs(int{turned[a]} - int{straight[b]}));
            }
    }
    // Single-precision rotation moves the read point by a few millionths of a pixel.
    EXPECT_LE(worst, 2);
}

TEST(ProjectionDriver, LongitudeListsWrapAndSingleBandFollowsTheSmoothstep) {
    const FlatPair pair;
    const uint32_t w = 1024, h = 512;
    // Latitude +5 degrees: both lenses see it, and it lies well above a seam at -20 degrees, so a
    // single band shows pure UP times its local gain.
    const uint32_t y = 241;
    StitchSolution s = hand_made_solution(1);
    s.seam_latitudes.assign(4, -0.34906585f);
    s.up_local_gains = {1.0f, 1.0f, 1.0f, 2.0f};
    const SourcePyramid up = build_pyramid(pair.up, 1);
    const SourcePyramid down = build_pyramid(pair.down, 1);
    struct Case {
        uint32_t x;
        float gain;
    };
    // Column x reads the list at u = x / W exactly; past the last entry it runs back to the first.
    const Case kCases[] = {{0, 1.0f}, {512, 1.0f}, {768, 2.0f}, {896, 1.5f}, {1023, 1.00390625f}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.x);
        EXPECT_FLOAT_EQ(project_pixel(up, down, s, c.x, y, w, h)[0], 0.5f * c.gain);
    }
    EXPECT_EQ(read_longitude_list(s.up_local_gains, 1.0f, 0.0f), 1.0f); // u = 1 is entry 0

    // Levels 0 and 1 blend one band with the smoothstep over +-f: empty feather list and 0
    // degrees give the 0.05 degree floor.
    s = hand_made_solution(0);
    s.seam_feathers.clear();
    s.settings.seamFeatherDegrees = 4.0f;
    const float f = 4.0f * 0.017453292f;
    for (uint8_t levels : {0, 1}) {
        s.settings.multibandLevels = levels;
        for (uint32_t row : {250u, 254u, 256u, 258u, 262u}) {
            const float lat = std::numbers::pi_v<float> * ((h - 1.0f - row) / h - 0.5f);
            const float t = std::clamp((lat + f) / (2.0f * f), 0.0f, 1.0f);
            const float sm = t * t * (3.0f - 2.0f * t);
            const auto px = project_pixel(up, down, s, 100, row, w, h);
            EXPECT_NEAR(px[0], sm * 0.5f, 1e-6f) << row;
            EXPECT_NEAR(px[2], (1.0f - sm) * 0.25f, 1e-6f) << row;
        }
    }
    s.settings.seamFeatherDegrees = 0.0f;
    const uint32_t just_above = 254; // latitude +0.35 degrees: beyond a 0.05 degree feather
    EXPECT_EQ(project_pixel(up, down, s, 100, just_above, w, h)[0], 0.5f);
}

// Every pixel of a turned sphere with offset, scaled, yawed and rolled lenses and varying lists,
// against the pixel rule written out again on top of the lens module's sample_fisheye.
std::array<float, 3> reference_pixel(const SourcePyramid& upp, const SourcePyramid& downp,
                                     const StitchSolution& s, uint32_t x, uint32_t y, uint32_t w,
                                     uint32_t h) {
    const float pi = std::numbers::pi_v<float>;
    const float lat = pi * ((h - 1.0f - y) / h - 0.5f);
    const float lon = 2.0f * pi * (1.0f - static_cast<float>(x) / w - 0.5f);
    Direction d = direction_from_lat_lon(lat, lon);
    const float a = -s.settings.sphere.yawDegrees * kDegToRad;
    const float b = -s.settings.sphere.pitchDegrees * kDegToRad;
    const float c = -s.settings.sphere.rollDegrees * kDegToRad;
    d = {d.x * std::cos(a) + d.z * std::sin(a), d.y, -d.x * std::sin(a) + d.z * std::cos(a)};
    d = {d.x, d.y * std::cos(b) - d.z * std::sin(b), d.y * std::sin(b) + d.z * std::cos(b)};
    d = {d.x * std::cos(c) - d.y * std::sin(c), d.x * std::sin(c) + d.y * std::cos(c), d.z};
    const float slat = std::asin(std::clamp(d.y, -1.0f, 1.0f));
    float u = std::fmod(0.5f - std::atan2(d.x, d.z) / (2.0f * pi), 1.0f);
    if (u < 0) u += 1.0f;
    const float t = std::clamp((std::fabs(slat) - 0.17453292f) / 0.31415927f, 0.0f, 1.0f);
    const float fade = 1.0f - t * t * (3 - 2 * t);
    const float gu = 1.0f + (read_longitude_list(s.up_local_gains, u, 1.0f) - 1.0f) * fade;
    const float gd = 1.0f + (read_longitude_list(s.down_local_gains, u, 1.0f) - 1.0f) * fade;
    LensSamples up = sample_fisheye(upp.levels, d, kUpAxis, s.settings.fovDegrees, s.settings.up);
    LensSamples dn =
        sample_fisheye(downp.levels, d, kDownAxis, s.settings.fovDegrees, s.settings.down);
    for (uint32_t k = 0; k < up.count; ++k) {
        up.level[k] = {up.level[k].r * gu * s.up_gains[0], up.level[k].g * gu * s.up_gains[1],
                       up.level[k].b * gu * s.up_gains[2]};
    }
    for (uint32_t k = 0; k < dn.count; ++k) {
        dn.level[k] = {dn.level[k].r * gd * s.down_gains[0], dn.level[k].g * gd * s.down_gains[1],
                       dn.level[k].b * gd * s.down_gains[2]};
    }
    if (!up.count && !dn.count) return {0, 0, 0};
    if (!dn.count) return {up.level[0].r, up.level[0].g, up.level[0].b};
    if (!up.count) return {dn.level[0].r, dn.level[0].g, dn.level[0].b};
    const float delta = slat - read_longitude_list(s.seam_latitudes, u, 0.0f);
    const float f = read_longitude_list(s.seam_feathers, u, 0.0f);
    const uint32_t n = std::min(up.count, dn.count);
    const float big = f > 0.008726646f ? 2.0f : 1.0f;
    std::array<float, 3> out{0, 0, 0};
    for (uint32_t k = 0; k < n; ++k) {
        const float m = std::min(static_cast<float>(1u << k), big);
        const float q = std::clamp((delta + f * m) / (2 * f * m), 0.0f, 1.0f);
        const float sk = q * q * (3 - 2 * q);
        const Rgb& u0 = up.level[k];
        const Rgb& d0 = dn.level[k];
        const Rgb u1 = k + 1 < n ? up.level[k + 1] : Rgb{};
        const Rgb d1 = k + 1 < n ? dn.level[k + 1] : Rgb{};
        out[0] += sk * (u0.r - u1.r) + (1 - sk) * (d0.r - d1.r);
        out[1] += sk * (u0.g - u1.g) + (1 - sk) * (d0.g - d1.g);
        out[2] += sk * (u0.b - u1.b) + (1 - sk) * (d0.b - d1.b);
    }
    return out;
}

TEST(ProjectionDriver, EveryPixelFollowsTheLensModel) {
    const SyntheticScene scene = make_synthetic_scene(11);
    FixtureLens lens;
    lens.width = 120;
    lens.height = 100;
    lens.fov_degrees = 195.0;
    lens.supersample = 1;
    const FixturePair pair = render_fixture_pair(scene, lens, lens, SourceFormat::Jpeg);
    StitchSolution s = hand_made_solution(4);
    s.settings.fovDegrees = 195.0f;
    s.settings.sphere = {10.0f, -20.0f, 5.0f};
    s.settings.up = {0.01f, -0.02f, 0.97f, 3.0f, -2.0f};
    s.settings.down = {-0.01f, 0.015f, 1.02f, -4.0f, 6.0f};
    s.up_gains = {1.1f, 0.95f, 1.0f};
    s.down_gains = {0.9f, 1.0f, 1.05f};
    s.up_local_gains.resize(16);
    s.down_local_gains.resize(16);
    s.seam_latitudes.resize(16);
    s.seam_feathers.resize(16);
    for (int i = 0; i < 16; ++i) {
        s.up_local_gains[i] = 1.0f + 0.02f * static_cast<float>(i % 5);
        s.down_local_gains[i] = 1.0f - 0.015f * static_cast<float>(i % 3);
        s.seam_latitudes[i] = 0.05f * std::sin(static_cast<float>(i));
        s.seam_feathers[i] = i % 2 ? 0.004f : 0.03f; // some above half a degree
    }
    const SourcePyramid up = build_pyramid(pair.up, 4);
    const SourcePyramid down = build_pyramid(pair.down, 4);
    const uint32_t w = 256, h = 128;
    size_t coverage_flips = 0;
    float worst = 0.0f;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const auto got = project_pixel(up, down, s, x, y, w, h);
            const auto want = reference_pixel(up, down, s, x, y, w, h);
            if ((got[0] == 0 && got[1] == 0) != (want[0] == 0 && want[1] == 0)) {
                ++coverage_flips;
                continue;
            }
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::fabs(got[c] - want[c]));
        }
    // Both sides map through the one lens mapping; the projection blends only the levels the
    // feathers can tell apart and reads a lens weighing 1 at its level 0 alone, so the sums
    // differ by float rounding, by far less than an 8-bit step, and a direction can change
    // sides only exactly on a rim.
    EXPECT_LT(worst, 1e-4f) << worst;
    EXPECT_LE(coverage_flips, 2u);
}

// Small lenses, shifted, scaled, yawed and rolled, so their fields reach past the image rims:
// the pair the row tests read near every rim.
const FixturePair& small_shifted_pair() {
    static const FixturePair pair = [] {
        FixtureLens lens;
        lens.width = 150;
        lens.height = 120;
        lens.fov_degrees = 195.0;
        lens.supersample = 1;
        return render_fixture_pair(make_synthetic_scene(5), lens, lens, SourceFormat::Jpeg);
    }();
    return pair;
}

// Four levels, both lenses' transforms and gains set, and a wavy seam with local gains.
StitchSolution wavy_solution(float wide_feather) {
    StitchSolution s = hand_made_solution(4);
    s.settings.fovDegrees = 195.0f;
    s.settings.up = {0.01f, -0.02f, 0.97f, 3.0f, -2.0f};
    s.settings.down = {-0.01f, 0.015f, 1.02f, -4.0f, 6.0f};
    s.up_gains = {1.1f, 0.95f, 1.0f};
    s.down_gains = {0.9f, 1.0f, 1.05f};
    for (size_t i = 0; i < s.seam_latitudes.size(); ++i) {
        const float t = static_cast<float>(i) * 0.05f;
        s.up_local_gains[i] = 1.0f + 0.03f * std::sin(t);
        s.down_local_gains[i] = 1.0f - 0.02f * std::cos(t);
        s.seam_latitudes[i] = 0.04f * std::sin(0.3f * t);
        s.seam_feathers[i] = i % 3 == 0 ? wide_feather : 0.004f;
    }
    return s;
}

// The rows of a whole panorama of the plan's size, 16 bits.
PixelBuffer<uint16_t> project_all_rows(const StitchSolution& s, uint32_t w, uint32_t h) {
    const SourcePyramid up = build_pyramid(small_shifted_pair().up, s.settings.multibandLevels);
    const SourcePyramid down = build_pyramid(small_shifted_pair().down, s.settings.multibandLevels);
    const ProjectionPlan plan = make_projection_plan(up, down, s, w, h);
    PixelBuffer<uint16_t> rows(size_t{w} * h * 3);
    project_rows(packed_rgb(rows.data(), w, h), plan, RowRange{0, h});
    return rows;
}

TEST(ProjectionDriver, RowsGiveThePixelFunctionsValuesExactly) {
    // The rows work an unturned panorama out block by block (lens points per column, the
    // margin test for a whole block, corners read several floats at a time); every pixel must
    // still be the pixel function's, bit for bit: near the rims of small, shifted lenses, on
    // both sides of a wavy seam, with narrow and wide feathers, local and lens gains, and a
    // width that leaves a short last block. Neutral colour and 16 bits keep every bit visible.
    const FixturePair& pair = small_shifted_pair();
    const std::pair<const char*, StitchSolution> cases[] = {
        {"narrow feathers", wavy_solution(0.006f)}, {"some wide feathers", wavy_solution(0.03f)}};
    const uint32_t w = 300, h = 150;
    for (const auto& [name, s] : cases) {
        SCOPED_TRACE(name);
        const SourcePyramid up = build_pyramid(pair.up, 4);
        const SourcePyramid down = build_pyramid(pair.down, 4);
        const PixelBuffer<uint16_t> rows = project_all_rows(s, w, h);
        size_t lit = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const auto want = project_pixel(up, down, s, x, y, w, h);
                const uint16_t* got = rows.data() + (size_t{y} * w + x) * 3;
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(got[c], quantize_u16(want[c])) << x << "," << y << " " << c;
                lit += want[0] > 0.0f ? 1 : 0;
            }
        // Both lenses and the uncovered poles of the small lenses are in the picture.
        EXPECT_GT(lit, size_t{w} * h / 2);
        EXPECT_LT(lit, size_t{w} * h);
    }
}

// Turned, the rows find each direction's angles with polynomials rather than the C library:
// every pixel must still be the pixel function's up to their last bits, whatever the turn. The
// lists jump between neighbouring entries and from the last entry to the first, so a list read
// one entry off or across the wrap shows as hundreds of levels; the small shifted lenses put
// both fields' edges and the image rims in the picture, and a lens deciding a rim otherwise
// than the pixel function shows as a whole lens's worth. Pole cases put a lens axis in the
// middle of the panorama. The last bits of an angle move a read point by far less than 1/64 of
// a pixel: a pixel may differ by a few 16-bit levels (a sixtieth of an 8-bit step) plus 1/64
// of its largest step to a neighbour, which is what the lists' jumps make of such bits where
// the panorama's pole squeezes them into a few pixels.
TEST(ProjectionDriver, TurnedRowsFollowThePixelFunctionForEveryOrientation) {
    const FixturePair& pair = small_shifted_pair();
    StitchSolution s = wavy_solution(0.03f);
    for (size_t i = 0; i < s.seam_latitudes.size(); ++i) {
        s.up_local_gains[i] = i % 2 ? 1.25f : 0.8f;
        s.down_local_gains[i] = i % 4 < 2 ? 1.2f : 0.85f;
    }
    s.up_local_gains.back() = 1.6f;
    s.seam_latitudes.back() = 0.1f;
    struct Case {
        const char* name;
        SphereRotation sphere;
    };
    const Case kCases[] = {
        {"the suggested tilt", {0.0f, 0.6f, -0.3f}},
        {"all three angles", {35.0f, 12.0f, -8.0f}},
        {"yaw alone, across the wrap", {-135.0f, 0.0f, 0.0f}},
        {"north pole ahead", {0.0f, 90.0f, 0.0f}},
        {"south pole ahead, yawed and rolled", {20.0f, -90.0f, 30.0f}},
        {"seam standing upright", {0.0f, 0.0f, 90.0f}},
        {"upside down", {10.0f, 5.0f, 180.0f}},
    };
    const uint32_t w = 300, h = 150;
    const SourcePyramid up = build_pyramid(pair.up, 4);
    const SourcePyramid down = build_pyramid(pair.down, 4);
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        s.settings.sphere = c.sphere;
        const PixelBuffer<uint16_t> rows = project_all_rows(s, w, h);
        std::vector<int> want(size_t{w} * h * 3);
        size_t lit = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                const auto rgb = project_pixel(up, down, s, x, y, w, h);
                for (int k = 0; k < 3; ++k)
                    want[(size_t{y} * w + x) * 3 + k] = quantize_u16(rgb[k]);
                lit += rgb[0] > 0.0f ? 1 : 0;
            }
        const auto at = [&](uint32_t x, uint32_t y, int k) {
            return want[(size_t{y} * w + x) * 3 + k];
        };
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (int k = 0; k < 3; ++k) {
                    const int here = at(x, y, k);
                    int step = std::max(std::abs(at((x + 1) % w, y, k) - here),
                                        std::abs(at((x + w - 1) % w, y, k) - here));
                    if (y > 0) step = std::max(step, std::abs(at(x, y - 1, k) - here));
                    if (y + 1 < h) step = std::max(step, std::abs(at(x, y + 1, k) - here));
                    const int diff = std::abs(int{rows[(size_t{y} * w + x) * 3 + k]} - here);
                    ASSERT_LE(diff, 4 + step / 64) << x << "," << y << " " << k;
                    worst = std::max(worst, diff);
                }
        std::cout << c.name << ": largest difference " << worst << " of 65535\n";
        EXPECT_GT(lit, size_t{w} * h / 2);
        EXPECT_LT(lit, size_t{w} * h);
    }
}

TEST(ProjectionDriver, TurnedRowsGiveTheSameBytesOnEveryInstructionSetAndThreadCount) {
    StitchSolution s = wavy_solution(0.03f);
    s.settings.sphere = {35.0f, 12.0f, -8.0f};
    const uint32_t w = 300, h = 150;
    const PixelBuffer<uint16_t> want =
        expect_lane_targets_agree([&] { return project_all_rows(s, w, h); });
    PixelBuffer<uint16_t> one_thread;
    run_with_max_threads(1, [&] { one_thread = project_all_rows(s, w, h); });
    EXPECT_TRUE(one_thread == want);
}

TEST(SourcePyramid, LevelsHalveUntilTooSmall) {
    struct Case {
        uint32_t w, h;
        uint8_t levels;
        std::vector<uint32_t> widths;
    };
    const Case kCases[] = {
        {64, 48, 6, {64, 32, 16, 8, 4}}, // 4 x 3 is lower than 4: no level below it
        {1000, 1000, 0, {1000}},
        {1000, 1000, 1, {1000}},
        {1000, 1000, 20, {1000, 500, 250, 125, 62, 31, 15, 7}},
        {3, 100, 8, {3}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " levels " << int{c.levels});
        const LinearImage img = flat_image(c.w, c.h, {0.1f, 0.2f, 0.3f});
        const SourcePyramid p = build_pyramid(img, c.levels);
        std::vector<uint32_t> widths;
        for (const LinearImage* l : p.levels)
            widths.push_back(l->width);
        EXPECT_EQ(widths, c.widths);
        EXPECT_EQ(p.levels[0], &img);
    }
    LinearImage img = flat_image(5, 4, {0, 0, 0});
    for (size_t i = 0; i < 20; ++i)
        img.pixels[i * 3] = static_cast<float>(i);
    const SourcePyramid p = build_pyramid(img, 2);
    // Row 0 of level 1 averages pixels (0,1,5,6) and (2,3,7,8); column 4 is dropped.
    EXPECT_EQ(p.levels[1]->pixels[0], 3.0f);
    EXPECT_EQ(p.levels[1]->pixels[3], 5.0f);
    EXPECT_EQ(p.levels[1]->pixels[6], 13.0f);
}

} // namespace
