/*
 * Writes small and multi-piece images through write_png_rgb16 into a scratch folder and judges the
 * resulting files from outside the writer. read_png has libpng decode the pixels, header fields
 * and texts into a ReadPng, while chunk_types walks the raw bytes for what libpng hides, the order
 * and number of chunks. Expected pixels come from png_sample_from_linear, so the first test ties
 * that function to fixed numbers before the others lean on it. The last test checks which error
 * comes back for bad sizes and a full device.
 */
#include "export/png_writer.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>
#include <png.h>

#include "export/export_test_support.h"

namespace {

struct ReadPng {
    uint32_t width = 0, height = 0;
    int bit_depth = 0, color_type = 0;
    std::vector<uint16_t> samples;
    std::vector<std::pair<std::string, std::string>> texts; // keyword, text
    // True once at least one text came from an uncompressed iTXt chunk.
    bool itxt = false;
};

// Reads the whole file back with libpng's own reader.
bool read_png(const std::filesystem::path& path, ReadPng& out) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so a damaged file or a checksum mismatch in the
    // image data ends as false, with the reader and the file released.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    // The identity transform leaves samples as stored, 16-bit big-endian, which is why the loop
    // below joins two bytes per sample, high byte first.
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.bit_depth = png_get_bit_depth(png, info);
    out.color_type = png_get_color_type(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (uint32_t y = 0; y < out.height; ++y)
        for (uint32_t i = 0; i < out.width * 3; ++i)
            out.samples.push_back(
                static_cast<uint16_t>((rows[y][2 * i] << 8) | rows[y][2 * i + 1]));
    // Rows and texts belong to info, so both are copied out before the destroy call frees them.
    png_textp text = nullptr;
    int count = 0;
    png_get_text(png, info, &text, &count);
    for (int i = 0; i < count; ++i) {
        // For iTXt libpng puts the text's length in itxt_length and leaves text_length at 0.
        out.texts.emplace_back(text[i].key, std::string(text[i].text, text[i].itxt_length));
        out.itxt = out.itxt || text[i].compression == PNG_ITXT_COMPRESSION_NONE;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(f);
    return true;
}

// Chunk types in file order.
std::vector<std::string> chunk_types(const std::vector<uint8_t>& file) {
    std::vector<std::string> types;
    // Starts past the 8-byte signature and stops when no full length and type remain.
    for (size_t at = 8; at + 8 <= file.size();) {
        const size_t len =
            (size_t{file[at]} << 24) | (file[at + 1] << 16) | (file[at + 2] << 8) | file[at + 3];
        types.emplace_back(file.begin() + at + 4, file.begin() + at + 8);
        // The 12 covers length, type and CRC, 4 bytes each: IHDR at 8 with 13 data bytes puts the
        // next chunk at 33.
        at += 12 + len;
    }
    return types;
}

} // namespace

TEST(PngWriter, EncodesLinearSamplesToSrgb16) {
    struct Case {
        uint16_t linear, stored;
    };
    // 205 is the last input on the linear part of the sRGB curve: 205 * 12.92 = 2648.6, stored as
    // 2649. 32768 checks the power part.
    const Case cases[] = {{0, 0}, {1, 13}, {205, 2649}, {32768, 48192}, {65535, 65535}};
    std::vector<uint16_t> samples;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.linear);
        EXPECT_EQ(png_sample_from_linear(c.linear), c.stored);
        samples.insert(samples.end(), {c.linear, c.linear, c.linear});
    }
    // The five pixels above are grey; unequal channels here reveal a swapped channel order.
    samples.push_back(7); // one extra pixel makes it 3 x 2
    samples.push_back(1);
    samples.push_back(0);

    ScratchDir dir;
    const auto path = dir.path / "pinned.png";
    ASSERT_TRUE(write_png_rgb16(path.string(), 3, 2, samples, {}));
    ReadPng png;
    ASSERT_TRUE(read_png(path, png));
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(png.bit_depth, 16);
    EXPECT_EQ(png.color_type, PNG_COLOR_TYPE_RGB);
    ASSERT_EQ(png.samples.size(), samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        EXPECT_EQ(png.samples[i], png_sample_from_linear(samples[i])) << i;
    EXPECT_TRUE(png.texts.empty());
}

TEST(PngWriter, ImageDataDeflatedInPiecesReadsBackAsOneStream) {
    // Over 8 MiB of rows makes three deflate pieces, so the image data spans several IDAT
    // chunks joined by sync flushes and one combined Adler-32; one pixel makes one piece.
    struct Case {
        uint32_t width, height;
        size_t min_idat;
    };
    // A 1400-pixel row takes 8401 bytes with its filter byte, so 499 rows fit in 4 MiB and 1100
    // rows split into 499, 499 and 102.
    const Case cases[] = {{1400, 1100, 3}, {5, 1, 1}};
    ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto samples = synthetic_rgb16(c.width, c.height);
        const auto path = dir.path / "pieces.png";
        ASSERT_TRUE(write_png_rgb16(path.string(), c.width, c.height, samples, {}));
        ReadPng png;
        ASSERT_TRUE(read_png(path, png)); // libpng checks the zlib stream and its Adler-32
        ASSERT_EQ(png.samples.size(), samples.size());
        // Counted rather than expected one by one, so a broken image gives one failure instead of
        // up to 4.6 million.
        size_t wrong = 0;
        for (size_t i = 0; i < samples.size(); ++i)
            wrong += png.samples[i] != png_sample_from_linear(samples[i]);
        EXPECT_EQ(wrong, 0u);
        const auto types = chunk_types(read_file_bytes(path));
        EXPECT_GE(std::count(types.begin(), types.end(), "IDAT"), std::ptrdiff_t(c.min_idat));
        EXPECT_EQ(types.back(), "IEND");
    }
}

TEST(PngWriter, CarriesPacketAsItxtBeforeImageData) {
    ScratchDir dir;
    const auto path = dir.path / "xmp.png";
    // The two-byte character and the escaped ampersand must return byte for byte, neither
    // re-encoded nor unescaped.
    const std::string packet = "<x:xmpmeta>Caf\xC3\xA9 &amp; more</x:xmpmeta>";
    const auto samples = synthetic_rgb16(40, 20);
    ASSERT_TRUE(write_png_rgb16(path.string(), 40, 20, samples, packet));
    ReadPng png;
    ASSERT_TRUE(read_png(path, png));
    ASSERT_EQ(png.texts.size(), 1u);
    EXPECT_EQ(png.texts[0].first, "XML:com.adobe.xmp");
    EXPECT_EQ(png.texts[0].second, packet);
    EXPECT_TRUE(png.itxt);
    const auto types = chunk_types(read_file_bytes(path));
    ASSERT_GE(types.size(), 4u);
    EXPECT_EQ(types[0], "IHDR");
    EXPECT_EQ(types[1], "iTXt");
    EXPECT_EQ(types[2], "IDAT");
    EXPECT_EQ(types.back(), "IEND");
}

TEST(PngWriter, ReportsBadInputAndWriteFailures) {
    ScratchDir dir;
    // 2 x 2 needs 12 samples. The length is checked before the file is created, so nothing may
    // exist at the path afterwards.
    auto wrong =
        write_png_rgb16((dir.path / "w.png").string(), 2, 2, std::vector<uint16_t>(11), {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail, "Invalid RGB16 buffer length");
    EXPECT_FALSE(std::filesystem::exists(dir.path / "w.png"));

    // Zero samples match 0 x 0, so this passes the length check and is refused by the size check
    // after it.
    auto zero = write_png_rgb16((dir.path / "z.png").string(), 0, 0, {}, {});
    ASSERT_FALSE(zero);
    EXPECT_EQ(zero.error().kind, WorkerErrorKind::Export); // libpng's own words

    const auto samples = synthetic_rgb16(64, 64);
    // Linux's /dev/full opens normally but fails writes with ENOSPC, so the error has to come from
    // writing or finishing.
    auto full = write_png_rgb16("/dev/full", 64, 64, samples, {});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, WorkerErrorKind::Io);
    EXPECT_EQ(full.error().detail, "No space left on device (os error 28)");
}
