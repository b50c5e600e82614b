#include "export/export_writer.h"

#include <string>

#include <gtest/gtest.h>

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
