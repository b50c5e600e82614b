/*
 * Steps through JPEG marker segments on a stdio stream, one per call; the caller must consume or
 * skip the returned payload before calling again, or bytes inside it could be taken for markers.
 */
#include "metadata/jpeg_segments.h"

std::expected<JpegSegment, JpegWalkStop> next_jpeg_segment(std::FILE* f) {
    for (;;) {
        int c = 0;
        do {
            c = std::fgetc(f);
        } while (c != EOF && c != 0xFF);
        while (c == 0xFF)
            c = std::fgetc(f);
        if (c == EOF) return std::unexpected(JpegWalkStop::EndOfFile);
        const auto marker = static_cast<uint8_t>(c);
        if (marker == 0xD9 || marker == 0xDA) return std::unexpected(JpegWalkStop::ImageData);
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        uint8_t length_bytes[2];
        if (!read_exact(f, length_bytes, sizeof length_bytes))
            return std::unexpected(JpegWalkStop::EndOfFile);
        const uint32_t length = (uint32_t{length_bytes[0]} << 8) | length_bytes[1];
        if (length < 2) return std::unexpected(JpegWalkStop::BadLength);
        // The length counts its own two bytes, so 17 means 15 of payload; the check above keeps
        // this from wrapping.
        return JpegSegment{marker, length - 2};
    }
}

bool read_exact(std::FILE* f, uint8_t* dst, size_t n) {
    return std::fread(dst, 1, n, f) == n;
}
