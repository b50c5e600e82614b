/*
 * Runs read_image_header on files written to a scratch directory and checks the size found or the
 * error returned. Most inputs are built byte by byte, so that a case reaches one chosen branch of
 * the reader. Error texts are compared in full, so rewording a message in the reader means
 * changing it here too.
 */
#include "metadata/image_header.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/sample_files.h"

namespace {

class ImageHeaderFiles : public ::testing::Test {
  protected:
    ScratchDir dir;
};

// Builds a PNG signature and one IHDR chunk of the given size. The reader stops after the height,
// so the CRC can stay zero and no image data has to follow.
std::vector<uint8_t> png_head(uint32_t w, uint32_t h) {
    std::vector<uint8_t> b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A,
                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
    for (uint32_t v : {w, h}) {
        // Most significant byte first: 300 is pushed as 0, 0, 1, 44.
        for (int s = 24; s >= 0; s -= 8)
            b.push_back(static_cast<uint8_t>(v >> s));
    }
    b.insert(b.end(), {8, 2, 0, 0, 0, 0, 0, 0, 0});
    return b;
}

TEST_F(ImageHeaderFiles, SizesJpegAfterItsApp1Segments) {
    const std::vector<uint8_t> px = flat_rgb8(40, 24, 10, 20, 30);
    JpegFixture f;
    // The view is built from a bare pointer, so px has to outlive the encoding below. Unequal
    // sides make swapped width and height show.
    f.pixels = Rgb8View{px.data(), 40, 24};
    f.xmp = dji_xmp_packet(gimbal_properties(1, 2, 3), XmpForm::Attributes);
    const auto bytes = encode_fixture_jpeg(f);
    ASSERT_TRUE(bytes);
    const auto header = read_image_header(dir.write("a.jpg", *bytes));
    ASSERT_TRUE(header) << format_worker_error(header.error());
    EXPECT_EQ(header->content, HeaderContent::Jpeg);
    EXPECT_EQ(header->width, 40u);
    EXPECT_EQ(header->height, 24u);
}

TEST_F(ImageHeaderFiles, SizesPngContentWhateverTheName) {
    // 300 needs two bytes, so a wrong byte order would show in the width.
    const auto header = read_image_header(dir.write("png_named.jpg", png_head(300, 7)));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->content, HeaderContent::Png);
    EXPECT_EQ(header->width, 300u);
    EXPECT_EQ(header->height, 7u);
}

TEST_F(ImageHeaderFiles, Failures) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        WorkerErrorKind kind;
        std::string detail;
    };
    std::vector<uint8_t> short_png = png_head(1, 1);
    // Twelve bytes keep the signature and the chunk length but drop the type, so the sixteen-byte
    // read in read_png_size fails.
    short_png.resize(12);
    // JPEG segment lengths count their own two bytes. Length 4 leaves a payload of 2, too short
    // for the five bytes of a frame size, hence malformed; length 17 promises 15, so a file
    // holding only two of them counts as ended early. In the zero height case the five bytes 8, 0,
    // 0, 2, 0 are present and give height 0 and width 512.
    const Case cases[] = {
        {"empty", {}, WorkerErrorKind::Image, "The image format could not be determined"},
        {"text",
         {'h', 'e', 'l', 'l', 'o', '!', '!', '!', '!'},
         WorkerErrorKind::Image,
         "The image format could not be determined"},
        {"SOI only",
         {0xFF, 0xD8},
         WorkerErrorKind::Image,
         "JPEG header ended before the frame size"},
        {"SOS before a frame",
         {0xFF, 0xD8, 0xFF, 0xDA, 0, 2},
         WorkerErrorKind::Image,
         "JPEG header ended before the frame size"},
        {"segment length 1",
         {0xFF, 0xD8, 0xFF, 0xE0, 0, 1},
         WorkerErrorKind::Image,
         "JPEG header is malformed"},
        {"frame segment too short",
         {0xFF, 0xD8, 0xFF, 0xC0, 0, 4, 8, 0},
         WorkerErrorKind::Image,
         "JPEG header is malformed"},
        {"frame cut inside",
         {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0},
         WorkerErrorKind::Image,
         "JPEG header ended before the frame size"},
        {"PNG without IHDR", short_png, WorkerErrorKind::Image, "PNG header is malformed"},
        {"frame of zero height",
         {0xFF, 0xD8, 0xFF, 0xC0, 0, 17, 8, 0, 0, 0x02, 0x00},
         WorkerErrorKind::Image,
         "JPEG frame header gives a zero width or height"},
        {"PNG of zero width", png_head(0, 4), WorkerErrorKind::Image, "PNG header is malformed"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto header = read_image_header(dir.write("f" + std::to_string(n++) + ".jpg", c.bytes));
        // This has to stop the test on an unexpected success, since error() may only be used on a
        // result without a value.
        ASSERT_FALSE(header);
        EXPECT_EQ(header.error().kind, c.kind);
        EXPECT_EQ(header.error().detail, c.detail);
    }
}

TEST_F(ImageHeaderFiles, FileSystemFailuresAreIoErrors) {
    const auto missing = read_image_header(dir.file("missing.jpg"));
    ASSERT_FALSE(missing);
    // The wording is the system's for ENOENT, which is 2 on Linux.
    EXPECT_EQ(format_worker_error(missing.error()),
              "I/O error: No such file or directory (os error 2)");
    // The explicit length 6 keeps the NUL and what follows it; built from the bare literal, the
    // string would end after "a".
    const auto nul = read_image_header(dir.file(std::string("a\0.jpg", 6)));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, WorkerErrorKind::Io);
}

} // namespace
