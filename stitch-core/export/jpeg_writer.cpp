#include "export/jpeg_writer.h"

#include <array>

#include "native/jpeg_encode_bridge.h"

namespace {

// The XMP namespace identifier that marks an APP1 segment as XMP, with its terminating NUL.
constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
static_assert(kXmpSignature.size() + 2 == kXmpApp1Overhead);

WorkerResult<void> check_stream_start(std::span<const uint8_t> jpeg) {
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::unexpected(export_failed("JPEG encoder returned an invalid stream"));
    return {};
}

// SOI and the APP1 segment that carries the packet: everything that precedes the encoder's
// stream after its own SOI.
WorkerResult<std::vector<uint8_t>> xmp_prefix(std::string_view packet) {
    const size_t length = packet.size() + kXmpApp1Overhead;
    if (length > 65535)
        return std::unexpected(
            export_failed("Panorama metadata is too large for a JPEG APP1 segment"));
    std::vector<uint8_t> out;
    out.reserve(4 + length);
    out.insert(out.end(), {0xFF, 0xD8, 0xFF, 0xE1, static_cast<uint8_t>(length >> 8),
                           static_cast<uint8_t>(length & 0xFF)});
    out.insert(out.end(), kXmpSignature.begin(), kXmpSignature.end());
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// Owns the encoder's buffer until the bridge's own free function releases it.
struct EncodedJpeg {
    BridgeJpegStream stream{};
    EncodedJpeg() = default;
    EncodedJpeg(const EncodedJpeg&) = delete;
    EncodedJpeg& operator=(const EncodedJpeg&) = delete;
    ~EncodedJpeg() { bridge_free_jpeg_stream(&stream); }
    std::span<const uint8_t> bytes() const { return {stream.bytes, stream.byte_len}; }
};

WorkerResult<void> encode(EncodedJpeg& out, uint32_t width, uint32_t height,
                          std::span<const uint8_t> rgb, int quality) {
    if (rgb.size() != static_cast<uint64_t>(width) * height * 3)
        return std::unexpected(export_failed("Invalid RGB8 buffer length"));
    std::array<char, 256> err{};
    if (bridge_encode_jpeg(rgb.data(), width, height, quality, &out.stream, err.data(),
                           err.size()) != 0)
        return std::unexpected(export_failed(err.data()));
    return check_stream_start(out.bytes());
}

} // namespace

WorkerResult<std::vector<uint8_t>> embed_xmp_in_jpeg(std::span<const uint8_t> jpeg,
                                                     std::string_view packet) {
    if (auto ok = check_stream_start(jpeg); !ok) return std::unexpected(ok.error());
    auto out = xmp_prefix(packet);
    if (!out) return out;
    out->insert(out->end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

WorkerResult<std::vector<uint8_t>> encode_jpeg_stream(uint32_t width, uint32_t height,
                                                      std::span<const uint8_t> rgb, int quality,
                                                      std::optional<std::string_view> packet) {
    EncodedJpeg jpeg;
    if (auto ok = encode(jpeg, width, height, rgb, quality); !ok)
        return std::unexpected(ok.error());
    if (packet) return embed_xmp_in_jpeg(jpeg.bytes(), *packet);
    return std::vector<uint8_t>(jpeg.bytes().begin(), jpeg.bytes().end());
}

WorkerResult<void> encode_jpeg_rgb8_to(OutputFile& file, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> rgb, int quality,
                                       std::optional<std::string_view> packet) {
    EncodedJpeg jpeg;
    if (auto ok = encode(jpeg, width, height, rgb, quality); !ok) return ok;
    if (!packet) return write_bytes(file, jpeg.bytes());
    // Prefix and encoder stream go out separately: a panorama-sized JPEG is not copied again.
    auto prefix = xmp_prefix(*packet);
    if (!prefix) return std::unexpected(prefix.error());
    if (auto ok = write_bytes(file, *prefix); !ok) return ok;
    return write_bytes(file, jpeg.bytes().subspan(2));
}

WorkerResult<void> encode_jpeg_rgb8(const std::string& path, uint32_t width, uint32_t height,
                                    std::span<const uint8_t> rgb, int quality,
                                    std::optional<std::string_view> packet) {
    // Encode first: a failing encode leaves an existing file at path untouched.
    auto stream = encode_jpeg_stream(width, height, rgb, quality, packet);
    if (!stream) return std::unexpected(stream.error());
    auto file = create_output_file(path, CreateMode::Truncate);
    if (!file) return std::unexpected(file.error());
    if (auto ok = write_bytes(*file, *stream); !ok) return ok;
    return finish_output_file(*file);
}
