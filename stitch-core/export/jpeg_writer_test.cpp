/*
 * Encodes small synthetic images and checks the JPEG bytes in two ways: by decoding them back to
 * pixels and by walking their marker structure. The strip encoder is compared with a direct
 * single-stream bridge encode, since joined strips must give the same pixels even though their
 * bytes differ. The files written to disk are compared with the in-memory stream, so the two
 * output paths cannot drift apart. The remaining cases pin the limits: strip height against the
 * 16-bit restart field, the quality at which chroma sampling changes, the largest APP1 packet, and
 * the rejected inputs.
 */
#include "export/jpeg_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "export/export_test_support.h"
#include "native/decode_bridge.h"
#include "native/jpeg_encode_bridge.h"

namespace {

// SOI and the APP1 segment of the packet "<x/>".
const std::string kTaggedHead("\xFF\xD8\xFF\xE1\x00\x23http://ns.adobe.com/xap/1.0/\0<x/>", 39);

// Sampling factors of the first component in the baseline frame header (0x22 = 2 x 2).
int luma_sampling(const std::vector<uint8_t>& jpeg) {
    // Starts after the two SOI bytes. A segment's length counts its own two bytes but not the
    // marker, so 2 + len lands on the next FF.
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t len = (jpeg[at + 2] << 8) | jpeg[at + 3];
        if (marker == 0xC0) return jpeg.at(at + 11); // after length, precision, size, count, id
        at += 2 + len;
    }
    return -1;
}

// Gradients with per-pixel noise: every block differs, so a strip that lost or repeated rows, or
// carried the wrong DC prediction across a join, shows in the decoded pixels.
std::vector<uint8_t> textured_rgb8(uint32_t width, uint32_t height) {
    std::vector<uint8_t> s(size_t{width} * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                // The multiplications wrap modulo 2^32, and the shift keeps the top six bits, so
                // the noise is 0..63. For x = 1, y = 0, c = 0 it is 39, which makes the sample 5 +
                // 39 = 44.
                const uint32_t noise = ((x * 2654435761u) ^ (y * 40503u) ^ (c * 97u)) >> 26;
                s[(size_t{y} * width + x) * 3 + c] =
                    static_cast<uint8_t>((x * 5 + y * 3 + c * 70 + noise) & 0xFF);
            }
    return s;
}

// A failed decode is recorded as a test failure and yields an empty vector, so two streams that
// both fail to decode cannot pass as equal. ADD_FAILURE is used because the ASSERT macros cannot
// return from a function with a result.
std::vector<uint8_t> decoded_rgb(std::span<const uint8_t> jpeg) {
    BridgeJpegImage img{};
    char err[256] = {};
    if (bridge_decode_jpeg(jpeg.data(), jpeg.size(), &img, err, sizeof err) != 0) {
        ADD_FAILURE() << err;
        return {};
    }
    // Copied out first, because the image's buffer belongs to the bridge until bridge_free_jpeg.
    std::vector<uint8_t> rgb(img.rgb, img.rgb + img.byte_len);
    bridge_free_jpeg(&img);
    return rgb;
}

struct ScanShape {
    uint32_t frame_height = 0;
    uint32_t restart_interval = 0; // 0 without a DRI segment
    std::vector<uint8_t> markers;  // markers inside the entropy-coded data, EOI included
};

// Walks the header to SOS, then lists every marker in the scan (FF followed by neither 00 nor
// another fill FF).
ScanShape scan_shape(const std::vector<uint8_t>& jpeg) {
    ScanShape shape;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t len = (jpeg[at + 2] << 8) | jpeg[at + 3];
        // The height follows the marker (2 bytes), the length (2) and the precision (1), hence
        // offset 5. The DRI value has no precision byte before it, hence offset 4.
        if (marker == 0xC0) shape.frame_height = (jpeg[at + 5] << 8) | jpeg[at + 6];
        if (marker == 0xDD) shape.restart_interval = (jpeg[at + 4] << 8) | jpeg[at + 5];
        // Advancing before the SOS check leaves at on the first entropy-coded byte. Breaking first
        // would make the loop below list the SOS marker itself.
        at += 2 + len;
        if (marker == 0xDA) break;
    }
    // An FF data byte is stuffed as FF 00 in the scan, so it is not a marker. The increment inside
    // push_back steps over the marker code, which is then not read as the start of another pair.
    for (; at + 1 < jpeg.size(); ++at)
        if (jpeg[at] == 0xFF && jpeg[at + 1] != 0x00 && jpeg[at + 1] != 0xFF)
            shape.markers.push_back(jpeg[++at]);
    return shape;
}

} // namespace

TEST(JpegWriter, StripsDecodeToTheSingleStreamPixels) {
    struct Case {
        const char* name;
        uint32_t width, height;
        int quality;
        // At quality 50 an MCU is 16 rows high, so 20 rows asked for become 32.
        uint32_t rows_asked, rows_used; // rows per strip asked for and after rounding to MCUs
        uint32_t mcus_per_row;
    };
    const Case cases[] = {
        {"4:2:0, restart numbers wrap past 7, short last strip", 70, 200, 89, 16, 16, 5},
        {"4:2:0, strip height rounded up to whole MCU rows", 64, 100, 50, 20, 32, 4},
        {"4:4:4, ragged right edge and short last strip", 37, 61, 90, 8, 8, 5},
        {"4:4:4, accurate DCT, exact fit", 33, 48, 100, 16, 16, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rgb = textured_rgb8(c.width, c.height);
        // The reference comes straight from the bridge, bypassing the strip code under test.
        BridgeJpegStream whole{};
        char err[256] = {};
        ASSERT_EQ(
            bridge_encode_jpeg(rgb.data(), c.width, c.height, c.quality, &whole, err, sizeof err),
            0)
            << err;
        const std::vector<uint8_t> single(whole.bytes, whole.bytes + whole.byte_len);
        bridge_free_jpeg_stream(&whole);

        auto strips =
            encode_jpeg_stream_in_strips(c.width, c.height, rgb, c.quality, c.rows_asked, {});
        ASSERT_TRUE(strips);
        EXPECT_EQ(decoded_rgb(*strips), decoded_rgb(single));

        const ScanShape shape = scan_shape(*strips);
        // Rounded up to count a short last strip: 200 rows in strips of 16 give 13.
        const uint32_t count = (c.height + c.rows_used - 1) / c.rows_used;
        EXPECT_EQ(shape.frame_height, c.height);
        // The interval is counted in MCUs: 5 per row times one MCU row is 5 in the first case, and
        // 5 times 16 / 8 is 10 in the last.
        EXPECT_EQ(shape.restart_interval, c.mcus_per_row * c.rows_used / (c.quality < 90 ? 16 : 8));
        std::vector<uint8_t> expected;
        // Markers stand only between strips, so there is one fewer than strips. With 13 strips the
        // list is D0 to D7, then D0 to D3, then EOI.
        for (uint32_t k = 0; k + 1 < count; ++k)
            expected.push_back(static_cast<uint8_t>(0xD0 + k % 8));
        expected.push_back(0xD9);
        EXPECT_EQ(shape.markers, expected);

        // One strip is the plain single stream, byte for byte.
        auto one = encode_jpeg_stream_in_strips(c.width, c.height, rgb, c.quality, c.height, {});
        ASSERT_TRUE(one);
        EXPECT_EQ(*one, single);
    }
}

// The packet segment stays first and the file written strip by strip is the in-memory stream.
TEST(JpegWriter, StripEncodedFileKeepsThePacketFirst) {
    const uint32_t w = 1024, h = 2100; // three strips at the default height
    const auto rgb = textured_rgb8(w, h);
    // Strips shorter than half the image guarantee at least three of them, so the file comparison
    // below really covers joined strips.
    ASSERT_LT(jpeg_rows_per_strip(w, 90), h / 2);
    auto plain = encode_jpeg_stream(w, h, rgb, 90, {});
    auto tagged = encode_jpeg_stream(w, h, rgb, 90, std::string_view("<x/>"));
    ASSERT_TRUE(plain && tagged);
    EXPECT_EQ(scan_shape(*plain).markers, (std::vector<uint8_t>{0xD0, 0xD1, 0xD9}));
    // 39 bytes are SOI (2), the APP1 marker (2), its length (2), the signature with its NUL (29)
    // and the packet (4). The length field 0x23 is 35, as it leaves out SOI and the marker.
    EXPECT_EQ(std::vector<uint8_t>(tagged->begin(), tagged->begin() + 39),
              std::vector<uint8_t>(kTaggedHead.begin(), kTaggedHead.end()));
    // Past the packet the streams must agree. The plain one is read from offset 2, since its SOI
    // was already matched in the head.
    EXPECT_EQ(std::vector<uint8_t>(tagged->begin() + 39, tagged->end()),
              std::vector<uint8_t>(plain->begin() + 2, plain->end()));

    ScratchDir dir;
    const auto path = dir.path / "strips.jpg";
    auto file = create_output_file(path.string(), CreateMode::Truncate);
    ASSERT_TRUE(file);
    ASSERT_TRUE(encode_jpeg_rgb8_to(*file, w, h, rgb, 90, std::string_view("<x/>")));
    // Finishing closes the file and reports late write errors, so it comes before the read-back.
    ASSERT_TRUE(finish_output_file(*file));
    EXPECT_EQ(read_file_bytes(path), *tagged);
}

// At 16000 pixels wide and quality 89, 64 rows would already hold about a million pixels, and the
// expected height is the next whole MCU row, 80.
TEST(JpegWriter, StripHeightIsWholeMcuRowsWithinTheRestartField) {
    struct Case {
        uint32_t width;
        int quality;
        uint32_t rows;
    };
    const Case cases[] =
        {
            {1024, 90, 1024}, {8192, 90, 128},     {8192, 89, 128},
            {16000, 89, 80},  {20000, 90, 56},     {65535, 90, 16},
            {65535, 89, 16},  {1, 89, 65535 * 16}, // capped by the restart field: one MCU per row
        };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " wide at quality " + std::to_string(c.quality));
        const uint32_t rows = jpeg_rows_per_strip(c.width, c.quality);
        EXPECT_EQ(rows, c.rows);
        const uint32_t mcu = c.quality < 90 ? 16 : 8;
        // The one-pixel-wide case meets the limit exactly: 1 MCU per row times 65535 MCU rows.
        EXPECT_LE((c.width + mcu - 1) / mcu * (rows / mcu), 65535u);
    }
}

// Qualities 89 and 90 sit on either side of the switch from 4:2:0 to 4:4:4. The height of 24 is
// not a multiple of 16, so the subsampled cases also show that a padded last MCU row does not
// change the decoded size.
TEST(JpegWriter, ChromaSubsamplingFollowsQuality) {
    const uint32_t w = 48, h = 24;
    const auto rgb = synthetic_rgb8(w, h);
    struct Case {
        int quality;
        int sampling;
    };
    for (const Case c : {Case{1, 0x22}, Case{89, 0x22}, Case{90, 0x11}, Case{100, 0x11}}) {
        SCOPED_TRACE(c.quality);
        auto jpeg = encode_jpeg_stream(w, h, rgb, c.quality, {});
        ASSERT_TRUE(jpeg);
        EXPECT_EQ(luma_sampling(*jpeg), c.sampling);
        BridgeJpegImage img{};
        char err[256] = {};
        ASSERT_EQ(bridge_decode_jpeg(jpeg->data(), jpeg->size(), &img, err, sizeof err), 0) << err;
        EXPECT_EQ(img.width, w);
        EXPECT_EQ(img.height, h);
        bridge_free_jpeg(&img);
    }
}

TEST(JpegWriter, PutsXmpSegmentDirectlyAfterSoi) {
    const auto rgb = synthetic_rgb8(16, 8);
    auto plain = encode_jpeg_stream(16, 8, rgb, 90, {});
    auto tagged = encode_jpeg_stream(16, 8, rgb, 90, std::string_view("<x/>"));
    ASSERT_TRUE(plain && tagged);
    const std::string head(tagged->begin(), tagged->begin() + 39);
    EXPECT_EQ(head, kTaggedHead);
    EXPECT_EQ(std::vector<uint8_t>(tagged->begin() + 39, tagged->end()),
              std::vector<uint8_t>(plain->begin() + 2, plain->end()));

    ScratchDir dir;
    const auto path = dir.path / "p.jpg";
    // The path already holds a file, so the write has to replace its content rather than refuse or
    // append.
    write_file_text(path, "older and longer content than nothing");
    ASSERT_TRUE(encode_jpeg_rgb8(path.string(), 16, 8, rgb, 90, std::string_view("<x/>")));
    EXPECT_EQ(read_file_bytes(path), *tagged);
}

TEST(JpegWriter, App1LimitAndBadStreams) {
    const std::vector<uint8_t> soi = {0xFF, 0xD8, 0xFF, 0xD9};
    // The largest packet that fits: 65535 - kXmpApp1Overhead (31) = 65504.
    auto fits = embed_xmp_in_jpeg(soi, std::string(65504, 'x'));
    ASSERT_TRUE(fits);
    // Bytes 4 and 5 are the length field, after SOI and the marker. Both are FF when the segment
    // is exactly 65535 long.
    EXPECT_EQ((*fits)[4], 0xFF);
    EXPECT_EQ((*fits)[5], 0xFF);
    EXPECT_EQ(fits->size(), 2 + 2 + 65535u + 2); // SOI, marker, segment, rest of the input

    struct Case {
        const char* name;
        std::vector<uint8_t> jpeg;
        size_t packet_len;
        const char* detail;
    };
    const Case cases[] = {
        {"one byte too many", soi, 65505, "Panorama metadata is too large for a JPEG APP1 segment"},
        {"empty stream", {}, 1, "JPEG encoder returned an invalid stream"},
        {"no SOI", {0xFF, 0xD9}, 1, "JPEG encoder returned an invalid stream"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = embed_xmp_in_jpeg(c.jpeg, std::string(c.packet_len, 'x'));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, WorkerErrorKind::Export);
        EXPECT_EQ(r.error().detail, c.detail);
    }

    // A 4 x 4 image needs 4 * 4 * 3 = 48 bytes, so 47 is one short. The next call has the right
    // size and fails on quality alone.
    auto wrong = encode_jpeg_stream(4, 4, std::vector<uint8_t>(47), 90, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail, "Invalid RGB8 buffer length");
    auto bad_quality = encode_jpeg_stream(4, 4, std::vector<uint8_t>(48), 0, {});
    ASSERT_FALSE(bad_quality);
    // Only the kind is checked, because the text of an encoder failure is the encoder's own.
    EXPECT_EQ(bad_quality.error().kind, WorkerErrorKind::Export);
}
