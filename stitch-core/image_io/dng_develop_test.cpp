// Developing a DNG in a child process: the worker program built beside these tests is the child,
// and what it hands back must be exactly what a develop on the calling thread gives.

#include "image_io/dng_develop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/sample_files.h"

namespace {

size_t open_descriptors() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator{}));
}

// Every child reaped (no zombie left) and every pipe closed.
void expect_nothing_left_behind(size_t descriptors_before) {
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(open_descriptors(), descriptors_before);
}

// The worker next to the tests in the build tree (ctest names the tree).
std::string built_worker() {
    const char* tree = std::getenv("ORB_BUILD_DIR");
    return tree != nullptr ? std::string(tree) + "/gorvane/gorvane" : std::string();
}

class DngDevelopInChild : public ::testing::Test {
  protected:
    ScratchDir dir;
    void SetUp() override {
        ASSERT_EQ(::access(built_worker().c_str(), X_OK), 0)
            << "no worker program at '" << built_worker() << "' (run through ctest)";
    }
    void TearDown() override { develop_dngs_in_child_processes(""); }

    // A noisy gradient, so every sample and its position count.
    std::string write_scene(const std::string& name) {
        DngFixture f;
        f.width = 96;
        f.height = 64;
        f.cfa.resize(size_t{f.width} * f.height);
        uint32_t noise = 99;
        for (size_t i = 0; i < f.cfa.size(); ++i) {
            noise = noise * 1664525u + 1013904223u;
            f.cfa[i] = static_cast<uint16_t>(2000 + i * 3 + (noise >> 22));
        }
        f.iso = 400;
        f.baseline_exposure_ev = -0.35;
        auto bytes = build_fixture_dng(f);
        EXPECT_TRUE(bytes) << bytes.error();
        return dir.write(name, *bytes);
    }
};

TEST(UnitFloats, EachSampleOver65535) {
    const uint16_t samples[] = {0, 32768, 65535};
    float unit[3] = {-1.0f, -1.0f, -1.0f};
    unit_floats_from_u16(samples, 3, unit);
    EXPECT_EQ(unit[0], 0.0f);
    EXPECT_NEAR(unit[1], 0.500008f, 1e-6f);
    EXPECT_EQ(unit[2], 1.0f);
}

TEST_F(DngDevelopInChild, HandsBackExactlyWhatADevelopHereGives) {
    const std::string path = write_scene("scene.dng");
    const auto here = develop_dng(path);
    ASSERT_TRUE(here) << format_worker_error(here.error());
    // The worker itself; the worker under a file size limit, which hands its samples through the
    // pipe instead of a memory file; a program that cannot be started, where the develop stays.
    struct Case {
        const char* name;
        std::string program;
        rlim_t file_size_limit;
    };
    const Case cases[] = {{"worker", built_worker(), RLIM_INFINITY},
                          {"worker under a 4 KiB file size limit", built_worker(), 4 << 10},
                          {"no such program", "/nonexistent/gorvane", RLIM_INFINITY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        develop_dngs_in_child_processes(c.program);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit limited = saved;
        limited.rlim_cur = std::min(saved.rlim_max, c.file_size_limit);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0); // inherited by the child
        const size_t descriptors = open_descriptors();
        const auto there = develop_dng(path);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        expect_nothing_left_behind(descriptors);
        ASSERT_TRUE(there) << format_worker_error(there.error());
        EXPECT_EQ(there->width, 96u);
        EXPECT_EQ(there->height, 64u);
        EXPECT_EQ(there->iso_speed, here->iso_speed);
        EXPECT_EQ(there->baseline_exposure, here->baseline_exposure);
        EXPECT_EQ(there->camera, here->camera);
        ASSERT_EQ(there->pixels.size(), here->pixels.size());
        EXPECT_EQ(std::memcmp(there->pixels.data(), here->pixels.data(),
                              here->pixels.size() * sizeof(float)),
                  0);
    }
    EXPECT_EQ(here->camera, std::optional<std::string>("DJI FCA188"));
}

// The bridge's failures come back in its words; a child that ends without answering (LibRaw's
// uncaught allocation failure, libgomp's exit, the kernel's kill) is memory running out.
TEST_F(DngDevelopInChild, FailuresAsTheBridgeGivesThemAndSilentEndsAsOutOfMemory) {
    DngFixture stripped = flat_dng_fixture(64, 64, 5000, 5000, 5000);
    stripped.compression = 7;
    stripped.strip_offset = 0;
    auto stripped_bytes = build_fixture_dng(stripped);
    ASSERT_TRUE(stripped_bytes);
    const std::string scene = write_scene("scene.dng");
    const std::string oom = "Worker protocol error: The gorvane panicked: out of memory while "
                            "decoding the source";
    struct Case {
        const char* name;
        std::string program;
        std::string path;
        const char* omp_stacksize; // for the child only; null: as inherited
        std::string message;
    };
    const Case cases[] = {
        {"pixel data not there", built_worker(), dir.write("stripped.dng", *stripped_bytes),
         nullptr, "Could not decode DNG: DNG pixel data is missing, truncated or corrupt"},
        {"not a raw file", built_worker(), dir.write("text.dng", {'h', 'e', 'l', 'l', 'o'}),
         nullptr, "Could not decode DNG: Input/output error"},
        {"OpenMP threads that cannot start", built_worker(), scene, "100000G", oom},
        {"a program that never answers", "/bin/true", scene, nullptr, oom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        develop_dngs_in_child_processes(c.program);
        if (c.omp_stacksize != nullptr) ::setenv("OMP_STACKSIZE", c.omp_stacksize, 1);
        const size_t descriptors = open_descriptors();
        const auto got = develop_dng(c.path);
        ::unsetenv("OMP_STACKSIZE");
        expect_nothing_left_behind(descriptors);
        ASSERT_FALSE(got);
        EXPECT_EQ(format_worker_error(got.error()), c.message);
    }
}

} // namespace
