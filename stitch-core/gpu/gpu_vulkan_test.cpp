#include "gpu/gpu.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "color/srgb.h"
#include "lens/fisheye_lens.h"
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

// Sets the injected storage limit for one scope.
struct StorageLimitScope {
    explicit StorageLimitScope(uint64_t bytes) { set_gpu_storage_limit_for_testing(bytes); }
    ~StorageLimitScope() { set_gpu_storage_limit_for_testing(0); }
};

LinearImage flat_image(uint32_t width, uint32_t height, std::array<float, 3> rgb) {
    LinearImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = rgb[i % 3];
    return image;
}

StitchSolution plain_solution(float fov_degrees) {
    StitchSolution s;
    s.settings.fovDegrees = fov_degrees;
    s.settings.seamFeatherDegrees = 0.0f;
    return s;
}

std::array<uint8_t, 3> pixel(const std::vector<uint8_t>& rgb, uint32_t width, uint32_t x,
                             uint32_t y) {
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

TEST(GpuPass, StorageLimitBelowTheOutputRefusesThePass) {
    REQUIRE_VULKAN_DEVICE();
    const LinearImage up = flat_image(64, 48, {0.5f, 0.25f, 0.125f});
    const LinearImage down = flat_image(64, 48, {0.125f, 0.25f, 0.5f});
    const StitchSolution solution = plain_solution(200.0f);
    constexpr uint64_t kOutputBytes = 1024 * 512 * 16;
    {
        StorageLimitScope limit(kOutputBytes - 1);
        const auto result = render_preview_gpu(up, down, solution, 1024, 512);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(error_text(result.error()),
                  "GPU processing is unavailable: Preview buffers exceed this adapter's "
                  "storage-buffer limit");
    }
    {
        // Exactly the output's size is enough...
        StorageLimitScope limit(kOutputBytes);
        EXPECT_TRUE(render_preview_gpu(up, down, solution, 1024, 512).has_value());
        // ...unless a source upload is larger: 1500 x 1000 x 3 floats are 18 MB.
        const LinearImage big = flat_image(1500, 1000, {0.5f, 0.5f, 0.5f});
        const auto result = render_preview_gpu(big, down, solution, 1024, 512);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind, WorkerErrorKind::GpuUnavailable);
    }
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
    ASSERT_EQ(out->size(), size_t{w} * h * 3);
    const auto up_expected = encoded({0.6f, 0.6f, 0.05f});
    const auto down_expected = encoded(down_rgb);
    // Row 15 lies exactly on the equator: an even mix. The rows beside it are 5.6 degrees
    // away, far beyond the 0.05 degree fallback feather.
    const auto mixed = encoded({0.35f, 0.4f, 0.275f});
    for (uint32_t x = 0; x < w; x += 7) {
        SCOPED_TRACE(x);
        EXPECT_EQ(pixel(*out, w, x, 0), up_expected);
        EXPECT_EQ(pixel(*out, w, x, 14), up_expected);
        EXPECT_EQ(pixel(*out, w, x, 15), mixed);
        EXPECT_EQ(pixel(*out, w, x, 16), down_expected);
        EXPECT_EQ(pixel(*out, w, x, h - 1), down_expected); // the nadir row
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
        EXPECT_EQ(pixel(*out, w, x, 0), encoded(up_rgb));
        EXPECT_EQ(pixel(*out, w, x, 15), (std::array<uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(pixel(*out, w, x, h - 1), encoded(down_rgb));
    }

    // A NaN lens parameter puts every read of that lens at a NaN position: it must count as
    // absent (the bounds test fails for NaN), never as a read somewhere in memory.
    StitchSolution broken = plain_solution(200.0f);
    broken.settings.up.radiusScale = std::numeric_limits<float>::quiet_NaN();
    out =
        render_preview_gpu(flat_image(40, 30, up_rgb), flat_image(40, 30, down_rgb), broken, w, h);
    ASSERT_TRUE(out.has_value()) << error_text(out.error());
    for (uint32_t x = 0; x < w; x += 5) {
        EXPECT_EQ(pixel(*out, w, x, 0), (std::array<uint8_t, 3>{0, 0, 0}));
        EXPECT_EQ(pixel(*out, w, x, 15), encoded(down_rgb));
        EXPECT_EQ(pixel(*out, w, x, h - 1), encoded(down_rgb));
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

} // namespace
