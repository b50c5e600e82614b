#include "gpu/gpu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "color/srgb.h"
#include "lens/fisheye_lens.h"
#include "render/equirect_project.h"
#include "testing/synthetic_scene.h"

extern char** environ;

namespace {

// The GPU tests run on whatever Vulkan device the machine has (lavapipe in CI). A machine
// without one fails them, so CI can never pass by skipping; a developer without Vulkan can opt
// out with ORB_ALLOW_NO_VULKAN=1.
#define REQUIRE_VULKAN_DEVICE()                                                                    \
    do {                                                                                           \
        if (probe_gpu() != "vulkan") {                                                             \
            if (std::getenv("ORB_ALLOW_NO_VULKAN")) GTEST_SKIP() << "no Vulkan device";            \
            FAIL() << "no Vulkan device found (install mesa-vulkan-drivers for lavapipe)";         \
        }                                                                                          \
    } while (0)

// A device that takes `bytes` as its storage-buffer limit (0: its own).
GpuDeviceHandle device_with_storage_limit(uint64_t bytes) {
    return open_gpu_device({.storage_limit_bytes = bytes});
}

StitchSolution plain_solution(float fov_degrees) {
    StitchSolution s;
    s.settings.fovDegrees = fov_degrees;
    s.settings.seamFeatherDegrees = 0.0f;
    return s;
}

std::array<uint8_t, 3> pixel(std::span<const uint8_t> rgb, uint32_t width, uint32_t x, uint32_t y) {
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::array<uint8_t, 3> encoded(std::array<float, 3> linear) {
    return {linear_to_srgb_u8(linear[0]), linear_to_srgb_u8(linear[1]),
            linear_to_srgb_u8(linear[2])};
}

std::string error_text(const WorkerError& error) {
    return format_worker_error(error);
}

TEST(GpuProbe, AnswersVulkanWhereADeviceExists) {
    REQUIRE_VULKAN_DEVICE();
    EXPECT_EQ(probe_gpu(), "vulkan");
}

// Runs in a child process whose Vulkan loader finds no driver at all.
TEST(GpuWithoutDevice, DISABLED_ChildProcess) {
    if (!std::getenv("ORB_GPU_CHILD")) GTEST_SKIP() << "runs only as the child of NoDriverFound";
    EXPECT_EQ(probe_gpu(), "cpu");
    const auto result = render_preview_gpu(flat_image(8, 8, {1, 1, 1}), flat_image(8, 8, {1, 1, 1}),
                                           plain_solution(200.0f), 16, 8);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WorkerErrorKind::GpuUnavailable);
    EXPECT_EQ(error_text(result.error()),
              "GPU processing is unavailable: No compatible graphics adapter");
    // A device opened ahead of the pass, as the preview flow does, answers the same.
    const auto ahead =
        render_preview_gpu(open_gpu_device(), flat_image(8, 8, {1, 1, 1}),
                           flat_image(8, 8, {1, 1, 1}), plain_solution(200.0f), 16, 8);
    ASSERT_FALSE(ahead.has_value());
    EXPECT_EQ(error_text(ahead.error()), error_text(result.error()));
    EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
}

TEST(GpuWithoutDevice, NoDriverFound) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path log =
        std::filesystem::temp_directory_path() / ("orb_gpu_child_" + std::to_string(getpid()));
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.starts_with("VK_ICD_FILENAMES=") || entry.starts_with("VK_DRIVER_FILES=") ||
            entry.starts_with("VK_ADD_DRIVER_FILES="))
            continue;
        env_text.push_back(entry);
    }
    env_text.push_back("VK_ICD_FILENAMES=/nonexistent/orbelune_icd.json");
    env_text.push_back("VK_DRIVER_FILES=/nonexistent/orbelune_icd.json");
    env_text.push_back("ORB_GPU_CHILD=1");
    std::vector<char*> envp;
    for (std::string& entry : env_text)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = self.string();
    std::string filter = "--gtest_filter=GpuWithoutDevice.DISABLED_ChildProcess";
    std::string also = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), also.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::stringstream output;
    output << std::ifstream(log).rdbuf();
    std::filesystem::remove(log);
    ASSERT_TRUE(WIFEXITED(status)) << output.str();
    EXPECT_EQ(WEXITSTATUS(status), 0) << output.str();
    // A filter that matched nothing would also exit 0.
    EXPECT_NE(output.str().find("[  PASSED  ] 1 test."), std::string::npos) << output.str();
}

// A finite soft limit on one memory resource of the process (RLIMIT_DATA, RLIMIT_AS) while alive,
// far above anything a test allocates: only code that asks whether a limit is set notices it.
struct FiniteMemoryLimit {
    int resource;
    rlimit before{};
    explicit FiniteMemoryLimit(int which) : resource(which) {
        getrlimit(resource, &before);
        rlimit finite = before;
        finite.rlim_cur = std::min<rlim_t>(before.rlim_max, rlim_t{1} << 60);
        setrlimit(resource, &finite);
    }
    ~FiniteMemoryLimit() { setrlimit(resource, &before); }
    FiniteMemoryLimit(const FiniteMemoryLimit&) = delete;
    FiniteMemoryLimit& operator=(const FiniteMemoryLimit&) = delete;
};

// The threads of this process now.
int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

// Under a data or address-space limit an allocation can fail inside the driver, whose failure
// paths are not safe (lavapipe double-frees in vkCreateDevice): the driver is not entered at all,
// so no device and none of its threads exist, and the pass fails at once with the reason. The
// probe answers by the same rule, so the capabilities reply names the back end previews really
// use. Without a limit the same probe and pass run on the device.
TEST(GpuPass, UnderAMemoryLimitTheDriverIsNotEntered) {
    REQUIRE_VULKAN_DEVICE();
    const LinearImage up = flat_image(64, 48, {0.5f, 0.25f, 0.125f});
    const LinearImage down = flat_image(64, 48, {0.125f, 0.25f, 0.5f});
    const StitchSolution solution = plain_solution(200.0f);
    struct Case {
        const char* name;
        std::optional<int> limit;
    };
    // The limits first: a device opened before them might leave threads of the driver behind.
    const Case cases[] = {
        {"a data limit", RLIMIT_DATA},
        {"an address-space limit", RLIMIT_AS},
        {"no limit", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<FiniteMemoryLimit> limit;
        if (c.limit) limit.emplace(*c.limit);
        const int threads = thread_count();
        EXPECT_EQ(probe_gpu(), c.limit ? "cpu" : "vulkan");
        GpuDeviceHandle device = open_gpu_device();
        if (c.limit) {
            EXPECT_EQ(thread_count(), threads);
        }
        stage_preview_sources_gpu(device.get(), up, down, solution.settings, 256);
        const auto result = render_preview_gpu(std::move(device), up, down, solution, 256, 128);
        EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
        if (!c.limit) {
            EXPECT_TRUE(result.has_value()) << error_text(result.error());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(error_text(result.error()),
                      "GPU processing is unavailable: Graphics driver not used under a memory "
                      "limit");
        }
    }
}

TEST(GpuPass, StorageLimitBelowTheOutputRefusesThePass) {
    REQUIRE_VULKAN_DEVICE();
    const LinearImage up = flat_image(64, 48, {0.5f, 0.25f, 0.125f});
    const LinearImage down = flat_image(64, 48, {0.125f, 0.25f, 0.5f});
    const StitchSolution solution = plain_solution(200.0f);
    constexpr uint64_t kOutputBytes = 1024 * 512 * 16;
    {
        const auto result = render_preview_gpu(device_with_storage_limit(kOutputBytes - 1), up,
                                               down, solution, 1024, 512);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(error_text(result.error()),
                  "GPU processing is unavailable: Preview buffers exceed this adapter's "
                  "storage-buffer limit");
    }
    {
        // Exactly the output's size is enough...
        EXPECT_TRUE(render_preview_gpu(device_with_storage_limit(kOutputBytes), up, down, solution,
                                       1024, 512)
                        .has_value());
        // ...unless a source upload is larger: 1500 x 1000 x 3 floats are 18 MB.
        const LinearImage big = flat_image(1500, 1000, {0.5f, 0.5f, 0.5f});
        const auto result = render_preview_gpu(device_with_storage_limit(kOutputBytes), big, down,
                                               solution, 1024, 512);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WorkerErrorKind::GpuUnavailable);
    }
}

TEST(GpuPass, ADeviceOpenedAheadOnAnotherThreadGivesTheSameAnswersAndIsReleased) {
    REQUIRE_VULKAN_DEVICE();
    const LinearImage up = flat_image(64, 48, {0.5f, 0.25f, 0.125f});
    const LinearImage down = flat_image(64, 48, {0.125f, 0.25f, 0.5f});
    StitchSolution solution = plain_solution(200.0f);
    solution.settings.sphere = {30.0f, -10.0f, 5.0f};
    struct Case {
        const char* name;
        uint64_t storage_limit; // 0: the device's own
    };
    const Case cases[] = {
        {"a pass that runs", 0},
        {"a pass refused by the storage limit", 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto own = render_preview_gpu(device_with_storage_limit(c.storage_limit), up, down,
                                            solution, 256, 128);
        // Opened on a thread of its own, as beside the decode, and run on this one.
        std::optional<GpuDeviceHandle> opened;
        std::thread([&opened, &c] { opened = device_with_storage_limit(c.storage_limit); }).join();
        ASSERT_TRUE(opened.has_value());
        EXPECT_EQ(open_gpu_devices_for_testing(), 1u);
        const auto ahead = render_preview_gpu(std::move(*opened), up, down, solution, 256, 128);
        EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
        ASSERT_EQ(own.has_value(), ahead.has_value());
        if (own)
            EXPECT_TRUE(ahead->rgb == own->rgb);
        else
            EXPECT_EQ(error_text(ahead.error()), error_text(own.error()));
        EXPECT_EQ(own.has_value(), c.storage_limit == 0);
    }
    // A device that never reaches a pass is released with its handle, and a handle that holds
    // none fails the pass instead of touching the graphics interface.
    { const GpuDeviceHandle unused = open_gpu_device(); }
    EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
    const auto none = render_preview_gpu(nullptr, up, down, solution, 256, 128);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, WorkerErrorKind::GpuUnavailable);
}

TEST(GpuPass, EmptySeamListPutsTheSeamOnTheEquatorWithTheFallbackFeather) {
    REQUIRE_VULKAN_DEVICE();
    const std::array<float, 3> up_rgb{0.6f, 0.3f, 0.1f};
    const std::array<float, 3> down_rgb{0.1f, 0.2f, 0.5f};
    StitchSolution solution = plain_solution(200.0f);
    solution.up_gains = {1.0f, 2.0f, 0.5f};
    // Gain curves without a seam list are not used: the profile's gains are 1.
    solution.up_local_gains.assign(16, 3.0f);
    const uint32_t w = 64, h = 32;
    const auto out = render_preview_gpu(flat_image(40, 30, up_rgb), flat_image(40, 30, down_rgb),
                                        solution, w, h);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    ASSERT_EQ(out->rgb.size(), size_t{w} * h * 3);
    const auto up_expected = encoded({0.6f, 0.6f, 0.05f});
    const auto down_expected = encoded(down_rgb);
    // Row 15 lies exactly on the equator: an even mix. The rows beside it are 5.6 degrees
    // away, far beyond the 0.05 degree fallback feather.
    const auto mixed = encoded({0.35f, 0.4f, 0.275f});
    for (uint32_t x = 0; x < w; x += 7) {
        SCOPED_TRACE(x);
        EXPECT_EQ(pixel(out->rgb, w, x, 0), up_expected);
        EXPECT_EQ(pixel(out->rgb, w, x, 14), up_expected);
        EXPECT_EQ(pixel(out->rgb, w, x, 15), mixed);
        EXPECT_EQ(pixel(out->rgb, w, x, 16), down_expected);
        EXPECT_EQ(pixel(out->rgb, w, x, h - 1), down_expected); // the nadir row
    }
}

TEST(GpuPass, DirectionsOutsideBothLensesAreBlackAndABrokenLensReadsNothing) {
    REQUIRE_VULKAN_DEVICE();
    const std::array<float, 3> up_rgb{0.6f, 0.3f, 0.1f};
    const std::array<float, 3> down_rgb{0.1f, 0.2f, 0.5f};
    const uint32_t w = 64, h = 32;
    // 100 degree lenses leave the band within 40 degrees of the equator uncovered.
    StitchSolution narrow = plain_solution(100.0f);
    auto out =
        render_preview_gpu(flat_image(40, 30, up_rgb), flat_image(40, 30, down_rgb), narrow, w, h);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    for (uint32_t x = 0; x < w; x += 5) {
        EXPECT_EQ(pixel(out->rgb, w, x, 0), encoded(up_rgb));
        EXPECT_EQ(pixel(out->rgb, w, x, 15), (std::array<uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(pixel(out->rgb, w, x, h - 1), encoded(down_rgb));
    }

    // A NaN lens parameter puts every read of that lens at a NaN position: it must count as
    // absent (the bounds test fails for NaN), never as a read somewhere in memory.
    StitchSolution broken = plain_solution(200.0f);
    broken.settings.up.radiusScale = std::numeric_limits<float>::quiet_NaN();
    out =
        render_preview_gpu(flat_image(40, 30, up_rgb), flat_image(40, 30, down_rgb), broken, w, h);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    for (uint32_t x = 0; x < w; x += 5) {
        EXPECT_EQ(pixel(out->rgb, w, x, 0), (std::array<uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(pixel(out->rgb, w, x, 15), encoded(down_rgb));
        EXPECT_EQ(pixel(out->rgb, w, x, h - 1), encoded(down_rgb));
    }
}

TEST(GpuPass, MismatchedSourceIsRefusedBeforeTheDevice) {
    LinearImage bad = flat_image(8, 8, {1, 1, 1});
    bad.pixels.resize(10);
    const auto result =
        render_preview_gpu(bad, flat_image(8, 8, {1, 1, 1}), plain_solution(200.0f), 16, 8);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, WorkerErrorKind::GpuUnavailable);
}

// ---- the GPU preview against the CPU projection ----------------------------------------------

constexpr uint32_t kPreviewWidth = 1024;
constexpr uint32_t kPreviewHeight = 512;
constexpr double kDeg = std::numbers::pi / 180.0;

struct Vec3 {
    double x, y, z;
};

LensTransform up_lens() {
    return LensTransform{0.004f, -0.003f, 0.98f, 2.0f, -1.5f};
}
LensTransform down_lens() {
    return LensTransform{-0.002f, 0.005f, 1.0f, -3.0f, 2.0f};
}

FixtureLens fixture_for(const LensTransform& lens) {
    FixtureLens f;
    f.width = 800;
    f.height = 600;
    f.fov_degrees = 200.0;
    f.center_x = lens.centerX;
    f.center_y = lens.centerY;
    f.radius_scale = lens.radiusScale;
    f.yaw_degrees = lens.yawDegrees;
    f.roll_degrees = lens.rollDegrees;
    f.supersample = 1;
    return f;
}

// Marker directions: on the seam band, in each lens alone, and near both poles.
const std::array<std::array<double, 2>, 8> kMarkers{{
    // latitude, longitude in degrees
    {2.0, 40.0},
    {-3.0, -100.0},
    {0.5, 150.0},
    {35.0, -20.0},
    {-40.0, 80.0},
    {65.0, 120.0},
    {-70.0, -60.0},
    {15.0, -160.0},
}};
constexpr double kMarkerSigma = 1.2 * kDeg;
constexpr double kMarkerPeak = 0.35; // on a scene within 0.05..0.6: stays below 1

Vec3 from_lat_lon(double lat, double lon) {
    return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

// Adds a Gaussian spot around each marker direction to a fisheye of the fixture.
void add_markers(LinearImage& image, const FixtureLens& lens, double axis) {
    for (uint32_t y = 0; y < image.height; ++y)
        for (uint32_t x = 0; x < image.width; ++x) {
            const auto d = fixture_pixel_direction(lens, axis, x, y);
            if (!d) continue;
            float* p = &image.pixels[(static_cast<size_t>(y) * image.width + x) * 3];
            for (const auto& m : kMarkers) {
                const Vec3 md = from_lat_lon(m[0] * kDeg, m[1] * kDeg);
                const double dot = std::clamp(d->x * md.x + d->y * md.y + d->z * md.z, -1.0, 1.0);
                const double a = std::acos(dot);
                if (a > 5 * kMarkerSigma) continue;
                const float add = static_cast<float>(
                    kMarkerPeak * std::exp(-a * a / (2 * kMarkerSigma * kMarkerSigma)));
                p[0] += add;
                p[1] += add;
                p[2] += add;
            }
        }
}

const FixturePair& marked_scene() {
    static const FixturePair pair = [] {
        const SyntheticScene scene = make_synthetic_scene(7);
        const FixtureLens up = fixture_for(up_lens());
        const FixtureLens down = fixture_for(down_lens());
        FixturePair p = render_fixture_pair(scene, up, down, SourceFormat::Jpeg);
        add_markers(p.up, up, kFixtureUpAxis);
        add_markers(p.down, down, kFixtureDownAxis);
        return p;
    }();
    return pair;
}

// Every list as long as the optimiser makes them, feathers within half a degree.
StitchSolution scene_solution(SphereRotation sphere) {
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.3f;
    s.settings.multibandLevels = 3;
    s.settings.up = up_lens();
    s.settings.down = down_lens();
    s.settings.sphere = sphere;
    const size_t n = 1024;
    for (size_t i = 0; i < n; ++i) {
        const double t = 2.0 * std::numbers::pi * static_cast<double>(i) / n;
        s.seam_latitudes.push_back(static_cast<float>(0.03 * std::sin(2 * t)));
        s.seam_feathers.push_back(static_cast<float>(0.005 + 0.003 * std::cos(t)));
        s.up_local_gains.push_back(static_cast<float>(1.0 + 0.08 * std::sin(3 * t)));
        s.down_local_gains.push_back(static_cast<float>(1.0 - 0.06 * std::cos(2 * t)));
    }
    s.up_gains = {1.04f, 1.0f, 0.96f};
    s.down_gains = {0.97f, 1.0f, 1.05f};
    return s;
}

// The direction output pixel (x, y) shows, in double precision.
Vec3 output_direction(uint32_t x, uint32_t y, const SphereRotation& sphere) {
    const double lat = std::numbers::pi * ((kPreviewHeight - 1.0 - y) / kPreviewHeight - 0.5);
    const double lon = 2 * std::numbers::pi * (1.0 - static_cast<double>(x) / kPreviewWidth - 0.5);
    Vec3 d = from_lat_lon(lat, lon);
    const double a = -sphere.yawDegrees * kDeg, b = -sphere.pitchDegrees * kDeg,
                 c = -sphere.rollDegrees * kDeg;
    d = {d.x * std::cos(a) + d.z * std::sin(a), d.y, -d.x * std::sin(a) + d.z * std::cos(a)};
    d = {d.x, d.y * std::cos(b) - d.z * std::sin(b), d.y * std::sin(b) + d.z * std::cos(b)};
    d = {d.x * std::cos(c) - d.y * std::sin(c), d.x * std::sin(c) + d.y * std::cos(c), d.z};
    return d;
}

// Within two source pixels of where a lens stops seeing: its image circle or the image border.
bool near_rim(const LinearImage& image, Vec3 d, double axis, double fov_degrees,
              const LensTransform& lens) {
    const double w = image.width, h = image.height;
    const double theta = std::acos(std::clamp(axis * d.y, -1.0, 1.0));
    const double half_fov = fov_degrees * kDeg / 2;
    const double rim = (std::min(w, h) - 1) / 2 * lens.radiusScale;
    const double radius = theta / half_fov * rim;
    if (std::fabs(radius - rim) <= 2.0) return true;
    if (theta > half_fov) return false;
    const double yaw = -lens.yawDegrees * kDeg;
    const double rx = d.x * std::cos(yaw) + d.z * std::sin(yaw);
    const double rz = -d.x * std::sin(yaw) + d.z * std::cos(yaw);
    const double psi = std::atan2(rx, axis * rz) + lens.rollDegrees * kDeg;
    const double px = (w - 1) / 2 + lens.centerX * w + radius * std::sin(psi);
    const double py = (h - 1) / 2 + lens.centerY * h - radius * std::cos(psi);
    const double outside =
        std::hypot(std::max({0.0, -px, px - (w - 1)}), std::max({0.0, -py, py - (h - 1)}));
    if (outside > 0) return outside <= 2.0;
    return std::min({px, py, w - 1 - px, h - 1 - py}) <= 2.0;
}

// Where a marker lands in the panorama: the inverse of the orientation, then the grid.
std::array<double, 2> marker_position(double lat, double lon, const SphereRotation& sphere) {
    Vec3 d = from_lat_lon(lat, lon);
    const double a = sphere.yawDegrees * kDeg, b = sphere.pitchDegrees * kDeg,
                 c = sphere.rollDegrees * kDeg;
    d = {d.x * std::cos(c) - d.y * std::sin(c), d.x * std::sin(c) + d.y * std::cos(c), d.z};
    d = {d.x, d.y * std::cos(b) - d.z * std::sin(b), d.y * std::sin(b) + d.z * std::cos(b)};
    d = {d.x * std::cos(a) + d.z * std::sin(a), d.y, -d.x * std::sin(a) + d.z * std::cos(a)};
    const double out_lat = std::asin(std::clamp(d.y, -1.0, 1.0));
    const double out_lon = std::atan2(d.x, d.z);
    return {kPreviewWidth * (0.5 - out_lon / (2 * std::numbers::pi)),
            kPreviewHeight - 1.0 - kPreviewHeight * (out_lat / std::numbers::pi + 0.5)};
}

// Centroid of the spot's upper half (green channel above the window's mid level).
std::array<double, 2> spot_centroid(std::span<const uint8_t> rgb, std::array<double, 2> at) {
    const int r = 14;
    const int cx = static_cast<int>(std::lround(at[0])), cy = static_cast<int>(std::lround(at[1]));
    int lo = 255, hi = 0;
    auto value = [&](int x, int y) {
        x = (x % static_cast<int>(kPreviewWidth) + kPreviewWidth) % kPreviewWidth;
        y = std::clamp(y, 0, static_cast<int>(kPreviewHeight) - 1);
        return static_cast<int>(rgb[(static_cast<size_t>(y) * kPreviewWidth + x) * 3 + 1]);
    };
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x)
            lo = std::min(lo, value(x, y)), hi = std::max(hi, value(x, y));
    const double threshold = (lo + hi) / 2.0;
    double sum = 0, sx = 0, sy = 0;
    for (int y = cy - r; y <= cy + r; ++y)
        for (int x = cx - r; x <= cx + r; ++x) {
            const double weight = std::max(0.0, value(x, y) - threshold);
            sum += weight, sx += weight * x, sy += weight * y;
        }
    return {sx / sum, sy / sum};
}

TEST(GpuAgainstCpu, SameGeometryGainsAndSeamWithinAFewLevels) {
    REQUIRE_VULKAN_DEVICE();
    const FixturePair& scene = marked_scene();
    const SphereRotation orientations[] = {{30.0f, -10.0f, 5.0f}, {0.0f, 0.0f, 0.0f}};
    for (const SphereRotation& sphere : orientations) {
        SCOPED_TRACE(testing::Message() << "sphere " << sphere.yawDegrees << ", "
                                        << sphere.pitchDegrees << ", " << sphere.rollDegrees);
        const StitchSolution solution = scene_solution(sphere);
        const CancelFlag cancel{false};
        const auto cpu = project_rgb8(scene.up, scene.down, solution, kPreviewWidth, kPreviewHeight,
                                      cancel, nullptr);
        ASSERT_TRUE(cpu.has_value());
        const auto gpu =
            render_preview_gpu(scene.up, scene.down, solution, kPreviewWidth, kPreviewHeight);
        ASSERT_TRUE(gpu.has_value()) << error_text(gpu.error());
        ASSERT_EQ(gpu->rgb.size(), cpu->size());

        int worst = 0, worst_in_seam = 0;
        uint64_t total = 0, compared = 0, coverage_off_rim = 0;
        for (uint32_t y = 0; y < kPreviewHeight; ++y)
            for (uint32_t x = 0; x < kPreviewWidth; ++x) {
                const Vec3 d = output_direction(x, y, sphere);
                const bool rim =
                    near_rim(scene.up, d, kFixtureUpAxis, 200.0, solution.settings.up) ||
                    near_rim(scene.down, d, kFixtureDownAxis, 200.0, solution.settings.down);
                const auto c = pixel(*cpu, kPreviewWidth, x, y);
                const auto g = pixel(gpu->rgb, kPreviewWidth, x, y);
                const bool cpu_black = c == std::array<uint8_t, 3>{0, 0, 0};
                const bool gpu_black = g == std::array<uint8_t, 3>{0, 0, 0};
                if (rim) continue;
                if (cpu_black != gpu_black) ++coverage_off_rim;
                // The seam band: within 0.6 degrees of the seam, where the blend weight moves.
                const bool seam = std::fabs(std::asin(std::clamp(d.y, -1.0, 1.0))) < 3.0 * kDeg;
                for (int k = 0; k < 3; ++k) {
                    const int diff = std::abs(int{c[k]} - int{g[k]});
                    (seam ? worst_in_seam : worst) = std::max(seam ? worst_in_seam : worst, diff);
                    total += diff;
                    ++compared;
                }
            }
        // Vulkan lets a device compute sin, asin and atan less exactly than the C library, so
        // the two may differ by a level where a value sits on a rounding edge, a few inside
        // the seam band, where the blend weight is steep.
        EXPECT_LE(worst, 2);
        EXPECT_LE(worst_in_seam, 4);
        const double mean = static_cast<double>(total) / static_cast<double>(compared);
        EXPECT_LE(mean, 0.1);
        EXPECT_EQ(coverage_off_rim, 0u);
        std::printf("sphere (%g, %g, %g): max %d, in seam band %d, mean %.4f over %llu samples\n",
                    sphere.yawDegrees, sphere.pitchDegrees, sphere.rollDegrees, worst,
                    worst_in_seam, mean, static_cast<unsigned long long>(compared));

        for (const auto& m : kMarkers) {
            SCOPED_TRACE(testing::Message() << "marker " << m[0] << ", " << m[1]);
            const auto at = marker_position(m[0] * kDeg, m[1] * kDeg, sphere);
            const auto on_cpu = spot_centroid(*cpu, at);
            const auto on_gpu = spot_centroid(gpu->rgb, at);
            // The spot was found (the scene's texture shifts a thresholded centroid by a pixel
            // or two), and both projections put it at the same place.
            EXPECT_NEAR(on_cpu[0], at[0], 4.0);
            EXPECT_NEAR(on_cpu[1], at[1], 4.0);
            EXPECT_NEAR(on_gpu[0], on_cpu[0], 0.05);
            EXPECT_NEAR(on_gpu[1], on_cpu[1], 0.05);
        }
    }
}

// A source only a few pixels across its lens is never reduced below what the lens needs: cut to
// one row (or column) it would lose its image circle, and the GPU preview would show black where
// the CPU preview shows the lens.
TEST(GpuAgainstCpu, AFewPixelsAcrossAreNotReducedAwayFromTheLens) {
    REQUIRE_VULKAN_DEVICE();
    struct Case {
        uint32_t width, height;
    };
    const Case cases[] = {{3000, 2}, {8000, 3}, {2, 3000}};
    StitchSolution solution = plain_solution(194.0f);
    solution.settings.down.rollDegrees = 180.0f;
    solution.settings.down.centerX = 0.01f;
    solution.settings.down.centerY = 0.01f;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        const LinearImage up = flat_image(c.width, c.height, {0.5f, 0.25f, 0.125f});
        const LinearImage down = flat_image(c.width, c.height, {0.125f, 0.25f, 0.5f});
        const CancelFlag cancel{false};
        const auto cpu = project_rgb8(up, down, solution, 256, 128, cancel, nullptr);
        ASSERT_TRUE(cpu.has_value());
        const auto gpu = render_preview_gpu(up, down, solution, 256, 128);
        ASSERT_TRUE(gpu.has_value()) << error_text(gpu.error());
        uint32_t shown_on_cpu = 0, lost_on_gpu = 0;
        for (uint32_t y = 0; y < 128; ++y)
            for (uint32_t x = 0; x < 256; ++x) {
                const bool cpu_black = pixel(*cpu, 256, x, y) == std::array<uint8_t, 3>{0, 0, 0};
                const bool gpu_black =
                    pixel(gpu->rgb, 256, x, y) == std::array<uint8_t, 3>{0, 0, 0};
                shown_on_cpu += !cpu_black;
                lost_on_gpu += !cpu_black && gpu_black;
            }
        EXPECT_GT(shown_on_cpu, 256u * 128u / 2);
        EXPECT_EQ(lost_on_gpu, 0u);
    }
}

TEST(GpuAgainstCpu, StagedUploadAndSourcesWrittenAheadGiveTheSameBytesAsWritingInPlace) {
    REQUIRE_VULKAN_DEVICE();
    // A CPU implementation's memory is host-visible, so the pass writes it in place; a discrete
    // GPU's is not, and everything goes through the staging buffer. The sources may also be
    // written before the pass, beside the optimiser. Every way must give one image.
    const FixturePair& scene = marked_scene();
    const StitchSolution solution = scene_solution({30.0f, -10.0f, 5.0f});
    const auto direct =
        render_preview_gpu(scene.up, scene.down, solution, kPreviewWidth, kPreviewHeight);
    ASSERT_TRUE(direct.has_value()) << error_text(direct.error());
    EXPECT_EQ(direct->times.sources_ahead_ms, 0.0);
    struct Case {
        const char* name;
        bool through_staging;
        bool sources_ahead;
    };
    const Case cases[] = {
        {"through staging", true, false},
        {"sources ahead, in place", false, true},
        {"sources ahead, through staging", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuDeviceHandle device = open_gpu_device({.always_stage = c.through_staging});
        if (c.sources_ahead)
            stage_preview_sources_gpu(device.get(), scene.up, scene.down, solution.settings,
                                      kPreviewWidth);
        const auto other = render_preview_gpu(std::move(device), scene.up, scene.down, solution,
                                              kPreviewWidth, kPreviewHeight);
        EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
        ASSERT_TRUE(other.has_value()) << error_text(other.error());
        EXPECT_TRUE(other->rgb == direct->rgb);
        // The times come back with the pass's result, the reduction ahead of it counted apart.
        EXPECT_EQ(other->times.sources_ahead_ms > 0.0, c.sources_ahead);
    }
}

// Sources written into the device's memory ahead of the pass are released with the device
// however the pass ends, and a pass that cannot use them answers as one that never had them.
TEST(GpuPass, SourcesWrittenAheadAreReleasedOnEveryPath) {
    REQUIRE_VULKAN_DEVICE();
    const LinearImage up = flat_image(64, 48, {0.5f, 0.25f, 0.125f});
    const LinearImage down = flat_image(64, 48, {0.125f, 0.25f, 0.5f});
    const LinearImage wider = flat_image(80, 48, {0.5f, 0.5f, 0.5f});
    LinearImage broken = flat_image(64, 48, {0.5f, 0.5f, 0.5f});
    broken.pixels.resize(10);
    const StitchSolution solution = plain_solution(200.0f);
    struct Case {
        const char* name;
        const LinearImage* staged_up; // written ahead
        const LinearImage* pass_up;   // given to the pass
        uint64_t storage_limit;       // 0: the device's own
        std::string expected_error;   // empty: the pass runs
    };
    const Case cases[] = {
        {"a pass refused by the storage limit", &up, &up, 1024,
         "GPU processing is unavailable: Preview buffers exceed this adapter's storage-buffer "
         "limit"},
        {"a pass on sources of other sizes", &wider, &up, 0,
         "GPU processing is unavailable: GPU pass failed: sources staged at other sizes"},
        {"sources that do not match their sizes, refused by the pass", &broken, &broken, 0,
         "GPU processing is unavailable: a source's pixel count does not match its size"},
        {"a pass that runs", &up, &up, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GpuDeviceHandle device = device_with_storage_limit(c.storage_limit);
        stage_preview_sources_gpu(device.get(), *c.staged_up, down, solution.settings, 256);
        // Once only: a second call leaves the first copies.
        stage_preview_sources_gpu(device.get(), *c.staged_up, down, solution.settings, 256);
        const auto result =
            render_preview_gpu(std::move(device), *c.pass_up, down, solution, 256, 128);
        EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
        if (c.expected_error.empty()) {
            EXPECT_TRUE(result.has_value()) << error_text(result.error());
        } else {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(error_text(result.error()), c.expected_error);
        }
    }
    // Written ahead of a pass that never comes: released with the handle. On no device at all:
    // nothing happens, and the pass fails.
    {
        GpuDeviceHandle device = open_gpu_device();
        stage_preview_sources_gpu(device.get(), up, down, solution.settings, 256);
    }
    EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
    stage_preview_sources_gpu(nullptr, up, down, solution.settings, 256);
    const auto none = render_preview_gpu(nullptr, up, down, solution, 256, 128);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().kind, WorkerErrorKind::GpuUnavailable);
}

} // namespace
