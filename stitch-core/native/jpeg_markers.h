#pragma once

// The one walk over a JPEG's markers, for every reader of them: the header's size and the XMP
// packet (metadata), the bounded read of a source (image_io) and the decode bridge. It reads the
// markers as libjpeg does (its next_marker): bytes before a marker that are none, stuffed zeros
// among them, are skipped and counted, and runs of fill bytes are swallowed. No library behind
// it, so every module may include it.
//
// A walk starts after the SOI, which each reader checks itself. It reads through a byte source:
// any type with `int next()` (the next byte, or -1 at the end of the bytes or on a read error)
// and `uint64_t position() const` (the bytes read so far, from the start of the JPEG). Moving past
// a segment's payload is the reader's own step, as only it knows what it wants from the payload.
// A file is walked through SourceBytes (metadata/source_file.h), on whose buffer such a step costs
// no system call: a header may hold millions of segments.

#include <cstdint>
#include <expected>
#include <span>

inline constexpr uint8_t kJpegSoi = 0xD8;
inline constexpr uint8_t kJpegEoi = 0xD9;
inline constexpr uint8_t kJpegSos = 0xDA;

struct JpegMarker {
    uint8_t code = 0;
    uint64_t offset = 0;         // of the 0xFF just before the code
    uint32_t payload_length = 0; // the segment's bytes after its two length bytes; 0 without them
    uint64_t stray_bytes = 0;    // bytes before it that are no marker (libjpeg warns of them)
};

enum class JpegWalkStop : uint8_t {
    EndOfData, // the bytes ended (or could not be read) before a whole marker
    BadLength, // a segment length below 2
};

// SOF0-SOF15, without DHT (C4), JPG (C8) and DAC (CC), which share their range.
bool is_jpeg_frame_marker(uint8_t code);

// SOI, EOI, TEM and RST0-RST7 stand alone; every other marker is followed by a length.
bool jpeg_marker_has_length(uint8_t code);

struct JpegFrameSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The size a frame header gives, from the first five bytes of its payload (precision, height,
// width).
JpegFrameSize jpeg_frame_size(std::span<const uint8_t, 5> head);

// The next marker, with its length read when it has one: the source is then at the payload.
template <class Bytes> std::expected<JpegMarker, JpegWalkStop> next_jpeg_marker(Bytes& in) {
    JpegMarker marker;
    int c = in.next();
    for (;;) {
        while (c >= 0 && c != 0xFF) {
            ++marker.stray_bytes;
            c = in.next();
        }
        while (c == 0xFF)
            c = in.next();
        if (c != 0) break;
        marker.stray_bytes += 2; // a stuffed zero is no marker
        c = in.next();
    }
    if (c < 0) return std::unexpected(JpegWalkStop::EndOfData);
    marker.code = static_cast<uint8_t>(c);
    marker.offset = in.position() - 2;
    if (!jpeg_marker_has_length(marker.code)) return marker;
    const int hi = in.next();
    const int lo = in.next();
    if (hi < 0 || lo < 0) return std::unexpected(JpegWalkStop::EndOfData);
    const uint32_t length = (static_cast<uint32_t>(hi) << 8) | static_cast<uint32_t>(lo);
    if (length < 2) return std::unexpected(JpegWalkStop::BadLength);
    marker.payload_length = length - 2;
    return marker;
}

// Bytes in memory; `pos` may be moved past a payload.
struct JpegMemoryBytes {
    std::span<const uint8_t> bytes;
    uint64_t pos = 0;
    int next() { return pos < bytes.size() ? bytes[pos++] : -1; }
    uint64_t position() const { return pos; }
};
