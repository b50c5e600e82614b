#pragma once

// Walking a JPEG's marker segments after SOI, for the readers that want one segment's bytes
// (the frame size, the XMP packet) without decoding the image.

#include <cstdint>
#include <cstdio>
#include <expected>

struct JpegSegment {
    uint8_t marker = 0;
    uint32_t payload_length = 0; // the segment's bytes after its two length bytes
};

enum class JpegWalkStop : uint8_t {
    EndOfFile, // the file ended, or could not be read (std::ferror tells which)
    ImageData, // SOS or EOI: no header segment follows
    BadLength, // a segment length below 2
};

// Reads the next marker and its length, skipping fill bytes and the stand-alone markers (TEM,
// RST0-7). The stream is left at the start of the segment's payload.
std::expected<JpegSegment, JpegWalkStop> next_jpeg_segment(std::FILE* f);

// Reads exactly n bytes; false at the end of the file. A read error is remembered in the stream.
bool read_exact(std::FILE* f, uint8_t* dst, size_t n);
