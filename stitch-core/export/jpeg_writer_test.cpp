#include "export/jpeg_writer.h"

#include <string>

#include <gtest/gtest.h>

#include "export/export_test_support.h"
#include "native/decode_bridge.h"

namespace {

// Sampling factors of the first component in the baseline frame header (0x22 = 2 x 2).
int luma_sampling(const std::vector<uint8_t>& jpeg) {
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const uint8_t marker = jpeg[at + 1];
        const size_t len = (jpeg[at + 2] << 8) | jpeg[at + 3];
        if (marker == 0xC0) return jpeg.at(at + 11); // after length, precision, size, count, id
        at += 2 + len;
    }
    return -1;
}

} // namespace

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
    EXPECT_EQ(head, std::string("\xFF\xD8\xFF\xE1\x00\x23http://ns.adobe.com/xap/1.0/\0<x/>", 39));
    EXPECT_EQ(std::vector<uint8_t>(tagged->begin() + 39, tagged->end()),
              std::vector<uint8_t>(plain->begin() + 2, plain->end()));

    ScratchDir dir;
    const auto path = dir.path / "p.jpg";
    write_file_text(path, "older and longer content than nothing");
    ASSERT_TRUE(encode_jpeg_rgb8(path.string(), 16, 8, rgb, 90, std::string_view("<x/>")));
    EXPECT_EQ(read_file_bytes(path), *tagged);
}

TEST(JpegWriter, App1LimitAndBadStreams) {
    const std::vector<uint8_t> soi = {0xFF, 0xD8, 0xFF, 0xD9};
    auto fits = embed_xmp_in_jpeg(soi, std::string(65504, 'x'));
    ASSERT_TRUE(fits);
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

    auto wrong = encode_jpeg_stream(4, 4, std::vector<uint8_t>(47), 90, {});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().detail, "Invalid RGB8 buffer length");
    auto bad_quality = encode_jpeg_stream(4, 4, std::vector<uint8_t>(48), 0, {});
    ASSERT_FALSE(bad_quality);
    EXPECT_EQ(bad_quality.error().kind, WorkerErrorKind::Export);
}
