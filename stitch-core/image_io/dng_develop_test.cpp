// Developing a DNG in a child process: the worker program built beside these tests is the child,
// and what it hands back must be exactly what a develop on the calling thread gives.

#include "image_io/dng_develop.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <link.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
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

// An environment variable set for the children started while it lives, then as it was.
struct ScopedEnv {
    const char* name;
    std::optional<std::string> saved;
    ScopedEnv(const char* n, const char* value) : name(n) {
        if (name == nullptr) return;
        if (const char* old = std::getenv(name)) saved = old;
        ::setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (name == nullptr) return;
        if (saved)
            ::setenv(name, saved->c_str(), 1);
        else
            ::unsetenv(name);
    }
};

// The worker next to the tests in the build tree (ctest names the tree).
std::string built_worker() {
    const char* tree = std::getenv("ORB_BUILD_DIR");
    return tree != nullptr ? std::string(tree) + "/gorvane/gorvane" : std::string();
}

// The dynamic loader that started this test program, by the path the program names it.
std::string this_programs_loader() {
    struct Search {
        ElfW(Addr) base;
        std::string path;
    } search{::getauxval(AT_BASE), {}};
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            if (info->dlpi_addr != s.base || info->dlpi_name == nullptr) return 0;
            s.path = info->dlpi_name;
            return 1;
        },
        &search);
    return search.path;
}

class DngDevelopInChild : public ::testing::Test {
  protected:
    ScratchDir dir;
    void SetUp() override {
        ASSERT_EQ(::access(built_worker().c_str(), X_OK), 0)
            << "no worker program at '" << built_worker() << "' (run through ctest)";
    }
    void TearDown() override { develop_dngs_in_child_processes({}); }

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

    // The command of a program in the child's place: a shell script that says the child's hello
    // on its answer pipe (unless `hello` is false), then runs `then`.
    std::vector<std::string> stand_in(const std::string& name, bool hello,
                                      const std::string& then) {
        std::string script = "#!/bin/sh\nulimit -c 0\n";
        if (hello) script += "printf '%s' '" + std::string(kDngDevelopChildHello) + "' >&3\n";
        script += then + "\n";
        const std::string path =
            dir.write(name, std::vector<uint8_t>(script.begin(), script.end()));
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        return {path};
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
    // The worker itself, also through its dynamic loader (as a worker started that way starts
    // it); the worker under a file size limit, which hands its samples through the pipe instead
    // of a memory file; programs that cannot be started, exit without a word or are no develop
    // child, where the develop stays.
    const std::string loader = this_programs_loader();
    ASSERT_FALSE(loader.empty());
    struct Case {
        const char* name;
        std::vector<std::string> command;
        rlim_t file_size_limit;
    };
    const Case cases[] = {
        {"worker", {built_worker()}, RLIM_INFINITY},
        {"worker under a 4 KiB file size limit", {built_worker()}, 4 << 10},
        {"worker through its dynamic loader", {loader, built_worker()}, RLIM_INFINITY},
        {"no such program", {"/nonexistent/gorvane"}, RLIM_INFINITY},
        {"a program that ends without a word", {"/bin/true"}, RLIM_INFINITY},
        {"a program whose first words are no hello",
         stand_in("chatty", false,
                  "printf 'unrecognized option --develop-dng-child' >&3; exec sleep 60"),
         RLIM_INFINITY}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        develop_dngs_in_child_processes(c.command);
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

// The bridge's failures come back in its words. A child that ends without answering is told by
// how it ended, before its hello as after it: the kernel's kill, LibRaw's allocation failure (an
// exception escaping its OpenMP threads) and libgomp's exit when its threads cannot start are
// memory running out; any other end (a crash inside LibRaw, a sanitizer's report) is the decoder
// stopping on that file. Never is the DNG developed again in the worker.
TEST_F(DngDevelopInChild, FailuresAsTheBridgeGivesThemAndEndsByHowTheChildEnded) {
    DngFixture stripped = flat_dng_fixture(64, 64, 5000, 5000, 5000);
    stripped.compression = 7;
    stripped.strip_offset = 0;
    auto stripped_bytes = build_fixture_dng(stripped);
    ASSERT_TRUE(stripped_bytes);
    const std::string scene = write_scene("scene.dng");
    const std::string oom = "Worker protocol error: The gorvane panicked: out of memory while "
                            "decoding the source";
    const std::string stopped =
        "Could not decode DNG: the decoder stopped while developing " + scene;
    const std::vector<std::string> worker = {built_worker()};
    struct Case {
        const char* name;
        std::vector<std::string> command;
        std::string path;
        const char* env_name; // for the child only; null: as inherited
        std::string env_value;
        std::string message;
    };
    std::vector<Case> cases = {
        {"pixel data not there", worker, dir.write("stripped.dng", *stripped_bytes), nullptr, "",
         "Could not decode DNG: DNG pixel data is missing, truncated or corrupt"},
        {"not a raw file", worker, dir.write("text.dng", {'h', 'e', 'l', 'l', 'o'}), nullptr, "",
         "Could not decode DNG: Input/output error"},
        {"OpenMP threads that cannot start", worker, scene, "OMP_STACKSIZE", "100000G", oom},
        {"killed", stand_in("killed", true, "kill -KILL $$"), scene, nullptr, "", oom},
        {"killed before its hello", stand_in("killed-early", false, "kill -KILL $$"), scene,
         nullptr, "", oom},
        {"libgomp's exit", stand_in("gomp", true, "exit 1"), scene, nullptr, "", oom},
        {"a crash", stand_in("crash", true, "kill -SEGV $$"), scene, nullptr, "",
         stopped + " (signal 11)"},
        {"a crash before its hello", stand_in("crash-early", false, "kill -SEGV $$"), scene,
         nullptr, "", stopped + " (signal 11)"},
        {"another exit status", stand_in("seven", true, "exit 7"), scene, nullptr, "",
         stopped + " (exit status 7)"},
    };
#if defined(__SANITIZE_ADDRESS__)
    // Only the sanitizer's allocator can fail LibRaw's demosaicing tiles (6.5 MiB each) without
    // failing the child's start; the real caps run in the worker process test's Release rows.
    const char* asan = std::getenv("ASAN_OPTIONS");
    cases.push_back({"LibRaw's allocation failure on its OpenMP threads", worker, scene,
                     "ASAN_OPTIONS",
                     std::string(asan != nullptr ? asan : "") +
                         ":allocator_may_return_null=1:max_allocation_size_mb=4",
                     oom});
    // A sanitizer's report in the child fails the develop with a status of its own, not as
    // libgomp's exit (their default status, 1) that reads as memory running out.
    const std::string reporter =
        std::string(std::getenv("ORB_BUILD_DIR")) + "/stitch-core/image_io/develop_child_stand_in";
    const std::string reported =
        stopped + " (exit status " + std::to_string(kChildSanitizerStatus) + ")";
    const std::pair<const char*, const char*> reports[] = {
        {"AddressSanitizer's report", "heap-overflow"},
        {"UndefinedBehaviorSanitizer's report", "signed-overflow"}};
    for (const auto& [name, fault] : reports)
        cases.push_back({name, {reporter, fault}, scene, nullptr, "", reported});
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        develop_dngs_in_child_processes(c.command);
        const size_t descriptors = open_descriptors();
        const auto got = [&] {
            const ScopedEnv env(c.env_name, c.env_value.c_str());
            return develop_dng(c.path);
        }();
        expect_nothing_left_behind(descriptors);
        ASSERT_FALSE(got);
        EXPECT_EQ(format_worker_error(got.error()), c.message);
    }
}

// The child's switch run by hand: anything but the exact arguments its parent gives it, on the
// descriptors its parent gives it, is refused with a word on standard error and status 2, and the
// files on descriptors 3 and 4 stay as they were.
TEST_F(DngDevelopInChild, RunByHandRefusesAndTouchesNoDescriptor) {
    const std::string scene = write_scene("scene.dng");
    const std::string parent = std::to_string(::getpid());
    const std::vector<uint8_t> precious = {'k', 'e', 'e', 'p', ' ', 'm', 'e'};
    const std::string precious3 = dir.write("precious3.txt", precious);
    const std::string precious4 = dir.write("precious4.txt", precious);
    // Far above 4, so the child's descriptors are only ever the copies made for it.
    const auto high = [](int fd) {
        const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 20);
        ::close(fd);
        return moved;
    };
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const int pipe_read = high(pipe_fds[0]);
    const int pipe_write = high(pipe_fds[1]);
    const int memory = high(::memfd_create("dng samples", MFD_CLOEXEC));
    const int file3 = high(::open(precious3.c_str(), O_RDWR | O_CLOEXEC));
    const int file4 = high(::open(precious4.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(pipe_read >= 0 && pipe_write >= 0 && memory >= 0 && file3 >= 0 && file4 >= 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int fd3, fd4;
    };
    const Case cases[] = {
        {"the switch alone", {kDngDevelopChildArgument}, pipe_write, file4},
        {"an argument too many", {kDngDevelopChildArgument, parent, scene, "x"}, pipe_write, file4},
        {"not run by its parent", {kDngDevelopChildArgument, "1", scene}, pipe_write, file4},
        {"a file on descriptor 4", {kDngDevelopChildArgument, parent, scene}, pipe_write, file4},
        {"a file on descriptor 3", {kDngDevelopChildArgument, parent, scene}, file3, memory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string output = dir.file("output.txt"); // standard output and error
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, c.fd3, 3);
        posix_spawn_file_actions_adddup2(&actions, c.fd4, 4);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
        const std::string program = built_worker();
        std::vector<char*> argv = {const_cast<char*>(program.c_str())};
        for (const std::string& a : c.arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "status " << status;
        EXPECT_TRUE(read_file_text(output).starts_with("gorvane: --develop-dng-child: "))
            << read_file_text(output);
        EXPECT_EQ(read_file_bytes(precious3), precious);
        EXPECT_EQ(read_file_bytes(precious4), precious);
        struct stat st {};
        EXPECT_EQ(::fstat(memory, &st), 0);
        EXPECT_EQ(st.st_size, 0);
    }
    ::close(pipe_write);
    char byte = 0;
    EXPECT_EQ(::read(pipe_read, &byte, 1), 0) << "something was written to the pipe";
    for (int fd : {pipe_read, memory, file3, file4})
        ::close(fd);
}

} // namespace
