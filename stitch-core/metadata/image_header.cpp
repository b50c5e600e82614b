/*
 * Tells JPEG from PNG by the leading bytes of an open file, then takes width and height from the
 * header of the format found. One SourceBytes carries the descriptor, the position and the last
 * read error through the whole path, from read_header_of into read_jpeg_size or read_png_size.
 * Both size readers must be entered with the position just past the signature, since neither
 * checks it again.
 */
#include "metadata/image_header.h"

#include <array>
#include <cstring>

#include <unistd.h>

#include "metadata/source_file.h"
#include "native/jpeg_markers.h"

namespace {

constexpr const char* kUnknownFormat = "The image format could not be determined";
constexpr const char* kJpegTruncated = "JPEG header ended before the frame size";
constexpr const char* kJpegBroken = "JPEG header is malformed";
constexpr const char* kJpegZeroSize = "JPEG frame header gives a zero width or height";
constexpr const char* kPngBroken = "PNG header is malformed";

constexpr std::array<uint8_t, 8> kPngSignature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

// PNG stores integers with the most significant byte first: 00 00 01 2C gives 300. The bytes are
// widened before shifting, because a byte promoted to int and shifted by 24 could reach the sign
// bit.
uint32_t be32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Once the content is known, every failure to read its size is the header reader's: a read
// error carries the system's text, running out of bytes the header's.
WorkerError short_read(const SourceBytes& in, const char* header_text) {
    if (in.error != 0) return image_error(os_error_text(in.error));
    return image_error(header_text);
}

// Walks the segments after SOI up to the first start-of-frame marker, which holds the size.
WorkerResult<ImageHeader> read_jpeg_size(SourceBytes& in) {
    for (;;) {
        const auto marker = next_jpeg_marker(in);
        if (!marker) {
            switch (marker.error()) {
            case JpegWalkStop::EndOfData:
                return std::unexpected(short_read(in, kJpegTruncated));
            case JpegWalkStop::BadLength:
                return std::unexpected(image_error(kJpegBroken));
            }
        }
        // The scan or the end of the image came before any frame header, so no size is left to
        // find.
        if (marker->code == kJpegSos || marker->code == kJpegEoi)
            return std::unexpected(image_error(kJpegTruncated));
        if (!jpeg_marker_has_length(marker->code)) continue;
        if (is_jpeg_frame_marker(marker->code)) {
            std::array<uint8_t, 5> sof{};
            // Checked before the read: a shorter segment is malformed even when the file goes on,
            // and reading five bytes would run into the next segment.
            if (marker->payload_length < sof.size())
                return std::unexpected(image_error(kJpegBroken));
            if (!in.read(sof.data(), sof.size()))
                return std::unexpected(short_read(in, kJpegTruncated));
            const JpegFrameSize size = jpeg_frame_size(sof);
            if (size.width == 0 || size.height == 0)
                return std::unexpected(image_error(kJpegZeroSize));
            return ImageHeader{HeaderContent::Jpeg, size.width, size.height};
        }
        // Only the position moves. A skip past the end of the file is not noticed here but when
        // the next marker is read.
        in.pos += marker->payload_length;
    }
}

WorkerResult<ImageHeader> read_png_size(SourceBytes& in) {
    // Signature already read: IHDR must come first, length 13, width then height.
    std::array<uint8_t, 16> ihdr{};
    // The sixteen bytes are the chunk length (0-3), its type (4-7), the width (8-11) and the
    // height (12-15).
    if (!in.read(ihdr.data(), ihdr.size())) return std::unexpected(short_read(in, kPngBroken));
    if (be32(ihdr.data()) != 13 || std::memcmp(ihdr.data() + 4, "IHDR", 4) != 0) {
        return std::unexpected(image_error(kPngBroken));
    }
    const uint32_t width = be32(ihdr.data() + 8);
    const uint32_t height = be32(ihdr.data() + 12);
    if (width == 0 || height == 0) return std::unexpected(image_error(kPngBroken));
    return ImageHeader{HeaderContent::Png, width, height};
}

WorkerResult<ImageHeader> read_header_of(int fd) {
    SourceBytes in;
    in.fd = fd;
    std::array<uint8_t, 8> head{};
    size_t got = 0;
    // The count is tested before next(), so no ninth byte is consumed and read_png_size starts
    // exactly at offset 8.
    for (int c; got < head.size() && (c = in.next()) >= 0; ++got)
        head[got] = static_cast<uint8_t>(c);
    // A short file without a read error goes on, because the JPEG test needs only two bytes: a
    // file of just FF D8 fails later as a truncated JPEG, not as an unknown format.
    if (got < head.size() && in.error != 0) return std::unexpected(io_error_errno(in.error));
    if (got >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
        // Up to eight bytes were consumed above, but the first segment starts right after the two
        // SOI bytes.
        in.pos = 2;
        return read_jpeg_size(in);
    }
    if (got == head.size() && head == kPngSignature) return read_png_size(in);
    return std::unexpected(image_error(kUnknownFormat));
}

} // namespace

WorkerResult<ImageHeader> read_image_header(const std::string& path) {
    auto fd = open_source_file(path);
    if (!fd) return std::unexpected(fd.error());
    // Failures come back as values, so the close below runs for them as well as for a size.
    auto header = read_header_of(*fd);
    ::close(*fd);
    return header;
}
