// The marker walk every JPEG reader shares, on byte strings where libjpeg's way of reading
// markers matters: what lies between markers, markers without a length, broken lengths.

#include "native/jpeg_markers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The fields of a JpegMarker with an equality, so a whole walk compares as one vector.
struct Seen {
    uint8_t code;
    uint64_t offset;
    uint32_t payload_length;
    uint64_t stray_bytes;
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints readable markers when a comparison
// fails.
void PrintTo(const Seen& s, std::ostream* os) {
    *os << "{0x" << std::hex << unsigned{s.code} << std::dec << " at " << s.offset << ", "
        << s.payload_length << " bytes, " << s.stray_bytes << " stray}";
}

TEST(JpegMarkers, WalksAsLibjpegReadsMarkers) {
    struct Case {
        const char* name;
        std::vector<uint8_t> after_soi;
        std::vector<Seen> markers;
        JpegWalkStop stop;
    };
    // Offsets count from the SOI, so the first byte listed is at 2. In the second case the stray
    // bytes are 0x12, 0x34 and the FF 00 pair, which makes 4; the fill FF at 6 is swallowed, and
    // the offset 7 is that of the last FF before DB.
    const Case cases[] = {
        {"segments, the scan header, then its data",
         {0xFF, 0xE0, 0, 4, 'a', 'b', 0xFF, 0xDA, 0, 2, 0x12},
         {{0xE0, 2, 2, 0}, {0xDA, 8, 0, 0}},
         JpegWalkStop::EndOfData},
        // Stray bytes and a stuffed zero are no marker, and count as libjpeg counts them; fill
        // bytes do not count.
        {"stray bytes, a stuffed zero and fill bytes before a marker",
         {0x12, 0x34, 0xFF, 0x00, 0xFF, 0xFF, 0xDB, 0, 2},
         {{0xDB, 7, 0, 4}},
         JpegWalkStop::EndOfData},
        {"markers without a length",
         {0xFF, 0xD0, 0xFF, 0x01, 0xFF, 0xD8, 0xFF, 0xD9},
         {{0xD0, 2, 0, 0}, {0x01, 4, 0, 0}, {0xD8, 6, 0, 0}, {0xD9, 8, 0, 0}},
         JpegWalkStop::EndOfData},
        {"a length below 2", {0xFF, 0xE1, 0, 1}, {}, JpegWalkStop::BadLength},
        {"cut inside a length", {0xFF, 0xFE, 0x00}, {}, JpegWalkStop::EndOfData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = {0xFF, kJpegSoi};
        bytes.insert(bytes.end(), c.after_soi.begin(), c.after_soi.end());
        // Starts at 2, past the SOI, as the walk expects.
        JpegMemoryBytes in{bytes, 2};
        std::vector<Seen> seen;
        std::expected<JpegMarker, JpegWalkStop> marker;
        // Ends at the first error, which is what makes marker.error() valid after the loop.
        while ((marker = next_jpeg_marker(in))) {
            seen.push_back(
                {marker->code, marker->offset, marker->payload_length, marker->stray_bytes});
            // Without this step, payload bytes would be walked as strays or markers: in the first
            // case 'a' and 'b' would count as 2 stray bytes before DA.
            in.pos += marker->payload_length;
        }
        EXPECT_EQ(seen, c.markers);
        EXPECT_EQ(marker.error(), c.stop);
    }
}

TEST(JpegMarkers, FrameKindsAndSize) {
    EXPECT_TRUE(is_jpeg_frame_marker(0xC0));
    EXPECT_TRUE(is_jpeg_frame_marker(0xC9));
    // The three excluded codes inside the range, a scan header, and the neighbours just outside
    // each end.
    for (const uint8_t code : {0xC4, 0xC8, 0xCC, 0xDA, 0xBF, 0xD0})
        EXPECT_FALSE(is_jpeg_frame_marker(code)) << unsigned{code};
    // Precision 8, then height 0x0102 = 258 and width 0x4000 = 16384; unequal sizes catch a swap
    // of the two.
    const uint8_t head[5] = {8, 0x01, 0x02, 0x40, 0x00};
    const JpegFrameSize size = jpeg_frame_size(std::span<const uint8_t, 5>(head));
    EXPECT_EQ(size.width, 16384u);
    EXPECT_EQ(size.height, 258u);
}

} // namespace
