/*
 * Checks source decoding end to end: it builds small JPEG and DNG files in memory, writes them to
 * a scratch folder, decodes them and compares size, samples, metadata and error texts. Most tests
 * walk a table of cases with SCOPED_TRACE naming the current row. Expected samples come from one
 * of three places: a formula, the bridge's own decode of the same bytes held in memory, or
 * decode_source for the reduced copy. Sizes are asserted before samples are indexed, because the
 * sample loops trust those sizes. The source format tests and the release test at the end need no
 * files.
 */
#include "image_io/source_decode.h"

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "color/srgb.h"
#include "dji_metadata/gimbal_angles.h"
#include "image_io/bridge_text.h"
#include "metadata/image_header.h"
#include "native/decode_bridge.h"
#include "testing/sample_files.h"

namespace {

// None of these paths exists on disk, so a right answer can only come from the text. The row
// dir.dng/c.jpg shows that a folder's extension has no say, and a.jpg.bak that only the last
// extension counts.
TEST(SourceFormat, ChosenByExtensionAlone) {
    struct Case {
        std::string path;
        // An empty optional means that the path must be refused as unsupported.
        std::optional<SourceFormat> expected;
    };
    const Case cases[] = {
        {"/a/DJI_0001_UP.JPG", SourceFormat::Jpeg},
        {"b.Jpeg", SourceFormat::Jpeg},
        {"dir.dng/c.jpg", SourceFormat::Jpeg},
        {"/x/y/DJI_0002_DOWN.DNG", SourceFormat::Dng},
        {"a.jpe", std::nullopt},
        {"a.tif", std::nullopt},
        {"noextension", std::nullopt},
        {".jpg", std::nullopt},
        {"/dir/.jpg", std::nullopt},
        {"photo.jpg/", SourceFormat::Jpeg}, // the last component, as path libraries read it
        {"photo.dng/./", SourceFormat::Dng},
        {"/dir/..", std::nullopt},
        {"a.jpg.bak", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto format = source_format_from_path(c.path);
        if (c.expected) {
            ASSERT_TRUE(format);
            EXPECT_EQ(*format, *c.expected);
        } else {
            ASSERT_FALSE(format);
            // The path follows the prefix unchanged, so the empty path gives the bare prefix with
            // its trailing space.
            EXPECT_EQ(format_worker_error(format.error()), "Unsupported input format: " + c.path);
        }
    }
    // The path is shown with invalid UTF-8 replaced.
    const auto bad = source_format_from_path("a\xFF.tif");
    ASSERT_FALSE(bad);
    // The byte 0xFF never occurs in UTF-8. It turns into the three bytes EF BF BD of the
    // replacement character U+FFFD, while the valid text around it stays.
    EXPECT_EQ(bad.error().detail, "a\xEF\xBF\xBD.tif");
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// ScratchDir and file names may repeat between tests.
class DecodeFiles : public ::testing::Test {
  protected:
    ScratchDir dir;
    // Encodes w x h pixels of interleaved RGB at quality 100, which keeps the coding loss small.
    // The view only points into px, so px has to live until the encoder returns.
    std::vector<uint8_t> jpeg_bytes(const std::vector<uint8_t>& px, uint32_t w, uint32_t h) {
        JpegFixture f;
        f.pixels = Rgb8View{px.data(), w, h};
        f.quality = 100;
        auto bytes = encode_fixture_jpeg(f);
        EXPECT_TRUE(bytes);
        return *bytes;
    }
    // Gives a flat 32 x 24 DNG whose three levels are 16-bit values. An empty baseline and an ISO
    // of 0 are how a test asks for a file that yields neither value.
    std::vector<uint8_t> dng_bytes(uint16_t r, uint16_t g, uint16_t b,
                                   std::optional<double> baseline, uint16_t iso) {
        DngFixture f = flat_dng_fixture(32, 24, r, g, b);
        f.baseline_exposure_ev = baseline;
        f.iso = iso;
        auto bytes = build_fixture_dng(f);
        EXPECT_TRUE(bytes);
        return *bytes;
    }
};

TEST_F(DecodeFiles, JpegBecomesLinearLight) {
    // Flat patches decode exactly (no ringing), so the sRGB points can be checked through the
    // whole path: 10 lies on the linear segment, 255 and 0 are the ends.
    struct Case {
        uint8_t v;
        float linear;
    };
    // The value 10 is 0.0392 of full scale, below the sRGB threshold of 0.04045, so it is just
    // divided by 12.92 to give about 0.00304. The value 128 lies on the power curve: (0.50196 +
    // 0.055) / 1.055 = 0.5279, and that to the power 2.4 is about 0.216.
    const Case cases[] = {{0, 0.0f},
                          {10, 10.0f / 255.0f / 12.92f},
                          {255, 1.0f},
                          {128, std::pow((128.0f / 255.0f + 0.055f) / 1.055f, 2.4f)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int{c.v});
        // Equal red, green and blue make a neutral grey, so one expected number serves all three
        // channels. Each round overwrites flat.JPG, which works because the file is decoded before
        // the next round writes it.
        const std::string path =
            dir.write("flat.JPG", jpeg_bytes(flat_rgb8(16, 8, c.v, c.v, c.v), 16, 8));
        const auto img = decode_source(path);
        ASSERT_TRUE(img) << format_worker_error(img.error());
        EXPECT_EQ(img->format, SourceFormat::Jpeg);
        EXPECT_EQ(img->width, 16u);
        EXPECT_EQ(img->height, 8u);
        ASSERT_EQ(img->pixels.size(), 16u * 8u * 3u);
        // ASSERT_FLOAT_EQ allows 4 ULPs, room for the rounding of the formula in the table against
        // the decoder's own conversion.
        for (float p : img->pixels)
            ASSERT_FLOAT_EQ(p, c.linear);
        // What this JPEG does not supply has to stay empty and must not appear as a zero or a
        // default, since readers tell "unknown" from a value by the optional.
        EXPECT_FALSE(img->camera);
        EXPECT_FALSE(img->iso);
        EXPECT_FALSE(img->baseline_exposure_ev);
    }
}

TEST_F(DecodeFiles, JpegConversionMatchesTheDecodedBytesInEveryBand) {
    // Tall images convert in several row bands, into a buffer sized from the frame header while
    // the decoder runs: every sample must equal the sRGB curve of the decoder's own byte.
    struct Case {
        const char* name;
        uint32_t width, height;
        bool textured;
        int quality;
    };
    // The tall case has many rows for the bands and noise that makes a misplaced row show up. The
    // wide one has long rows but few of them, at a lower quality, so its decoded bytes may differ
    // from the input pixels; the comparison uses the decoder's bytes for that reason.
    const Case cases[] = {{"textured, several bands", 40, 4000, true, 100},
                          {"flat, wide", 3000, 40, false, 50}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> px = flat_rgb8(c.width, c.height, 90, 140, 200);
        if (c.textured) {
            // A linear congruential generator with a fixed seed gives the same noise in every run.
            // Unsigned arithmetic wraps modulo 2^32, and the top byte is used because the low bits
            // of such a generator repeat after short periods. The first step gives 1015568748,
            // whose top byte is 60.
            uint32_t noise = 1;
            for (uint8_t& v : px) {
                noise = noise * 1664525u + 1013904223u;
                v = static_cast<uint8_t>(noise >> 24);
            }
        }
        JpegFixture f;
        f.pixels = Rgb8View{px.data(), c.width, c.height};
        f.quality = c.quality;
        const std::vector<uint8_t> bytes = encode_fixture_jpeg(f).value();
        const auto img = decode_source(dir.write("band.jpg", bytes));
        ASSERT_TRUE(img) << format_worker_error(img.error());
        BridgeJpegImage ref{};
        // The reference decode runs on the bytes in memory, without decode_source. The null
        // message buffer of length 0 says that no error text is wanted.
        ASSERT_EQ(bridge_decode_jpeg(bytes.data(), bytes.size(), &ref, nullptr, 0), 0);
        ASSERT_EQ(img->pixels.size(), ref.byte_len);
        // Mismatches are counted, not asserted one by one, so the loop runs to its end and the
        // reference buffer is freed before the verdict. The comparison is exact, without a
        // tolerance.
        size_t mismatches = 0;
        for (size_t i = 0; i < ref.byte_len; ++i)
            mismatches += img->pixels[i] != srgb_u8_to_linear(ref.rgb[i]);
        bridge_free_jpeg(&ref);
        EXPECT_EQ(mismatches, 0u);
    }
}

TEST_F(DecodeFiles, ReducedCopyIsTheBlockMeanBesideAnUnchangedSource) {
    // A textured JPEG whose sides the factors do not divide, tall enough for several conversion
    // bands, and a DNG (reduced after its own conversion). The reader's min_side picks the
    // factor; the full image stays exactly what decode_source gives, and every pixel of the copy
    // is the mean of its block (remainders dropped).
    const uint32_t w = 90, h = 1203;
    // The flat fill only sets the buffer to w * h * 3 samples; the noise below overwrites all of
    // them.
    std::vector<uint8_t> px = flat_rgb8(w, h, 0, 0, 0);
    uint32_t noise = 7;
    for (uint8_t& v : px) {
        noise = noise * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(noise >> 24);
    }
    const std::string jpeg = dir.write("grain.jpg", jpeg_bytes(px, w, h));
    const std::string dng = dir.write("flat.dng", dng_bytes(13107, 26214, 6554, 0.0, 100));
    struct Case {
        const char* name;
        const std::string* path;
        uint32_t min_side;
        uint32_t factor;
    };
    // The factors follow from the shorter side. For the JPEG that is 90: 90 / 2 = 45 passes a
    // min_side of 45 but not 46, 90 / 4 = 22 passes 22 while 90 / 8 = 11 does not, and a min_side
    // of 1 stops at the cap of 8. The DNG's 24 rows halve to exactly 12.
    const Case cases[] = {{"no reduction asked", &jpeg, 0, 1},
                          {"too small to halve", &jpeg, 46, 1},
                          {"halved", &jpeg, 45, 2},
                          {"quartered", &jpeg, 22, 4},
                          {"at most eighths", &jpeg, 1, 8},
                          {"DNG halved", &dng, 12, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The plain decode is the reference for both halves of the result: the full image must
        // equal it, and the block means are recomputed from it.
        const auto plain = decode_source(*c.path);
        const auto both = decode_source_with_reduction(*c.path, c.min_side);
        ASSERT_TRUE(plain && both);
        EXPECT_EQ(both->factor, c.factor);
        EXPECT_EQ(both->full.width, plain->width);
        EXPECT_EQ(both->full.format, plain->format);
        EXPECT_EQ(both->full.iso, plain->iso);
        // The form of std::equal with four iterators also compares the lengths, so a shorter or
        // longer buffer fails as well.
        EXPECT_TRUE(std::equal(both->full.pixels.begin(), both->full.pixels.end(),
                               plain->pixels.begin(), plain->pixels.end()));
        const LinearImage& small = both->reduced;
        // With a factor of 1 the copy is empty and readers use the full image, so there are no
        // blocks to check.
        if (c.factor == 1) {
            EXPECT_TRUE(small.pixels.empty());
            continue;
        }
        const uint32_t k = c.factor;
        // Integer division drops the remainder: at a factor of 4 the 90 x 1203 image becomes 22 x
        // 300, and its last 2 columns and 3 rows enter no block.
        ASSERT_EQ(small.width, plain->width / k);
        ASSERT_EQ(small.height, plain->height / k);
        ASSERT_EQ(small.pixels.size(), size_t{small.width} * small.height * 3);
        EXPECT_EQ(small.format, plain->format);
        EXPECT_EQ(small.iso, plain->iso);
        // Only the largest deviation is kept, so one check after the loops covers every sample of
        // the copy.
        double worst = 0.0;
        for (uint32_t y = 0; y < small.height; ++y)
            for (uint32_t x = 0; x < small.width; ++x)
                for (uint32_t ch = 0; ch < 3; ++ch) {
                    // The sum is taken in double, so the reference adds hardly any rounding of its
                    // own to the deviation measured.
                    double sum = 0.0;
                    // Walks the k x k block whose top left source pixel is (x * k, y * k). With k
                    // = 4, the copy's pixel x = 1, y = 2 covers columns 4 to 7 and rows 8 to 11,
                    // and its first red sample lies at (8 * 90 + 4) * 3 = 2172.
                    for (uint32_t j = 0; j < k; ++j)
                        for (uint32_t i = 0; i < k; ++i)
                            sum +=
                                plain->pixels[(size_t{y * k + j} * plain->width + x * k + i) * 3 +
                                              ch];
                    const double got = small.pixels[(size_t{y} * small.width + x) * 3 + ch];
                    worst = std::max(worst, std::abs(got - sum / (k * k)));
                }
        // A small tolerance replaces equality because float sums depend on the order of adding,
        // and the code under test adds down columns first while this loop goes along rows.
        EXPECT_LT(worst, 1e-6);
    }
}

TEST_F(DecodeFiles, DngBecomesUnitFloatsWithItsMetadata) {
    struct Case {
        const char* name;
        std::optional<double> baseline;
        uint16_t iso;
        std::optional<float> expected_baseline;
        std::optional<float> expected_iso;
    };
    // 7.2 EV lies above the upper limit and comes back as 5, while -0.35 is inside the range and
    // passes unchanged. An ISO of 0 is reported as no ISO, since only speeds greater than 0 count.
    const Case cases[] = {
        {"clamped baseline", 7.2, 200, 5.0f, 200.0f},
        {"negative baseline kept", -0.35, 100, -0.35f, 100.0f},
        {"no baseline, ISO 0", std::nullopt, 0, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto img =
            decode_source(dir.write("a.DNG", dng_bytes(13107, 26214, 6554, c.baseline, c.iso)));
        ASSERT_TRUE(img) << format_worker_error(img.error());
        EXPECT_EQ(img->format, SourceFormat::Dng);
        EXPECT_EQ(img->width, 32u);
        EXPECT_EQ(img->height, 24u);
        ASSERT_EQ(img->pixels.size(), 32u * 24u * 3u);
        // The raw levels over 65535: 13107 gives 0.2 and 26214 gives 0.4 exactly, while 6554 is
        // half a level above 0.1. That half level plus the one level allowed for decoding makes
        // the tolerance of 1.5 levels.
        const float expected[3] = {0.2f, 0.4f, 0.1f};
        for (size_t i = 0; i < img->pixels.size(); ++i) {
            ASSERT_NEAR(img->pixels[i], expected[i % 3], 1.5f / 65535.0f) << i; // +-1 raw level
        }
        EXPECT_EQ(img->camera, std::optional<std::string>("DJI FCA188"));
        EXPECT_EQ(img->iso, c.expected_iso);
        // Presence is asserted first, because the value is dereferenced below whenever one is
        // expected.
        ASSERT_EQ(img->baseline_exposure_ev.has_value(), c.expected_baseline.has_value());
        if (c.expected_baseline) {
            EXPECT_NEAR(*img->baseline_exposure_ev, *c.expected_baseline, 1e-6f);
        }
    }
}

TEST_F(DecodeFiles, Failures) {
    // The inputs are made up front: halves, fragments and odd layouts of otherwise valid files, so
    // that each one gets past the extension check and fails at a later step.
    std::vector<uint8_t> jpeg = jpeg_bytes(flat_rgb8(64, 64, 1, 2, 3), 64, 64);
    jpeg.resize(jpeg.size() / 2);
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                                      0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    std::vector<uint8_t> dng = dng_bytes(100, 100, 100, std::nullopt, 100);
    dng.resize(100);
    // Lossless-JPEG data that is not where the file says: LibRaw leaves its raw buffer unset.
    DngFixture stripped = flat_dng_fixture(32, 24, 100, 100, 100);
    // Compression 7 declares JPEG-coded data, and offset 0 points the strip at the file's own
    // header instead of at such data.
    stripped.compression = 7;
    stripped.strip_offset = 0;
    auto stripped_dng = build_fixture_dng(stripped);
    ASSERT_TRUE(stripped_dng);
    // Plain data in tiles, which this LibRaw would read straight on as if untiled.
    DngFixture plain_tiles = flat_dng_fixture(32, 24, 100, 100, 100);
    // Tiles of 16 x 16 cut the 32 x 24 image into two columns and two rows, the lower row reaching
    // past the image. Read as plain rows, the samples would land in the wrong places.
    plain_tiles.tiles = DngTiles{};
    plain_tiles.tiles->width = plain_tiles.tiles->length = 16;
    plain_tiles.tiles->uncompressed = true;
    auto plain_tiles_dng = build_fixture_dng(plain_tiles);
    ASSERT_TRUE(plain_tiles_dng);
    const std::vector<uint8_t> small_jpeg = jpeg_bytes(flat_rgb8(16, 16, 1, 2, 3), 16, 16);
    // The folders carry source extensions so that they pass the choice of format and are refused
    // for what they are.
    mkdir(dir.file("folder.jpg").c_str(), 0700);
    mkdir(dir.file("folder.dng").c_str(), 0700);
    // Nothing writes to these FIFOs: a reader that opened them as files would wait for ever.
    mkfifo(dir.file("fifo.jpg").c_str(), 0600);
    mkfifo(dir.file("fifo.dng").c_str(), 0600);
    // The link shows that the kind of file is judged at the link's target, not at the link itself.
    symlink(dir.file("fifo.jpg").c_str(), dir.file("link.jpg").c_str());
    const std::string not_regular =
        "I/O error: Not a regular file (a pipe, socket or device cannot be read as an image)";
    struct Case {
        const char* name;
        std::string path;
        ErrorCode code;
        std::string message; // whole text; a trailing '*' matches any rest
    };
    // All files are written while this table is built, before the first decode, so each needs a
    // name of its own. The paths with a NUL are given with their length of 7, since a string built
    // from the bare literal would end after "a". A missing JPEG is an I/O error, but a missing DNG
    // is reported as a failed DNG decode.
    const Case cases[] = {
        {"unsupported extension", dir.write("a.png", png), ErrorCode::UnsupportedFormat,
         "Unsupported input format: " + dir.file("a.png")},
        {"missing file", dir.file("missing.jpg"), ErrorCode::IoError,
         "I/O error: No such file or directory (os error 2)"},
        {"folder", dir.file("folder.jpg"), ErrorCode::IoError,
         "I/O error: Is a directory (os error 21)"},
        {"FIFO named .jpg", dir.file("fifo.jpg"), ErrorCode::IoError, not_regular},
        {"link to a FIFO", dir.file("link.jpg"), ErrorCode::IoError, not_regular},
        {"FIFO named .dng", dir.file("fifo.dng"), ErrorCode::IoError, not_regular},
        {"folder named .dng", dir.file("folder.dng"), ErrorCode::IoError,
         "I/O error: Is a directory (os error 21)"},
        {"NUL in a JPEG path", std::string("a\0b.jpg", 7), ErrorCode::IoError,
         "I/O error: file name contained an unexpected NUL byte"},
        {"NUL in a DNG path", std::string("a\0b.dng", 7), ErrorCode::DngDecodeFailed,
         "Could not decode DNG: DNG path contains a null byte"},
        {"empty JPEG", dir.write("empty.jpg", {}), ErrorCode::UnsupportedFormat,
         "Could not decode JPEG: Invalid JPEG decode arguments"},
        {"PNG bytes named .jpg", dir.write("png.jpg", png), ErrorCode::UnsupportedFormat,
         "Could not decode JPEG: *"},
        {"truncated JPEG", dir.write("cut.jpg", jpeg), ErrorCode::UnsupportedFormat,
         "Could not decode JPEG: *"},
        {"broken DNG", dir.write("cut.dng", dng), ErrorCode::DngDecodeFailed,
         "Could not decode DNG: *"},
        {"missing DNG", dir.file("missing.dng"), ErrorCode::DngDecodeFailed,
         "Could not decode DNG: *"},
        {"JPEG bytes named .DNG", dir.write("jpeg_UP.DNG", small_jpeg), ErrorCode::DngDecodeFailed,
         "Could not decode DNG: Unsupported file format or not RAW file"},
        {"DNG whose pixel data is not there", dir.write("stripped.dng", *stripped_dng),
         ErrorCode::DngDecodeFailed,
         "Could not decode DNG: DNG pixel data is missing, truncated or corrupt"},
        {"DNG in a layout this LibRaw misreads", dir.write("tiles.dng", *plain_tiles_dng),
         ErrorCode::DngDecodeFailed,
         "Could not decode DNG: DNG pixel data in this layout cannot be read by this LibRaw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto img = decode_source(c.path);
        ASSERT_FALSE(img);
        // Several kinds of error share a code: a failed JPEG decode reports UnsupportedFormat just
        // as an unknown extension does. The text below is what tells them apart.
        EXPECT_EQ(error_code_of(img.error().kind), c.code);
        const std::string text = format_worker_error(img.error());
        if (c.message.ends_with('*')) {
            // For texts that come from a library only the prefix is fixed. The length check then
            // makes sure that something follows it, so an empty library message fails.
            const std::string prefix = c.message.substr(0, c.message.size() - 1);
            EXPECT_TRUE(text.starts_with(prefix)) << text;
            EXPECT_GT(text.size(), prefix.size()) << "the library's text is missing";
        } else {
            EXPECT_EQ(text, c.message);
        }
    }
}

// The file is read only as far as its image needs, yet every answer stays the decoder's answer
// on the whole file: each variant decodes (or fails, in the same words) exactly as TurboJPEG
// does on all of its bytes held in memory.
TEST_F(DecodeFiles, BoundedReadAnswersAsTheWholeFileWould) {
    std::vector<uint8_t> px(96 * 64 * 3);
    // The samples run through 0 to 250 and repeat after 251, a prime that divides neither the 3
    // channels nor the 288 samples of a row, so neighbouring rows differ and a shifted row would
    // be noticed.
    for (size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<uint8_t>(i * 7 % 251);
    const std::vector<uint8_t> plain = jpeg_bytes(px, 96, 64);
    // Adds n bytes after the end of a complete JPEG, where the image no longer needs them.
    const auto with_tail = [&](size_t n, uint8_t fill) {
        std::vector<uint8_t> out = plain;
        out.insert(out.end(), n, fill);
        return out;
    };
    // Inserted right after SOI: APP15 segments of the largest size, or bare stray bytes.
    const auto padded = [&](const std::vector<uint8_t>& base, size_t n, bool segments) {
        std::vector<uint8_t> pad;
        if (segments) {
            // The length field FF FF counts its own two bytes, so 65533 bytes of content follow
            // it, and the marker brings a segment to 65537 bytes. The step of 65535 therefore
            // yields slightly more than n: for 20 MiB it makes 321 segments.
            for (size_t done = 0; done < n; done += 65535) {
                pad.insert(pad.end(), {0xFF, 0xEF, 0xFF, 0xFF});
                pad.insert(pad.end(), 65533, 0x55);
            }
        } else {
            pad.assign(n, 0x00);
        }
        // The first two bytes are the SOI marker, which has to stay in front for the file to begin
        // as a JPEG.
        std::vector<uint8_t> out(base.begin(), base.begin() + 2);
        out.insert(out.end(), pad.begin(), pad.end());
        out.insert(out.end(), base.begin() + 2, base.end());
        return out;
    };
    // The frame header declares 20000 x 20000, more than the decoder takes.
    std::vector<uint8_t> oversized = plain;
    // Looks for the baseline frame marker FF C0. Behind it come two bytes of length and one of
    // precision, so the height starts at offset 5 and the width at offset 7; 0x4E20 is 20000. The
    // loop bound keeps offset 8 inside the buffer, and only the first match is changed.
    for (size_t i = 2; i + 9 < oversized.size(); ++i) {
        if (oversized[i] == 0xFF && oversized[i + 1] == 0xC0) {
            oversized[i + 5] = 0x4E, oversized[i + 6] = 0x20; // height
            oversized[i + 7] = 0x4E, oversized[i + 8] = 0x20; // width
            break;
        }
    }
    std::vector<uint8_t> cut(plain.begin(), plain.begin() + plain.size() / 2);
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    const size_t big = 20u << 20; // beyond what is held verbatim in front of the frame
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"plain", plain},
        {"long tail of zeros", with_tail(big, 0x00)},
        {"long tail of marker bytes", with_tail(big, 0xFF)},
        {"huge header of segments", padded(plain, big, true)},
        {"huge run of stray bytes", padded(plain, big, false)},
        {"short run of stray bytes", padded(plain, 1000, false)},
        {"oversized frame", oversized},
        {"oversized frame behind a huge header", padded(oversized, big, true)},
        {"oversized frame behind stray bytes", padded(oversized, big, false)},
        {"cut in half", cut},
        {"not a JPEG", png},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeJpegImage whole{};
        char message[kBridgeMessageLength] = {};
        // The bridge's answer on the whole buffer decides which outcome is expected, so the table
        // does not say which cases decode. The message buffer starts zeroed and is compared as a C
        // string.
        const int rc =
            bridge_decode_jpeg(c.bytes.data(), c.bytes.size(), &whole, message, sizeof message);
        const auto img = decode_source(dir.write("case.jpg", c.bytes));
        // A refusal must match in its words too: the prefix and then the bridge's message, with
        // nothing lost or added by reading only part of the file.
        if (rc != 0) {
            ASSERT_FALSE(img);
            EXPECT_EQ(format_worker_error(img.error()),
                      "Could not decode JPEG: " + std::string(message));
            continue;
        }
        ASSERT_TRUE(img) << format_worker_error(img.error());
        ASSERT_EQ(img->width, whole.width);
        ASSERT_EQ(img->height, whole.height);
        ASSERT_EQ(img->pixels.size(), whole.byte_len);
        // The index is printed with a failure and shows how far into the image the two decodes
        // agree.
        for (size_t i = 0; i < whole.byte_len; ++i)
            ASSERT_EQ(img->pixels[i], srgb_u8_to_linear(whole.rgb[i])) << i;
        bridge_free_jpeg(&whole);
    }
}

// Every reader of a JPEG source walks its header through one buffer, so a header of thousands of
// segments costs reads by its bytes, not one for each segment it passes: 3,000 tables, each behind
// a comment of 6,000 bytes (18 MB, more than the decode holds verbatim in front of the frame), are
// passed in far fewer reads than segments, and each reader still finds what it reads for.
TEST_F(DecodeFiles, AHeaderOfManySegmentsIsReadThroughABuffer) {
    // Without a count of read calls there is nothing to measure, so the test is skipped, not
    // failed. The later calls rely on this check when they dereference the count.
    if (!read_calls_so_far()) GTEST_SKIP() << "the kernel gives no count of read calls";
    const std::vector<uint8_t> px = flat_rgb8(64, 48, 90, 120, 150);
    JpegFixture f;
    f.pixels = Rgb8View{px.data(), 64, 48};
    // The packet gives the gimbal reader something to find; without it that reader would have no
    // angles to return.
    f.xmp = dji_xmp_packet(gimbal_properties(4, -60, 2), XmpForm::Attributes);
    const auto plain = encode_fixture_jpeg(f);
    ASSERT_TRUE(plain) << plain.error();
    constexpr size_t kPairs = 3000;
    // The new header starts with the SOI marker alone. The rest of the file, XMP packet included,
    // is appended after the padding, so a reader has to get past all of the pairs first.
    std::vector<uint8_t> bytes(plain->begin(), plain->begin() + 2);
    for (size_t i = 0; i < kPairs; ++i) {
        // A table the decoder keeps (quantisation table 3, all ones: no frame component uses it).
        bytes.insert(bytes.end(), {0xFF, 0xDB, 0x00, 0x43, 0x03});
        // The table's length 0x43 is 67: two length bytes, one for precision and table number, and
        // these 64 entries.
        bytes.insert(bytes.end(), 64, 0x01);
        bytes.insert(bytes.end(), {0xFF, 0xFE, 0x17, 0x70}); // a comment of 6,000 bytes
        // The length 0x1770 is 6000 and includes its own two bytes, which leaves 5998 for the
        // text. A pair thus takes 69 + 6002 = 6071 bytes, and 3,000 of them about 18.2 MB.
        bytes.insert(bytes.end(), 5998, 'c');
    }
    bytes.insert(bytes.end(), plain->begin() + 2, plain->end());
    const std::string path = dir.write("many_UP.jpg", bytes);
    struct Case {
        const char* reader;
        // The readers return different types; wrapping each in a function that gives a bool lets
        // one loop measure them all.
        std::function<bool()> reads;
    };
    const Case cases[] = {
        {"the header's size", [&] { return read_image_header(path).has_value(); }},
        {"the XMP packet", [&] { return read_gimbal_angles(path).has_value(); }},
        {"the quick look of the preview", [&] { return source_header_reads(path); }},
        {"the decode",
         [&] {
             const auto img = decode_source(path);
             // A lambda that returns bool cannot use the ASSERT macros, which return void, so the
             // error text is recorded here and the result still goes back to the loop.
             if (!img) ADD_FAILURE() << format_worker_error(img.error());
             return img.has_value() && img->width == 64;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        const uint64_t before = *read_calls_so_far();
        EXPECT_TRUE(c.reads());
        // The limit is 1,000 reads for 6,000 segments. One read for each segment would exceed it
        // sixfold, while passing 18.2 MB within it takes reads of about 18 KB on average.
        EXPECT_LT(*read_calls_so_far() - before, kPairs / 3);
    }
}

TEST(LinearImageRelease, DropFreesPixelsAndCamera) {
    LinearImage img;
    img.pixels.assign(300, 0.5f);
    img.camera = "DJI FCA188";
    drop_linear_image(img);
    EXPECT_TRUE(img.pixels.empty());
    // The capacity is what proves the release: clearing a vector empties it but keeps its memory.
    EXPECT_EQ(img.pixels.capacity(), 0u);
    EXPECT_FALSE(img.camera);
    // A second drop finds nothing left to free and has to return normally, so callers may drop an
    // image that is already empty.
    drop_linear_image(img);
}

} // namespace
