/*
 * Checks pair inspection from its pure helpers up to whole files. Tables cover the role, width and
 * orientation functions by themselves. The remaining tests write small JPEG and DNG files into a
 * scratch directory, run the full inspection on them and compare warnings, facts and errors,
 * mostly word for word. Default sources agree in every compared fact, so a row changes just what
 * its warning needs.
 */
#include "image_io/pair_inspection.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sample_files.h"

namespace {

TEST(RoleFromFileName, Markers) {
    struct Case {
        std::string path;
        SourceRole role;
    };
    // The marker needs its leading underscore, so a bare "up.jpg" stays Unknown. The name with the
    // stray 0xFF byte contains a proper "_UP." and would be Up if the UTF-8 check were dropped.
    const Case cases[] = {
        {"/a/DJI_0001_UP.JPG", SourceRole::Up},
        {"DJI_0001_DOWN.JPG", SourceRole::Down},
        {"x_up_1.dng", SourceRole::Up},
        {"x_Down_1.dng", SourceRole::Down},
        {"ends_up", SourceRole::Up},
        {"ends_down", SourceRole::Down},
        {"DJI_0001_UPPER.JPG", SourceRole::Unknown},
        {"DJI_0001_DOWNWARD.JPG", SourceRole::Unknown},
        {"a_down_b_up_c.jpg", SourceRole::Up},        // up markers are tested first
        {"/x_up_dir/plain.jpg", SourceRole::Unknown}, // only the file name counts
        {"up.jpg", SourceRole::Unknown},
        {"bad\xFF_UP.JPG", SourceRole::Unknown}, // not UTF-8: read as empty
        {"", SourceRole::Unknown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(role_from_file_name(c.path), c.role);
    }
}

TEST(RecommendedWidth, FromTheSmallestSide) {
    // The pairs sit on the edges of the rule. Twice 1088 is 2176, exactly halfway between 2048 and
    // 2304, and goes up; 1215 and 1216 fall on either side of the next halfway point, 2432. From
    // 9999 to 10000 the result jumps from 19968 to the cap of 20000, which is not itself a
    // multiple of 256.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0, 2048},      {500, 2048},    {1088, 2304}, {3000, 5888}, {5472, 11008}, {9999, 19968},
        {10000, 20000}, {65535, 20000}, {1024, 2048}, {1025, 2048}, {1215, 2304},  {1216, 2560}};
    for (const auto& [k, width] : cases) {
        SCOPED_TRACE(k);
        EXPECT_EQ(recommended_width(k), width);
    }
}

TEST(SuggestedSphere, AgreementAndMeans) {
    struct Case {
        const char* name;
        std::optional<DjiAngles> up, down;
        std::optional<SphereRotation> expected;
    };
    // In the level pair the pitches average -0.6 and the rolls 0.3, and both come back negated,
    // while the yaws, half a degree apart, leave no trace in the result. Each disagreeing row
    // moves a single axis just past the limit, so it fails if that axis is left out of the test.
    // For the rolls across the wrap the mean is -179.9, hence 179.9 after negation.
    const Case cases[] = {
        {"level pair", DjiAngles{10, -0.5f, 0.2f}, DjiAngles{10.5f, -0.7f, 0.4f},
         SphereRotation{0, 0.6f, -0.3f}},
        {"rolls across the wrap", DjiAngles{0, 0, 179.8f}, DjiAngles{0, 0, -179.6f},
         SphereRotation{0, 0, 179.9f}},
        {"pitch clamped before negation", DjiAngles{0, -90, 0}, DjiAngles{0, -90, 0},
         SphereRotation{0, 89, 0}},
        {"yaw across the wrap agrees", DjiAngles{179.5f, 0, 0}, DjiAngles{-179.5f, 0, 0},
         SphereRotation{0, 0, 0}},
        {"yaw disagrees", DjiAngles{0, 0, 0}, DjiAngles{1.5f, 0, 0}, std::nullopt},
        {"pitch disagrees", DjiAngles{0, 0, 0}, DjiAngles{0, 1.01f, 0}, std::nullopt},
        {"roll disagrees", DjiAngles{0, 0, 0}, DjiAngles{0, 0, -1.01f}, std::nullopt},
        {"exactly one degree agrees", DjiAngles{0, 0, 0}, DjiAngles{0, 0, 1},
         SphereRotation{0, 0, -0.5f}},
        {"DOWN without angles", DjiAngles{0, 0, 0}, std::nullopt, std::nullopt},
        {"UP without angles", std::nullopt, DjiAngles{0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sphere = suggested_sphere(c.up, c.down);
        ASSERT_EQ(sphere.has_value(), c.expected.has_value());
        // Both sides are empty here, since the assertion above has already compared their
        // presence.
        if (!sphere) continue;
        // Single-precision wrapping of values near 180 leaves a few ulps of 180.
        EXPECT_EQ(sphere->yawDegrees, 0.0f);
        EXPECT_NEAR(sphere->pitchDegrees, c.expected->pitchDegrees, 1e-4f);
        EXPECT_NEAR(sphere->rollDegrees, c.expected->rollDegrees, 1e-4f);
    }
}

// Writes sources with chosen facts; each knob changes one condition of one warning.
struct SourceFile {
    // The tables below fill these fields by position, so a new field belongs at the end; placed
    // earlier, it would shift the values of existing rows.
    std::string name;
    uint32_t width = 64, height = 64;
    // An empty value stands for a DNG without a baseline exposure. Neither this nor the model has
    // an effect on a JPEG, as the writer uses them for DNG files only.
    std::optional<double> baseline = 0.0;
    std::string model = "FCA188";
    std::optional<DjiAngles> gimbal = DjiAngles{12.3f, -0.5f, 0.2f};
};

class PairFiles : public ::testing::Test {
  protected:
    ScratchDir dir;

    // Picks the kind of file from the extension in its two spellings, ".DNG" and ".dng"; any other
    // name, such as "Dng" in mixed case, gets JPEG content. Returns the full path, which the
    // inspection is expected to report back unchanged.
    std::string write(const SourceFile& s) {
        const std::string xmp =
            s.gimbal
                ? dji_xmp_packet(gimbal_properties(s.gimbal->yaw, s.gimbal->pitch, s.gimbal->roll),
                                 XmpForm::Attributes)
                : std::string();
        std::expected<std::vector<uint8_t>, std::string> bytes;
        if (s.name.ends_with(".DNG") || s.name.ends_with(".dng")) {
            DngFixture f;
            f.width = s.width;
            f.height = s.height;
            // A flat value will do, because inspection reads the facts of the file and does not
            // look at the samples.
            f.cfa.assign(size_t{s.width} * s.height, 4000);
            f.baseline_exposure_ev = s.baseline;
            f.model = s.model;
            f.xmp = xmp;
            bytes = build_fixture_dng(f);
        } else {
            const std::vector<uint8_t> px = flat_rgb8(s.width, s.height, 60, 70, 80);
            JpegFixture f;
            // The fixture only points at the pixels, so they must stay alive until the encoding
            // below is done.
            f.pixels = Rgb8View{px.data(), s.width, s.height};
            f.xmp = xmp;
            bytes = encode_fixture_jpeg(f);
        }
        EXPECT_TRUE(bytes);
        const std::string path = dir.file(s.name);
        EXPECT_TRUE(write_file_bytes(path, *bytes));
        return path;
    }
};

// These repeat the texts of the implementation, whose constants are private to its own source
// file. A change of wording there fails these tests until it is made here too.
constexpr const char* kReversed =
    "The selected filenames appear to be reversed. Use Swap before stitching.";
constexpr const char* kUpUnmarked =
    "The UP role was assigned manually because its filename has no _UP marker.";
constexpr const char* kDownUnmarked =
    "The DOWN role was assigned manually because its filename has no _DOWN marker.";
constexpr const char* kMixed =
    "Mixed JPG/DNG sources can be stitched, but the result is limited by the 8-bit JPG source "
    "and Linear DNG export is disabled.";
constexpr const char* kSizes =
    "The two source dimensions differ; output resolution uses the smaller fisheye.";
constexpr const char* kCameras = "The two DNG files report different camera models.";

// Compares the whole list, so a missing, extra or reordered warning fails the row.
TEST_F(PairFiles, WarningsInOrder) {
    struct Case {
        const char* name;
        SourceFile up, down;
        std::vector<std::string> warnings;
    };
    // Both names are wrong in the swapped row, yet one warning is expected. The mixed row gets no
    // camera or baseline warning, since the JPEG has neither fact. The values 0.5 and 0.25 are
    // exact in binary, so their difference hits the limit precisely and tests that it is strict. A
    // baseline of -9 is reported as -5.0. In the last row the UP file is marked "down", which
    // makes it reversed but not unmarked, so only the DOWN file's marker is missed.
    const Case cases[] = {
        {"clean JPEG pair", {"P_UP.JPG"}, {"P_DOWN.JPG"}, {}},
        {"swapped names", {"P_DOWN.JPG"}, {"P_UP.JPG"}, {kReversed}},
        {"unmarked names", {"left.jpg"}, {"right.jpg"}, {kUpUnmarked, kDownUnmarked}},
        {"UPPER is no marker", {"P_UPPER.JPG"}, {"P_DOWN.JPG"}, {kUpUnmarked}},
        {"mixed formats", {"P_UP.JPG"}, {"P_DOWN.DNG"}, {kMixed}},
        {"sizes differ", {"P_UP.JPG", 64, 48}, {"P_DOWN.JPG"}, {kSizes}},
        {"cameras differ", {"P_UP.DNG"}, {"P_DOWN.DNG", 64, 64, 0.0, "FCA189"}, {kCameras}},
        {"camera case differs", {"P_UP.DNG"}, {"P_DOWN.DNG", 64, 64, 0.0, "fca188"}, {kCameras}},
        {"baseline difference of exactly 0.25",
         {"P_UP.DNG", 64, 64, 0.5},
         {"P_DOWN.DNG", 64, 64, 0.25},
         {}},
        {"baseline difference",
         {"P_UP.DNG", 64, 64, 0.5},
         {"P_DOWN.DNG", 64, 64, 0.2},
         {"The DNG BaselineExposure values differ (+0.5 and +0.2 EV). The smaller value will be "
          "used to protect highlights."}},
        {"baseline signs and clamping",
         {"P_UP.DNG", 64, 64, 0.7},
         {"P_DOWN.DNG", 64, 64, -9.0},
         {"The DNG BaselineExposure values differ (+0.7 and -5.0 EV). The smaller value will be "
          "used to protect highlights."}},
        {"one baseline missing",
         {"P_UP.DNG", 64, 64, 2.0},
         {"P_DOWN.DNG", 64, 64, std::nullopt},
         {}},
        {"all at once",
         {"a_down.dng", 64, 48, 1.0},
         {"b.DNG", 64, 64, -1.0, "Other"},
         {kReversed, kDownUnmarked, kSizes, kCameras,
          "The DNG BaselineExposure values differ (+1.0 and -1.0 EV). The smaller value will be "
          "used to protect highlights."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string up = write(c.up);
        const std::string down = write(c.down);
        const auto pair = inspect_source_pair(up, down);
        ASSERT_TRUE(pair) << format_worker_error(pair.error());
        EXPECT_EQ(pair->warnings, c.warnings);
        // The roles follow the argument order even in rows where the names say the opposite.
        EXPECT_EQ(pair->up.role, SourceRole::Up);
        EXPECT_EQ(pair->down.role, SourceRole::Down);
        EXPECT_EQ(pair->up.path, up);
        EXPECT_EQ(pair->down.path, down);
        // Rows share file names, so each one removes its files before the next writes its own.
        std::remove(up.c_str());
        std::remove(down.c_str());
    }
}

// Uses one file of each kind, so a single inspection shows which facts a JPEG leaves empty and
// which a DNG fills in.
TEST_F(PairFiles, ReportsFactsOfEachKind) {
    // The four sides differ, and the smallest, 1088, is the width of the DOWN file. A width taken
    // from the UP file alone would start from 1090.
    const std::string up = write({"S_UP.JPG", 1100, 1090});
    SourceFile down_file{"S_DOWN.DNG", 1088, 1120, 0.5};
    // Yaw, pitch and roll each stay within one degree of the UP file's defaults, so an orientation
    // is suggested: the pitches -0.5 and -0.7 average -0.6 and the result is 0.6.
    down_file.gimbal = DjiAngles{12.0f, -0.7f, 0.4f};
    const std::string down = write(down_file);
    const auto pair = inspect_source_pair(up, down);
    ASSERT_TRUE(pair) << format_worker_error(pair.error());

    const SourceInfo& j = pair->up;
    EXPECT_EQ(j.format, SourceFormat::Jpeg);
    EXPECT_EQ(j.width, 1100u);
    EXPECT_EQ(j.height, 1090u);
    EXPECT_EQ(j.bitDepth, 8);
    EXPECT_FALSE(j.camera);
    EXPECT_FALSE(j.rawCapable);
    EXPECT_FALSE(j.iso);
    EXPECT_FALSE(j.baselineExposureEv);

    const SourceInfo& d = pair->down;
    EXPECT_EQ(d.format, SourceFormat::Dng);
    EXPECT_EQ(d.width, 1088u);
    EXPECT_EQ(d.height, 1120u);
    EXPECT_EQ(d.bitDepth, 16);
    EXPECT_EQ(d.camera, std::optional<std::string>("DJI FCA188"));
    EXPECT_TRUE(d.rawCapable);
    // The writer sets no ISO, so this is the value the DNG fixture has by default.
    EXPECT_EQ(d.iso, std::optional<float>(100.0f));
    EXPECT_EQ(d.baselineExposureEv, std::optional<float>(0.5f));

    EXPECT_EQ(pair->recommendedWidth, 2304u); // smallest side 1088
    EXPECT_FALSE(pair->dngEligible);
    ASSERT_TRUE(pair->suggestedSphere);
    EXPECT_NEAR(pair->suggestedSphere->pitchDegrees, 0.6f, 1e-5f);
    EXPECT_NEAR(pair->suggestedSphere->rollDegrees, -0.3f, 1e-5f);

    // Each inspection gets a fresh version-4 id.
    const auto again = inspect_source_pair(up, down);
    ASSERT_TRUE(again);
    EXPECT_NE(again->pairId, pair->pairId);
    // The high half of byte 6 holds the UUID version, and the top two bits of byte 8 hold the
    // variant, binary 10.
    EXPECT_EQ(pair->pairId.bytes[6] >> 4, 4);
    EXPECT_EQ(pair->pairId.bytes[8] >> 6, 2);
}

TEST_F(PairFiles, DngPairIsEligibleAndGimbalIsOptional) {
    const std::string up = write({"E_UP.DNG"});
    SourceFile down_file{"E_DOWN.DNG"};
    // With angles in only one file the orientation is left out, but the inspection still succeeds.
    down_file.gimbal.reset();
    const std::string down = write(down_file);
    const auto pair = inspect_source_pair(up, down);
    ASSERT_TRUE(pair);
    EXPECT_TRUE(pair->dngEligible);
    EXPECT_FALSE(pair->suggestedSphere);
    // The sides are 64, and twice that is far below the minimum width, which is returned instead.
    EXPECT_EQ(pair->recommendedWidth, 2048u);

    // The same file for both roles is inspected, with the DOWN file's name reading "up".
    const auto same = inspect_source_pair(up, up);
    ASSERT_TRUE(same);
    // A file cannot differ from itself in format, size, camera or baseline, so the name is the
    // only thing left to warn about.
    EXPECT_EQ(same->warnings, std::vector<std::string>{kReversed});
}

// Covers failures at several stages: the extension, the path itself, opening the file and reading
// its header. Both the error code and the formatted message are checked.
TEST_F(PairFiles, ErrorsAndTheirPrecedence) {
    const std::string good_up = write({"G_UP.JPG"});
    const std::string good_down = write({"G_DOWN.DNG"});
    const std::string png = dir.file("png_UP.jpg");
    ASSERT_TRUE(write_file_bytes(png, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13,
                                       'I',  'H', 'D', 'R', 0,    0,    0,    9,    0, 0, 0, 7}));
    const std::string text = dir.file("text_UP.jpg");
    ASSERT_TRUE(write_file_bytes(text, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}));
    const std::string broken_dng = dir.file("broken_DOWN.dng");
    ASSERT_TRUE(write_file_bytes(broken_dng, {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0}));
    // A JPEG renamed: LibRaw does not take it, and says so; no memory ran out.
    const std::string renamed_jpeg = dir.file("renamed_DOWN.DNG");
    // The content is a valid JPEG that passes as the UP file, so only its extension sends it to
    // LibRaw.
    ASSERT_TRUE(write_file_bytes(renamed_jpeg, read_file_bytes(good_up)));
    struct Case {
        const char* name;
        std::string up, down;
        ErrorCode code;
        std::string message; // a trailing '*' matches any rest
    };
    // The .tif paths are never created, because the extension is refused before anything is
    // opened. The NUL paths give their length explicitly; built from a plain C string they would
    // end after the "x". In the last row both files would fail with different codes, so the I/O
    // error shows that the UP file's failure is the one returned.
    const Case cases[] = {
        {"unsupported UP", dir.file("a_UP.tif"), good_down, ErrorCode::UnsupportedFormat,
         "Unsupported input format: " + dir.file("a_UP.tif")},
        {"missing DOWN", good_up, dir.file("missing_DOWN.jpg"), ErrorCode::IoError,
         "I/O error: No such file or directory (os error 2)"},
        {"not an image", text, good_down, ErrorCode::UnsupportedFormat, "Image error: *"},
        {"broken DNG", good_up, broken_dng, ErrorCode::DngDecodeFailed, "Could not decode DNG: *"},
        {"JPEG named .DNG", good_up, renamed_jpeg, ErrorCode::DngDecodeFailed,
         "Could not decode DNG: Unsupported file format or not RAW file"},
        {"NUL in a DNG path", good_up, std::string("x\0_DOWN.dng", 11), ErrorCode::DngDecodeFailed,
         "Could not decode DNG: DNG path contains a null byte"},
        {"NUL in a JPEG path", std::string("x\0_UP.jpg", 9), good_down, ErrorCode::IoError,
         "I/O error: file name contained an unexpected NUL byte"},
        {"UP error wins", dir.file("missing_UP.jpg"), dir.file("b.tif"), ErrorCode::IoError,
         "I/O error: No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto pair = inspect_source_pair(c.up, c.down);
        ASSERT_FALSE(pair);
        EXPECT_EQ(error_code_of(pair.error().kind), c.code);
        const std::string got = format_worker_error(pair.error());
        // A starred message fixes only the beginning, for texts whose rest comes from a library.
        // The size check still requires that some detail follows the prefix.
        if (c.message.ends_with('*')) {
            const std::string prefix = c.message.substr(0, c.message.size() - 1);
            EXPECT_TRUE(got.starts_with(prefix)) << got;
            EXPECT_GT(got.size(), prefix.size());
        } else {
            EXPECT_EQ(got, c.message);
        }
    }
    // PNG content under a .jpg name is sized by the header reader; decoding it later fails.
    const auto png_pair = inspect_source_pair(png, good_down);
    ASSERT_TRUE(png_pair);
    // The extension chose the JPEG path, yet the reported size is that of the PNG content, so the
    // header reader goes by what the file holds.
    EXPECT_EQ(png_pair->up.width, 9u);
    EXPECT_EQ(png_pair->up.height, 7u);
}

} // namespace
