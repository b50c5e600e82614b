/*
 * Checks the TIFF and DNG writer by writing small images into a scratch folder, reading the bytes
 * back and comparing directories, strips and pixels with what the input demands. The colour
 * conversion is tested in two steps: the single-pixel function against a direct pow() formula,
 * then the run function against the single-pixel one, which the strip test also uses as its
 * reference. Separate decoders, zlib for strips and LibRaw for the DNG, confirm that the output
 * can be read by code other than the writer. The last tests cover size limits, wrong input and
 * failing writes.
 */
#include "export/tiff_writer.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "export/export_test_support.h"
#include "export/icc_profile.h"
#include "native/decode_bridge.h"

namespace {

// 29 bytes long, an odd number, so the next out-of-line value needs a padding byte to start at an
// even position. The tests with a packet thus exercise that padding.
constexpr std::string_view kPacket = "<x:xmpmeta>packet</x:xmpmeta>";

// Uses EXPECT because a function that returns a value cannot use ASSERT; after a failed write it
// still reads the path. The error is formatted only when there is one.
std::vector<uint8_t> write_and_read(const ScratchDir& dir, const std::string& name, uint32_t w,
                                    uint32_t h, std::span<const uint16_t> samples,
                                    std::optional<std::string_view> packet, TiffMode mode,
                                    unsigned threads = 0) {
    const std::string path = (dir.path / name).string();
    auto ok = write_tiff_dng(path, w, h, samples, packet, mode, threads);
    EXPECT_TRUE(ok) << (ok ? "" : format_worker_error(ok.error()));
    return read_file_bytes(path);
}

// out_len goes in as the room available and comes back as the bytes produced. A strip with too
// much data fails in uncompress, and one with too little fails the length comparison, so the strip
// must hold exactly the expected samples.
std::vector<uint16_t> inflate_strip(const std::vector<uint8_t>& file, uint32_t offset,
                                    uint32_t length, size_t samples) {
    std::vector<uint16_t> out(samples);
    uLongf out_len = static_cast<uLongf>(samples * 2);
    EXPECT_EQ(
        uncompress(reinterpret_cast<Bytef*>(out.data()), &out_len, file.data() + offset, length),
        Z_OK);
    EXPECT_EQ(out_len, samples * 2);
    return out;
}

// Keeps the order found in the file, so comparing with a sorted list also proves that the
// directory is sorted.
std::vector<uint16_t> tags_of(const ReadIfd& ifd) {
    std::vector<uint16_t> tags;
    for (const ReadEntry& e : ifd.entries)
        tags.push_back(e.tag);
    return tags;
}

} // namespace

TEST(TiffWriter, ConvertsToProPhotoGamma18) {
    EXPECT_EQ(prophoto_from_linear_srgb(65535, 65535, 65535),
              (std::array<uint16_t, 3>{65535, 65535, 65535}));
    EXPECT_EQ(prophoto_from_linear_srgb(0, 0, 0), (std::array<uint16_t, 3>{0, 0, 0}));
    // sRGB red lies inside ProPhoto: strong red with small green and blue, not a pure primary.
    const auto red = prophoto_from_linear_srgb(65535, 0, 0);
    // Worked through the matrices, full red gives about 0.53, 0.10 and 0.017, which encode to
    // roughly 46000, 18000 and 6800. The bounds below leave wide room around these.
    EXPECT_GT(red[0], 40000);
    EXPECT_GT(red[0], 2 * red[1]);
    EXPECT_GT(red[1], red[2]);
    EXPECT_GT(red[2], 0);
}

// The conversion as first written, one pow() per sample: the table may differ by 1 at most.
std::array<int, 3> prophoto_by_pow(uint16_t r16, uint16_t g16, uint16_t b16) {
    const float r = r16 / 65535.0f, g = g16 / 65535.0f, b = b16 / 65535.0f;
    const float x = 0.4360747f * r + 0.3850649f * g + 0.1430804f * b;
    const float y = 0.2225045f * r + 0.7168786f * g + 0.0606169f * b;
    const float z = 0.0139322f * r + 0.0971045f * g + 0.7141733f * b;
    const float p[3] = {std::clamp(1.3459433f * x - 0.2556075f * y - 0.0511118f * z, 0.0f, 1.0f),
                        std::clamp(-0.5445989f * x + 1.5081673f * y + 0.0205351f * z, 0.0f, 1.0f),
                        std::min(1.2118129f * z, 1.0f)};
    // Signed integers, so that subtracting a larger reference from a smaller result gives a
    // negative number for abs() and does not wrap.
    std::array<int, 3> out{};
    for (int c = 0; c < 3; ++c)
        out[c] = static_cast<int>(
            std::clamp(std::round(std::pow(p[c], 0.5555556f) * 65535.0f), 0.0f, 65535.0f));
    return out;
}

TEST(TiffWriter, TabulatedGammaStaysWithinOneOfTheDirectFormula) {
    // Every grey level and every single-channel level (the steep dark end included), then
    // pseudo-random colours.
    std::vector<std::array<uint16_t, 3>> inputs;
    // Four colours for each of 65536 levels, 262144 in all, before the random ones.
    for (uint32_t v = 0; v < 65536; ++v) {
        const auto s = static_cast<uint16_t>(v);
        inputs.push_back({s, s, s});
        inputs.push_back({s, 0, 0});
        inputs.push_back({0, s, 0});
        inputs.push_back({0, 0, s});
    }
    // A fixed seed gives the same colours in each run, so a failure can be repeated. The unsigned
    // product wraps by design, and the upper 16 bits are used because the low bits of such a
    // generator repeat quickly.
    uint32_t noise = 99;
    for (int i = 0; i < 200000; ++i) {
        std::array<uint16_t, 3> px{};
        for (uint16_t& c : px) {
            noise = noise * 1664525u + 1013904223u;
            c = static_cast<uint16_t>(noise >> 16);
        }
        inputs.push_back(px);
    }
    // Collects the largest difference over all inputs and checks it once, which avoids up to a
    // million separate failure messages.
    int worst = 0;
    for (const auto& in : inputs) {
        const auto got = prophoto_from_linear_srgb(in[0], in[1], in[2]);
        const auto want = prophoto_by_pow(in[0], in[1], in[2]);
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int{got[c]} - want[c]));
    }
    EXPECT_LE(worst, 1);
}

TEST(TiffWriter, ConvertsRunsExactlyAsOnePixelAtATime) {
    // Every grey and single-channel level, both ends and the steep dark end included, then
    // pseudo-random colours; run lengths that end both on and off a vector's width.
    std::vector<uint16_t> samples;
    for (uint32_t v = 0; v < 65536; ++v) {
        const auto s = static_cast<uint16_t>(v);
        // Twelve values make four pixels: the grey, then the level in red, green and blue alone.
        samples.insert(samples.end(), {s, s, s, s, 0, 0, 0, s, 0, 0, 0, s});
    }
    uint32_t noise = 7;
    for (int i = 0; i < 3 * 100000; ++i) {
        noise = noise * 1664525u + 1013904223u;
        samples.push_back(static_cast<uint16_t>(noise >> 16));
    }
    const size_t all = samples.size() / 3;
    // The full count is 4 * 65536 + 100000 = 362144, a multiple of 32, so one less leaves a
    // remainder for common vector widths. Counts 7 and 1 are short runs, and 0 must simply return.
    for (const size_t pixels : {all, all - 1, size_t{7}, size_t{1}, size_t{0}}) {
        // Filled with a marker so that a pixel the conversion skips shows up as a mismatch and is
        // not hidden by zeros.
        std::vector<uint16_t> got(pixels * 3, 0xBEEF);
        prophoto_from_linear_srgb_run(samples.data(), pixels, got.data());
        for (size_t i = 0; i < pixels; ++i) {
            const auto want =
                prophoto_from_linear_srgb(samples[3 * i], samples[3 * i + 1], samples[3 * i + 2]);
            ASSERT_EQ((std::array<uint16_t, 3>{got[3 * i], got[3 * i + 1], got[3 * i + 2]}), want)
                << "pixel " << i << " of " << pixels;
        }
    }
}

TEST(TiffWriter, WritesTiffDirectoryStripsProfileAndPacket) {
    ScratchDir dir;
    const uint32_t w = 5, h = 70; // three strips, the last one of 6 rows
    const auto samples = synthetic_rgb16(w, h);
    for (const bool with_packet : {false, true}) {
        SCOPED_TRACE(with_packet ? "with packet" : "without packet");
        const auto file =
            write_and_read(dir, "a.tif", w, h, samples,
                           with_packet ? std::optional(kPacket) : std::nullopt, TiffMode::Tiff);
        const ReadIfd ifd = read_ifd(file, ifd0_offset(file));
        std::vector<uint16_t> expected = {254, 256, 257, 258, 259, 262, 273, 274, 277,  278,
                                          279, 282, 283, 284, 296, 305, 317, 339, 34675};
        // Tag 700 sorts between 339 and 34675, so it goes just before the last expected tag.
        if (with_packet) expected.insert(expected.end() - 1, 700);
        EXPECT_EQ(tags_of(ifd), expected);
        EXPECT_EQ(ifd.next, 0u);
        EXPECT_EQ(ifd.offset % 2, 0u);
        EXPECT_EQ(ifd.find(259)->u32(0), 8u);
        EXPECT_EQ(ifd.find(262)->u32(0), 2u);
        EXPECT_EQ(ifd.find(317)->u32(0), 1u);
        EXPECT_EQ(ifd.find(278)->u32(0), 32u);
        // The explicit length 22 takes in the terminating NUL, which is part of the stored value.
        EXPECT_EQ(std::string(ifd.find(305)->value.begin(), ifd.find(305)->value.end()),
                  std::string("Orbelune Stitcher 0.1", 22));
        EXPECT_EQ(ifd.find(34675)->type, 7);
        EXPECT_EQ(ifd.find(34675)->value, build_icc_profile());
        if (with_packet) {
            EXPECT_EQ(std::string(ifd.find(700)->value.begin(), ifd.find(700)->value.end()),
                      kPacket);
        }
        for (const ReadEntry& e : ifd.entries)
            EXPECT_EQ(e.value_offset % 2, 0u) << e.tag;

        const ReadEntry& offsets = *ifd.find(273);
        const ReadEntry& lengths = *ifd.find(279);
        ASSERT_EQ(offsets.count, 3u);
        ASSERT_EQ(lengths.count, 3u);
        // Strips begin directly after the 8-byte header.
        EXPECT_EQ(offsets.u32(0), 8u);
        for (uint32_t k = 0; k < 3; ++k) {
            SCOPED_TRACE(k);
            if (k > 0) {
                // Each strip starts where the one before it ends, with no gap or padding between
                // them.
                EXPECT_EQ(offsets.u32(k), offsets.u32(k - 1) + lengths.u32(k - 1));
            }
            const uint32_t rows = std::min(32u, h - 32 * k);
            const auto raw = inflate_strip(file, offsets.u32(k), lengths.u32(k), rows * w * 3);
            for (size_t i = 0; i < raw.size(); i += 3) {
                // Maps a sample of strip k to the whole image: for k = 2 and width 5, strip sample
                // 0 is image sample 32 * 2 * 5 * 3 = 960.
                const uint16_t* s = &samples[size_t{32} * k * w * 3 + i];
                const auto p = prophoto_from_linear_srgb(s[0], s[1], s[2]);
                ASSERT_EQ((std::array<uint16_t, 3>{raw[i], raw[i + 1], raw[i + 2]}), p) << i;
            }
        }
    }
}

TEST(TiffWriter, ParallelStripsAreByteIdenticalToSerial) {
    ScratchDir dir;
    // 333 rows make 11 strips, the last with 13 rows, so several threads have work to finish out
    // of order.
    const uint32_t w = 40, h = 333;
    const auto samples = synthetic_rgb16(w, h);
    const auto serial = write_and_read(dir, "1.tif", w, h, samples, kPacket, TiffMode::Tiff, 1);
    // Zero asks for all cores. The whole file is compared, so strip order, offsets and directory
    // must all match the single-threaded result.
    for (unsigned threads : {2u, 3u, 0u}) {
        SCOPED_TRACE(threads);
        EXPECT_EQ(write_and_read(dir, "n.tif", w, h, samples, kPacket, TiffMode::Tiff, threads),
                  serial);
    }
}

TEST(TiffWriter, CountsStripsOfTallImages) {
    ScratchDir dir;
    const auto samples = synthetic_rgb16(1, 10000);
    const auto file = write_and_read(dir, "tall.tif", 1, 10000, samples, {}, TiffMode::Tiff);
    const ReadIfd ifd = read_ifd(file, ifd0_offset(file));
    const ReadEntry& offsets = *ifd.find(273);
    // (10000 + 31) / 32 = 313 strips. The first 312 cover 9984 rows, leaving 16 rows of one pixel,
    // or 48 samples, for the last.
    ASSERT_EQ(offsets.count, 313u);
    const ReadEntry& lengths = *ifd.find(279);
    EXPECT_EQ(inflate_strip(file, offsets.u32(312), lengths.u32(312), 16 * 3).size(), 48u);
}

TEST(TiffWriter, WritesLinearDngWithPreview) {
    ScratchDir dir;
    const uint32_t w = 9, h = 40;
    const auto samples = synthetic_rgb16(w, h);
    for (const bool with_packet : {false, true}) {
        SCOPED_TRACE(with_packet ? "with packet" : "without packet");
        const auto file =
            write_and_read(dir, "a.dng", w, h, samples,
                           with_packet ? std::optional(kPacket) : std::nullopt, TiffMode::Dng);
        const ReadIfd ifd = read_ifd(file, ifd0_offset(file));
        std::vector<uint16_t> expected = {254,   256,   257,   258,   259,   262,   273,
                                          274,   277,   278,   279,   282,   283,   284,
                                          296,   305,   330,   339,   50706, 50707, 50708,
                                          50714, 50717, 50719, 50720, 50721, 50728, 50778};
        // Position 18 is just after tag 339 and before 50706, where 700 belongs in ascending
        // order.
        if (with_packet) expected.insert(expected.begin() + 18, 700);
        EXPECT_EQ(tags_of(ifd), expected);
        EXPECT_EQ(ifd.find(262)->u32(0), 34892u);
        EXPECT_EQ(ifd.find(259)->u32(0), 1u);
        EXPECT_EQ(ifd.find(50706)->value, (std::vector<uint8_t>{1, 4, 0, 0}));
        EXPECT_EQ(ifd.find(50721)->count, 9u);
        // Each rational is a numerator and a denominator, so 32-bit word 2 is the second numerator
        // and word 1 the first denominator. The cast brings back the negative sign.
        EXPECT_EQ(static_cast<int32_t>(ifd.find(50721)->u32(2)), -1616867);
        EXPECT_EQ(ifd.find(50721)->u32(1), 1000000u);
        EXPECT_EQ(ifd.find(50778)->u32(0), 23u);
        // Raw strips: the input samples unchanged.
        const ReadEntry& offsets = *ifd.find(273);
        ASSERT_EQ(offsets.count, 2u);
        // 40 rows split into 32 and 8; the second strip has 8 * 9 pixels of 6 bytes, 432 in all.
        EXPECT_EQ(ifd.find(279)->u32(1), 8u * w * 6);
        EXPECT_EQ(std::memcmp(file.data() + 8, samples.data(), samples.size() * 2), 0);

        const ReadIfd preview = read_ifd(file, ifd.find(330)->u32(0));
        // One fewer than the seventeen entries shared by the main directories, because the preview
        // has no tag 339.
        EXPECT_EQ(preview.entries.size(), 16u);
        EXPECT_EQ(preview.next, 0u);
        EXPECT_EQ(preview.find(254)->u32(0), 1u);
        EXPECT_EQ(preview.find(256)->u32(0), w);
        EXPECT_EQ(preview.find(257)->u32(0), h);
        EXPECT_EQ(preview.find(279)->u32(0), w * h * 3);
        // The preview pixels follow the raw samples at once: 8 + 9 * 40 * 3 * 2 = 2168.
        EXPECT_EQ(preview.find(273)->u32(0), 8 + samples.size() * 2);
    }
}

TEST(TiffWriter, PreviewSamplesNearestAndEncodesSrgb) {
    const std::vector<uint16_t> samples(size_t{1000} * 501 * 3, 65535);
    const DngPreview p = make_dng_preview(1000, 501, samples);
    EXPECT_EQ(p.width, 768u);
    // 501 * 768 / 1000 is 384.768, which shows that the height is rounded down.
    EXPECT_EQ(p.height, 384u);
    EXPECT_EQ(p.rgb.size(), size_t{768} * 384 * 3);
    EXPECT_EQ(p.rgb.front(), 255);

    // 4 x 2 to 4 x 2: every pixel maps to itself; linear 0.5 encodes to sRGB 188.
    std::vector<uint16_t> small(4 * 2 * 3, 0);
    // Green of pixel 5, which is row 1, column 1 of the 4-wide image. A mix-up of rows, columns or
    // channels would move it.
    small[3 * 5 + 1] = 32768;
    const DngPreview q = make_dng_preview(4, 2, small);
    EXPECT_EQ(q.rgb[3 * 5 + 1], 188);
    EXPECT_EQ(make_dng_preview(2000, 1, std::vector<uint16_t>(6000)).height, 1u);
}

TEST(TiffWriter, LibRawDevelopsOurDngBack) {
    ScratchDir dir;
    const uint32_t w = 64, h = 32;
    // Neutral patches: equal channels, so white balance and colour matrix leave them alone.
    std::vector<uint16_t> samples(size_t{w} * h * 3);
    // All below 75 % of white: LibRaw's default adjust_maximum_thr would otherwise take the data's
    // own maximum as white and brighten everything.
    const uint16_t levels[4] = {2048, 8192, 24000, 40000};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                samples[(size_t{y} * w + x) * 3 + c] = levels[x / 16];
    const std::string path = (dir.path / "neutral.dng").string();
    ASSERT_TRUE(write_tiff_dng(path, w, h, samples, kPacket, TiffMode::Dng));

    BridgeDngImage img{};
    char err[256] = {};
    ASSERT_EQ(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0) << err;
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    // One column from each of the four bands, 4 pixels from its left edge, so that interpolation
    // across a band's border does not reach the sample.
    for (uint32_t x : {4u, 20u, 36u, 52u}) {
        const uint16_t* p = img.samples + (size_t{h / 2} * w + x) * 3;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(p[c], levels[x / 16], 1) << "x " << x << " channel " << c;
    }
    // Called after the last read of img.samples, which points into memory the bridge provided.
    bridge_free_dng(&img);
}

TEST(TiffWriter, RejectsBadInputAndLimits) {
    ScratchDir dir;
    const std::vector<uint16_t> short_buffer(5);
    // The count is checked before the file is opened: an existing file keeps its bytes.
    write_file_text(dir.path / "x.tif", "an older file");
    for (const TiffMode mode : {TiffMode::Tiff, TiffMode::Dng}) {
        // A 2 x 1 image needs 6 samples and the buffer has 5, so the smallest possible shortfall
        // must already be refused.
        auto r = write_tiff_dng((dir.path / "x.tif").string(), 2, 1, short_buffer, {}, mode);
        ASSERT_FALSE(r);
        EXPECT_EQ(format_worker_error(r.error()), "Export failed: Invalid RGB16 buffer length");
        EXPECT_EQ(read_file_text(dir.path / "x.tif"), "an older file");
    }
    // The two sides of the limit: the largest 32-bit value still passes, and one more fails.
    EXPECT_EQ(*check_tiff_size_limit(4294967295u), 4294967295u);
    ASSERT_FALSE(check_tiff_size_limit(4294967296u));
    EXPECT_EQ(check_tiff_size_limit(4294967296u).error().detail,
              "The output exceeded the 4 GiB classic TIFF/DNG limit; lower the output width");
    EXPECT_EQ(check_strip_size_limit().detail, "A TIFF/DNG strip exceeded the classic TIFF limit");
    EXPECT_EQ(ascii_tiff_entry(305, "ab").count, 3u);

    auto file = create_output_file((dir.path / "ifd.bin").string(), CreateMode::Exclusive);
    ASSERT_TRUE(file);
    // 65536 is the first count that no longer fits the directory's 16-bit field.
    auto too_many = write_ifd(*file, std::vector<TiffEntry>(65536, ascii_tiff_entry(1, "")));
    ASSERT_FALSE(too_many);
    EXPECT_EQ(too_many.error().detail, "Too many TIFF directory entries");
}

TEST(TiffWriter, ReportsWriteAndPathFailures) {
    // Every write is checked: a full device fails the export instead of passing as written.
    const auto samples = synthetic_rgb16(4, 4);
    // On Linux /dev/full opens normally but each write to it fails with error 28, so the error
    // must come from a checked write and not from creating the file.
    auto full = write_tiff_dng("/dev/full", 4, 4, samples, {}, TiffMode::Dng);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, WorkerErrorKind::Io);
    EXPECT_EQ(full.error().detail, "No space left on device (os error 28)");

    // The explicit length 12 keeps the bytes after the NUL in the string. Passed on as a C string,
    // the path would end at /tmp/a and a different file would be created, so the call must be
    // refused.
    auto nul = write_tiff_dng(std::string("/tmp/a\0b.tif", 12), 4, 4, samples, {}, TiffMode::Tiff);
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, WorkerErrorKind::Io);
    EXPECT_EQ(nul.error().detail, "file name contained an unexpected NUL byte");
}
