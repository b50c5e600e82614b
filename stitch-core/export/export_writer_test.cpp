#include "export/export_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include "export/export_test_support.h"
#include "export/jpeg_writer.h"

namespace {

namespace fs = std::filesystem;

const std::string kSources[] = {"/trips/x_UP.DNG", "/trips/x_DOWN.DNG"};

struct Job {
    RenderedPixels pixels;
    uint32_t width = 0, height = 0;
    ExportRequest request;
};

Job job_for(OutputFormat format, const fs::path& destination, uint32_t w = 32, uint32_t h = 16) {
    Job j;
    j.width = w;
    j.height = h;
    if (format == OutputFormat::Jpg)
        j.pixels = Rgb8Pixels{synthetic_rgb8(w, h)};
    else
        j.pixels = Rgb16Pixels{synthetic_rgb16(w, h)};
    j.request.destination = destination.string();
    j.request.format = format;
    j.request.jpegQuality = 90;
    j.request.embedMetadata = true;
    return j;
}

WorkerResult<void> run(const Job& j, const FreeSpaceQuery& space = volume_free_space,
                       const StitchSettings& settings = {}) {
    return write_export(j.pixels, j.width, j.height, j.request, kSources, settings, RenderParams{},
                        space);
}

std::optional<uint64_t> plenty(const fs::path&) {
    return uint64_t{1} << 40;
}

// Names in the folder, so a leftover temporary file shows up whatever its name.
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

const std::string kBusy = "Another export is writing to the same destination; wait for it to "
                          "finish or choose another file name";

// A writer in a process of its own (export_writer_child); its output lands in out_file.
struct ChildWriter {
    pid_t pid = -1;
    fs::path out_file;
};

ChildWriter spawn_writer(const char* format, uint32_t w, uint32_t h, const fs::path& dest,
                         const fs::path& out_file) {
    ChildWriter child{-1, out_file};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const std::string ws = std::to_string(w), hs = std::to_string(h), ds = dest.string();
    char* argv[] = {const_cast<char*>(ORB_EXPORT_WRITER_CHILD),
                    const_cast<char*>(format),
                    const_cast<char*>(ws.c_str()),
                    const_cast<char*>(hs.c_str()),
                    const_cast<char*>(ds.c_str()),
                    nullptr};
    EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    return child;
}

// Waits for the child to end; its exit status, or -signal when a signal ended it.
int wait_writer(const ChildWriter& child) {
    int status = 0;
    while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Starts a writer and stops it (SIGSTOP) while its temporary file is being written. On a busy
// machine the writer may finish before the stop lands; it is then started again, a few times,
// each time over the old destination text.
std::optional<ChildWriter> stopped_midway(const char* format, uint32_t w, uint32_t h,
                                          const fs::path& dest, const std::string& old_text,
                                          const fs::path& temp, const fs::path& out_file) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        write_file_text(dest, old_text);
        ChildWriter child = spawn_writer(format, w, h, dest, out_file);
        int status = 0;
        bool ended = false;
        std::error_code ec;
        while (!ended && (fs::file_size(temp, ec) < 1'000'000 || ec)) {
            ended = waitpid(child.pid, &status, WNOHANG) == child.pid;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (ended) continue;
        kill(child.pid, SIGSTOP);
        if (waitpid(child.pid, &status, WUNTRACED) == child.pid && WIFSTOPPED(status) &&
            fs::exists(temp))
            return child;
        kill(child.pid, SIGCONT);
        if (WIFSTOPPED(status)) wait_writer(child);
    }
    return std::nullopt;
}

// The bytes an export of the child's synthetic panorama produces, written here as a reference.
std::vector<uint8_t> reference_file(OutputFormat format, uint32_t w, uint32_t h,
                                    const fs::path& scratch) {
    Job j = job_for(format, scratch / ("ref_" + std::to_string(w) + "x" + std::to_string(h)), w, h);
    j.request.embedMetadata = false;
    EXPECT_TRUE(run(j, plenty));
    return read_file_bytes(j.request.destination);
}

} // namespace

TEST(ExportWriter, NamesTheTemporaryFileBesideTheDestination) {
    struct Case {
        const char* destination;
        const char* expected;
    };
    const Case cases[] = {
        {"/out/sphere.tif", "/out/.sphere.tif.part"},
        {"sphere.jpg", ".sphere.jpg.part"},
        {"/out/dir/", "/out/dir/.panorama.part"},
        {"/out/bad\xFF\xFEname.png", "/out/.panorama.part"},
        {"/out/\xC3\xA9t\xC3\xA9.png", "/out/.\xC3\xA9t\xC3\xA9.png.part"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(temporary_path_for(c.destination).string(), c.expected);
    }
}

// Names the file system takes must export, even where ".<name>.part" would not fit: a name of
// 255 bytes, and destinations whose whole path is at the system's length limit (4095 bytes).
TEST(ExportWriter, ExportsToNamesAndPathsAtTheSystemsLimits) {
    ScratchDir dir;
    // Folders of 200-byte names until the path is 4095 bytes long with a name of n bytes.
    const auto deep_destination = [&](size_t name_bytes) {
        fs::path folder = dir.path / ("d" + std::to_string(name_bytes));
        while (folder.native().size() + 1 + 201 + 1 + name_bytes <= 4095)
            folder /= std::string(200, 'f');
        const size_t last = 4095 - folder.native().size() - 1 - 1 - name_bytes;
        folder /= std::string(last, 'g');
        fs::create_directories(folder);
        const fs::path destination = folder / (std::string(name_bytes - 4, 'p') + ".jpg");
        EXPECT_EQ(destination.native().size(), 4095u);
        return destination;
    };
    struct Case {
        const char* name;
        fs::path destination;
    };
    const Case cases[] = {
        {"255-byte name", dir.path / (std::string(251, 'n') + ".jpg")},
        {"250-byte name", dir.path / (std::string(246, 'n') + ".jpg")},
        {"4095-byte path, short name", deep_destination(12)},
        {"4095-byte path, 255-byte name", deep_destination(255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Job j = job_for(OutputFormat::Jpg, c.destination);
        const auto r = run(j, plenty);
        ASSERT_TRUE(r) << format_worker_error(r.error());
        EXPECT_GT(read_file_bytes(c.destination).size(), 2u);
        for (const std::string& name : listing(c.destination.parent_path()))
            EXPECT_FALSE(name.ends_with(".part")) << name;
        // The shorter temporary name is a hidden name of the same folder, the same every time.
        const TemporaryName t = temporary_name_for(c.destination);
        EXPECT_EQ(t.folder, c.destination.parent_path());
        EXPECT_LE(t.name.size(), 255u);
        EXPECT_TRUE(t.name.starts_with(".") && t.name.ends_with(".part")) << t.name;
        EXPECT_EQ(temporary_name_for(c.destination).name, t.name);
    }
    // Two long names in one folder get two temporary names.
    EXPECT_NE(temporary_name_for(dir.path / (std::string(251, 'a') + ".jpg")).name,
              temporary_name_for(dir.path / (std::string(251, 'b') + ".jpg")).name);
}

// A dead writer's leftover would count against the free space; it is cleared before the space is
// judged, so a disk with room for the export (once the leftover is gone) takes it.
TEST(ExportWriter, ClearsAStaleTemporaryFileBeforeJudgingFreeSpace) {
    ScratchDir dir;
    const fs::path destination = dir.path / "sphere.tif";
    const fs::path leftover = temporary_path_for(destination);
    { std::ofstream f(leftover); }
    fs::resize_file(leftover, 512u << 20); // sparse: it claims the size without using the disk
    Job j = job_for(OutputFormat::Tiff, destination);
    const uint64_t room = export_size_estimate(OutputFormat::Tiff, j.width, j.height) +
                          kFreeSpaceMargin + (64u << 20);
    // The volume as it would be with the leftover's bytes really on it.
    const auto nearly_full = [&](const fs::path&) -> std::optional<uint64_t> {
        std::error_code ec;
        const uint64_t held = fs::exists(leftover, ec) ? fs::file_size(leftover, ec) : 0;
        return held >= room ? 0 : room - held;
    };
    const auto r = run(j, nearly_full);
    ASSERT_TRUE(r) << format_worker_error(r.error());
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"sphere.tif"});
}

// Sixteen previews of one pair written at once while the page reads the file: each writer waits
// its turn and succeeds, and every read finds a whole JPEG that one of them wrote, never a cut or
// empty file.
TEST(PreviewFile, ReadersOnlySeeWholePreviews) {
    ScratchDir dir;
    const fs::path destination = dir.path / "previews" / "pair.jpg";
    fs::create_directories(destination.parent_path());
    constexpr int kWriters = 16;
    constexpr uint32_t w = 256, h = 128;
    std::vector<std::vector<uint8_t>> images, streams;
    for (int i = 0; i < kWriters; ++i) {
        const PixelBuffer<uint8_t> generated = synthetic_rgb8(w, h);
        std::vector<uint8_t> rgb(generated.begin(), generated.end());
        for (uint8_t& v : rgb)
            v = static_cast<uint8_t>(v + 13 * i);
        auto stream = encode_jpeg_stream(w, h, rgb, 90, std::nullopt);
        ASSERT_TRUE(stream);
        images.push_back(std::move(rgb));
        streams.push_back(std::move(*stream));
    }
    std::atomic<bool> writing{true};
    std::vector<std::string> bad_reads;
    std::thread reader([&] {
        while (writing.load()) {
            std::error_code ec;
            if (!fs::exists(destination, ec)) continue;
            const std::vector<uint8_t> seen = read_file_bytes(destination);
            if (std::find(streams.begin(), streams.end(), seen) == streams.end())
                bad_reads.push_back(std::to_string(seen.size()) + " bytes");
        }
    });
    std::vector<WorkerResult<void>> results(kWriters);
    std::vector<std::thread> writers;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kWriters; ++i)
            writers.emplace_back([&, i] {
                results[i] = write_preview_jpeg(destination.string(), w, h, images[i], 90);
            });
        for (std::thread& t : writers)
            t.join();
        writers.clear();
        for (int i = 0; i < kWriters; ++i)
            ASSERT_TRUE(results[i]) << format_worker_error(results[i].error());
    }
    writing = false;
    reader.join();
    EXPECT_TRUE(bad_reads.empty()) << bad_reads.size() << " reads, the first " << bad_reads[0];
    EXPECT_EQ(listing(destination.parent_path()), std::vector<std::string>{"pair.jpg"});
}

// A preview whose temporary name another writer holds for longer than its patience fails in a
// preview's words, leaving that writer's file and the last preview alone.
TEST(PreviewFile, AWriterThatKeepsTheNameFailsAfterItsPatience) {
    ScratchDir dir;
    const fs::path destination = dir.path / "pair.jpg";
    write_file_text(destination, "the last good preview");
    const fs::path temporary = temporary_path_for(destination);
    write_file_text(temporary, "another writer's half");
    const int held = ::open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    const PixelBuffer<uint8_t> rgb = synthetic_rgb8(64, 32);
    const auto r = write_preview_jpeg(destination.string(), 64, 32, rgb, 90,
                                      std::chrono::milliseconds(50));
    ::close(held);
    ASSERT_FALSE(r);
    EXPECT_EQ(format_worker_error(r.error()),
              "I/O error: Another preview is still being written to the same file; try again when "
              "it has finished");
    EXPECT_EQ(read_file_text(destination), "the last good preview");
    EXPECT_EQ(read_file_text(temporary), "another writer's half");
}

// A preview that cannot be written leaves the last good one in place and no temporary file.
TEST(PreviewFile, AFailedWriteKeepsTheLastPreview) {
    ScratchDir dir;
    const fs::path destination = dir.path / "pair.jpg";
    write_file_text(destination, "the last good preview");
    const std::vector<uint8_t> short_buffer(10);
    const auto r = write_preview_jpeg(destination.string(), 64, 32, short_buffer, 90);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkerErrorKind::Export);
    EXPECT_EQ(read_file_text(destination), "the last good preview");
    EXPECT_EQ(listing(dir.path), std::vector<std::string>{"pair.jpg"});
}

TEST(ExportWriter, WritesEveryFormatAndReplacesTheDestination) {
    struct Case {
        OutputFormat format;
        const char* name;
        std::string magic;
    };
    const Case cases[] = {
        {OutputFormat::Jpg, "p.jpg", "\xFF\xD8\xFF\xE1"},
        {OutputFormat::Png, "p.png", "\x89PNG"},
        {OutputFormat::Tiff, "p.tif", "II*\0"},
        {OutputFormat::Dng, "p.dng", "II*\0"},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir.path / "nested" / "deeper" / c.name;
        Job j = job_for(c.format, dest);
        ASSERT_TRUE(run(j, plenty)); // also creates the missing folders
        write_file_text(dest.parent_path() / ("." + std::string(c.name) + ".part"), "stale");
        auto ok = run(j, plenty);
        ASSERT_TRUE(ok) << format_worker_error(ok.error());
        EXPECT_EQ(read_file_text(dest).substr(0, 4), std::string(c.magic.data(), 4));
    }
    EXPECT_EQ(listing(dir.path / "nested" / "deeper"),
              (std::vector<std::string>{"p.dng", "p.jpg", "p.png", "p.tif"}));
}

TEST(ExportWriter, KeepsEveryFormatsFileBytes) {
    // Digests of files from the writers as they were first released. The panorama is big enough
    // for many strips, pieces and write batches, so a strip lost, doubled or reordered on its way
    // to the disk changes a digest even when every reader would still open the file.
    struct Case {
        OutputFormat format;
        const char* name;
        uint64_t size;
        uint32_t crc;
    };
    const Case cases[] = {
        {OutputFormat::Jpg, "p.jpg", 1904600, 0x20a4ab8du},
        {OutputFormat::Png, "p.png", 7404393, 0x734fd002u},
        {OutputFormat::Tiff, "p.tif", 11936266, 0x975d07dfu},
        {OutputFormat::Dng, "p.dng", 13470084, 0xf7d753f8u},
    };
    constexpr uint32_t kWidth = 2048, kHeight = 1024;
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Job j = job_for(c.format, dir.path / c.name, kWidth, kHeight);
        if (c.format == OutputFormat::Jpg)
            j.pixels = Rgb8Pixels{grainy_rgb8(kWidth, kHeight)};
        else
            j.pixels = Rgb16Pixels{grainy_rgb16(kWidth, kHeight)};
        auto ok = run(j, plenty);
        ASSERT_TRUE(ok) << format_worker_error(ok.error());
        const std::vector<uint8_t> bytes = read_file_bytes(j.request.destination);
        const auto crc = static_cast<uint32_t>(crc32_z(0, bytes.data(), bytes.size()));
        EXPECT_EQ(bytes.size(), c.size);
        EXPECT_EQ(crc, c.crc) << std::hex << crc;
    }
}

TEST(ExportWriter, ClampsJpegQuality) {
    ScratchDir dir;
    struct Case {
        uint8_t requested;
        int used;
    };
    for (const Case c : {Case{0, 1}, Case{89, 89}, Case{255, 100}}) {
        SCOPED_TRACE(int{c.requested});
        Job j = job_for(OutputFormat::Jpg, dir.path / "q.jpg");
        j.request.jpegQuality = c.requested;
        j.request.embedMetadata = false;
        ASSERT_TRUE(run(j, plenty));
        auto expected = encode_jpeg_stream(j.width, j.height,
                                           std::get<Rgb8Pixels>(j.pixels).samples, c.used, {});
        EXPECT_EQ(read_file_bytes(dir.path / "q.jpg"), *expected);
    }
}

TEST(ExportWriter, ChecksFreeSpaceWithMargin) {
    ScratchDir dir;
    const auto six_hundred_million = [](const fs::path&) -> std::optional<uint64_t> {
        return 600'000'000;
    };
    // 12000 x 6000 at 6 bytes per pixel needs 432,000,000 bytes + 256 MiB: shown as 412 MiB.
    Job png = job_for(OutputFormat::Png, dir.path / "big.png", 4, 2);
    png.width = 12000;
    png.height = 6000;
    auto r = run(png, six_hundred_million);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkerErrorKind::InsufficientDisk);
    EXPECT_EQ(r.error().required_mib, 412u);

    // As JPEG it fits (216,000,000 + 256 MiB): the check passes, and the mismatched 16-bit
    // samples are what fails next.
    png.request.format = OutputFormat::Jpg;
    r = run(png, six_hundred_million);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkerErrorKind::Export);

    // A volume that cannot say how much is free does not stop the export.
    EXPECT_TRUE(run(job_for(OutputFormat::Png, dir.path / "q.png"),
                    [](const fs::path&) { return std::optional<uint64_t>{}; }));
    EXPECT_EQ(export_size_estimate(OutputFormat::Tiff, 4294967295u, 4294967295u), UINT64_MAX);
    EXPECT_EQ(export_size_estimate(OutputFormat::Jpg, 12000, 6000), 216'000'000u);
}

TEST(ExportWriter, FailuresKeepTheOldDestinationAndLeaveNoTemporaryFile) {
    struct Case {
        const char* name;
        OutputFormat format;
        bool sixteen_bit;
        bool destination_is_directory;
        bool tight_space;
        size_t source_len; // long source paths overflow the JPEG APP1 segment
        WorkerErrorKind kind;
        const char* detail;
    };
    const Case cases[] = {
        {"8-bit pixels as png", OutputFormat::Png, false, false, false, 10, WorkerErrorKind::Export,
         "Rendered pixel precision does not match the requested output format"},
        {"16-bit pixels as jpg", OutputFormat::Jpg, true, false, false, 10, WorkerErrorKind::Export,
         "Rendered pixel precision does not match the requested output format"},
        {"directory at destination", OutputFormat::Tiff, true, true, false, 10, WorkerErrorKind::Io,
         "Is a directory (os error 21)"},
        {"insufficient space", OutputFormat::Dng, true, false, true, 10,
         WorkerErrorKind::InsufficientDisk, ""},
        {"packet too large for APP1", OutputFormat::Jpg, false, false, false, 70000,
         WorkerErrorKind::Export, "Panorama metadata is too large for a JPEG APP1 segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        const fs::path dest = dir.path / "out.file";
        if (c.destination_is_directory) {
            fs::create_directory(dest);
            write_file_text(dest / "keep.txt", "inside");
        } else {
            write_file_text(dest, "the user's old panorama");
        }
        Job j = job_for(c.format, dest);
        if (c.sixteen_bit)
            j.pixels = Rgb16Pixels{synthetic_rgb16(j.width, j.height)};
        else
            j.pixels = Rgb8Pixels{synthetic_rgb8(j.width, j.height)};
        StitchSettings settings;
        settings.presetId = std::string(c.source_len, 'p');
        const auto space = [&](const fs::path&) -> std::optional<uint64_t> {
            return c.tight_space ? 1000 : uint64_t{1} << 40;
        };
        auto r = run(j, space, settings);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        if (*c.detail != '\0') {
            EXPECT_EQ(r.error().detail, c.detail);
        }
        EXPECT_EQ(listing(dir.path), std::vector<std::string>{"out.file"});
        const fs::path kept = c.destination_is_directory ? dest / "keep.txt" : dest;
        EXPECT_EQ(read_file_text(kept),
                  c.destination_is_directory ? "inside" : "the user's old panorama");
    }
}

// Caps the size of any file this process writes, as a full quota would; a write past the cap
// fails with EFBIG (its signal is ignored meanwhile). Both are put back on destruction.
struct FileSizeCap {
    rlimit old_limit{};
    void (*old_handler)(int) = nullptr;
    explicit FileSizeCap(rlim_t bytes) {
        getrlimit(RLIMIT_FSIZE, &old_limit);
        old_handler = signal(SIGXFSZ, SIG_IGN);
        const rlimit cap{bytes, old_limit.rlim_max};
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &cap), 0);
    }
    ~FileSizeCap() {
        setrlimit(RLIMIT_FSIZE, &old_limit);
        signal(SIGXFSZ, old_handler);
    }
};

TEST(ExportWriter, AWriteFailingMidFileLeavesNoTemporaryFile) {
    // The file stops growing part-way: inside the first range handed to the disk, or after some
    // ranges are already on their way there while later strips are still being encoded.
    struct Case {
        OutputFormat format;
        rlim_t cap;
    };
    const Case cases[] = {
        {OutputFormat::Tiff, 1 << 20}, {OutputFormat::Tiff, 9 << 20}, {OutputFormat::Dng, 9 << 20},
        {OutputFormat::Png, 5 << 20},  {OutputFormat::Jpg, 1 << 20},
    };
    constexpr uint32_t kWidth = 2048, kHeight = 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(to_text(c.format)) + " capped at " + std::to_string(c.cap));
        ScratchDir dir;
        const fs::path dest = dir.path / "out.file";
        write_file_text(dest, "the user's old panorama");
        Job j = job_for(c.format, dest, kWidth, kHeight);
        if (c.format == OutputFormat::Jpg)
            j.pixels = Rgb8Pixels{grainy_rgb8(kWidth, kHeight)};
        else
            j.pixels = Rgb16Pixels{grainy_rgb16(kWidth, kHeight)};
        WorkerResult<void> r;
        {
            FileSizeCap cap(c.cap);
            r = run(j, plenty);
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WorkerErrorKind::Io);
        EXPECT_EQ(r.error().detail, "File too large (os error 27)");
        EXPECT_EQ(listing(dir.path), std::vector<std::string>{"out.file"});
        EXPECT_EQ(read_file_text(dest), "the user's old panorama");
    }
}

TEST(ExportWriter, NeverWritesThroughAPlantedLink) {
    ScratchDir dir;
    const fs::path victim = dir.path / "victim.txt";
    write_file_text(victim, "precious");
    fs::create_symlink(victim, dir.path / ".pano.tif.part");
    ASSERT_TRUE(run(job_for(OutputFormat::Tiff, dir.path / "pano.tif"), plenty));
    EXPECT_EQ(read_file_text(victim), "precious");
    EXPECT_EQ(listing(dir.path), (std::vector<std::string>{"pano.tif", "victim.txt"}));
}

TEST(ExportWriter, RefusesPathsWithNul) {
    ScratchDir dir;
    Job j = job_for(OutputFormat::Png, dir.path / "x.png");
    j.request.destination = (dir.path / "a").string() + std::string("\0b.png", 6);
    auto r = run(j, plenty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, WorkerErrorKind::Io);
    EXPECT_EQ(r.error().detail, "file name contained an unexpected NUL byte");
    EXPECT_TRUE(listing(dir.path).empty());
}

// Independent clients: exiftool validates each file and finds the panorama tags.
TEST(ExportWriter, ExiftoolReadsThePanoramaTags) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    ScratchDir dir;
    struct Case {
        OutputFormat format;
        const char* name;
    };
    const Case cases[] = {{OutputFormat::Jpg, "e.jpg"},
                          {OutputFormat::Png, "e.png"},
                          {OutputFormat::Tiff, "e.tif"},
                          {OutputFormat::Dng, "e.dng"}};
    for (const Case& c : cases) {
        for (const bool embed : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (embed ? " with" : " without") + " metadata");
            const fs::path dest = dir.path / c.name;
            Job j = job_for(c.format, dest, 64, 32);
            j.request.embedMetadata = embed;
            ASSERT_TRUE(run(j, plenty));
            int status = 0;
            const std::string gpano =
                run_command("exiftool -s -XMP-GPano:all '" + dest.string() + "'", &status);
            if (!embed) {
                EXPECT_EQ(gpano, "");
                continue;
            }
            EXPECT_NE(gpano.find("ProjectionType                  : equirectangular"),
                      std::string::npos)
                << gpano;
            EXPECT_NE(gpano.find("FullPanoWidthPixels             : 64"), std::string::npos);
            EXPECT_NE(gpano.find("FullPanoHeightPixels            : 32"), std::string::npos);
            const std::string validate =
                run_command("exiftool -validate -warning -a '" + dest.string() + "'", &status);
            // exiftool validates against baseline TIFF 6.0, which predates deflate (8): that one
            // warning is expected for our TIFF and nothing else.
            const std::string expected =
                c.format == OutputFormat::Tiff
                    ? "Validate                        : 1 Warning\n"
                      "Warning                         : Invalid value for IFD0 tag 0x0103 "
                      "Compression\n"
                    : "Validate                        : OK\n";
            EXPECT_EQ(validate, expected);
        }
    }
}

TEST(ExportWriter, RefusesAFolderDestinationBeforeCreatingAnything) {
    for (const char* suffix : {"new/", "new/.", "new/..", "new/deeper/"}) {
        SCOPED_TRACE(suffix);
        ScratchDir dir;
        Job j = job_for(OutputFormat::Png, dir.path / "x.png");
        j.request.destination = dir.path.string() + "/" + suffix;
        auto r = run(j, plenty);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WorkerErrorKind::Io);
        EXPECT_EQ(r.error().detail, "Is a directory (os error 21)");
        EXPECT_TRUE(listing(dir.path).empty());
    }
}

// Export A is writing (its process stopped halfway) when export B to the same destination
// starts: B fails at once and A's file is untouched. If A then finishes, the destination is A's
// complete file; if A is killed instead, the old destination stays and B, run again, removes A's
// leftover and completes.
TEST(ExportWriter, ASecondExportToTheSameDestinationFailsWhileTheFirstWrites) {
    for (const bool first_is_killed : {false, true}) {
        SCOPED_TRACE(first_is_killed ? "first writer killed" : "first writer finishes");
        ScratchDir dir;
        const fs::path dest = dir.path / "out" / "pano.dng";
        const fs::path temp = dir.path / "out" / ".pano.dng.part";
        const uint32_t w = 3000, h = 1500; // 27 MB of strips: long enough to catch it writing
        const std::vector<uint8_t> first_bytes = reference_file(OutputFormat::Dng, w, h, dir.path);
        fs::create_directories(dest.parent_path());

        const std::optional<ChildWriter> stopped = stopped_midway(
            "dng", w, h, dest, "the user's old panorama", temp, dir.path / "first.out");
        ASSERT_TRUE(stopped) << "the first writer always ended before it could be stopped";
        const ChildWriter first = *stopped;
        const uintmax_t size_when_stopped = fs::file_size(temp);

        Job second = job_for(OutputFormat::Png, dest, 64, 32);
        auto r = run(second, plenty);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WorkerErrorKind::Io);
        EXPECT_EQ(r.error().detail, kBusy);
        EXPECT_EQ(fs::file_size(temp), size_when_stopped);
        EXPECT_EQ(read_file_text(dest), "the user's old panorama");

        if (first_is_killed) {
            ASSERT_EQ(kill(first.pid, SIGKILL), 0);
            EXPECT_EQ(wait_writer(first), -SIGKILL);
            EXPECT_EQ(read_file_text(dest), "the user's old panorama");
            EXPECT_TRUE(fs::exists(temp));
            r = run(second, plenty);
            ASSERT_TRUE(r) << format_worker_error(r.error());
            EXPECT_EQ(read_file_text(dest).substr(0, 4), "\x89PNG");
        } else {
            ASSERT_EQ(kill(first.pid, SIGCONT), 0);
            EXPECT_EQ(wait_writer(first), 0) << read_file_text(first.out_file);
            EXPECT_TRUE(read_file_bytes(dest) == first_bytes);
        }
        EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"pano.dng"});
    }
}

// Writers started together, in processes and in threads: each either completes or fails with
// the Io message, at least one completes, and the destination is byte for byte one of the
// completed writers' files, never a mix and never a loser's.
TEST(ExportWriter, RacingWritersLeaveOneCompleteFile) {
    ScratchDir dir;
    const fs::path dest = dir.path / "out" / "race.tif";
    fs::create_directories(dest.parent_path());
    constexpr uint32_t kWriters = 4;
    constexpr uint32_t kRounds = 6;
    // Writer k makes a (200 + k) x 300 TIFF, so every writer's file is distinct.
    std::vector<std::vector<uint8_t>> expected;
    for (uint32_t k = 0; k < kWriters; ++k)
        expected.push_back(reference_file(OutputFormat::Tiff, 200 + k, 300, dir.path));

    const auto check_round = [&](const std::vector<bool>& completed,
                                 const std::vector<std::string>& messages) {
        size_t winners = 0;
        for (uint32_t k = 0; k < kWriters; ++k) {
            if (completed[k])
                ++winners;
            else
                EXPECT_EQ(messages[k], "I/O error: " + kBusy);
        }
        EXPECT_GE(winners, 1u);
        const std::vector<uint8_t> now = read_file_bytes(dest);
        bool matches_a_winner = false;
        for (uint32_t k = 0; k < kWriters; ++k)
            matches_a_winner |= completed[k] && now == expected[k];
        EXPECT_TRUE(matches_a_winner);
        EXPECT_EQ(listing(dest.parent_path()), std::vector<std::string>{"race.tif"});
    };

    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("processes, round " + std::to_string(round));
        std::vector<ChildWriter> children;
        for (uint32_t k = 0; k < kWriters; ++k)
            children.push_back(spawn_writer("tiff", 200 + k, 300, dest,
                                            dir.path / ("child" + std::to_string(k) + ".out")));
        std::vector<bool> completed;
        std::vector<std::string> messages;
        for (const ChildWriter& child : children) {
            const int status = wait_writer(child);
            ASSERT_TRUE(status == 0 || status == 1) << status;
            completed.push_back(status == 0);
            std::string text = read_file_text(child.out_file);
            messages.push_back(text.substr(0, text.find('\n')));
        }
        check_round(completed, messages);
    }

    for (uint32_t round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("threads, round " + std::to_string(round));
        std::vector<WorkerResult<void>> results(kWriters);
        std::vector<std::thread> threads;
        for (uint32_t k = 0; k < kWriters; ++k)
            threads.emplace_back([&, k] {
                Job j = job_for(OutputFormat::Tiff, dest, 200 + k, 300);
                j.request.embedMetadata = false;
                results[k] = run(j, plenty);
            });
        for (std::thread& t : threads)
            t.join();
        std::vector<bool> completed;
        std::vector<std::string> messages;
        for (const auto& r : results) {
            completed.push_back(r.has_value());
            messages.push_back(r ? "" : format_worker_error(r.error()));
        }
        check_round(completed, messages);
    }
}
