#include "export/jpeg_writer.h"

#include <algorithm>
#include <array>
#include <functional>

#include "native/jpeg_encode_bridge.h"
#include "parallel/thread_pool.h"

namespace {

// The XMP namespace identifier that marks an APP1 segment as XMP, with its terminating NUL.
constexpr std::string_view kXmpSignature{"http://ns.adobe.com/xap/1.0/\0", 29};
static_assert(kXmpSignature.size() + 2 == kXmpApp1Overhead);

// Pixels per strip: large enough that the per-strip set-up and the restart markers cost nothing
// measurable, small enough to spread a preview-sized image over a few cores.
constexpr uint64_t kStripPixels = uint64_t{1} << 20;
constexpr uint32_t kMaxRestartInterval = 65535;

constexpr uint8_t kMarkerSof0 = 0xC0, kMarkerDri = 0xDD, kMarkerSos = 0xDA, kMarkerRst0 = 0xD0,
                  kMarkerEoi = 0xD9;

const char* const kInvalidStream = "JPEG encoder returned an invalid stream";

using Sink = std::function<WorkerResult<void>(std::span<const uint8_t>)>;

WorkerResult<void> check_stream_start(std::span<const uint8_t> jpeg) {
    if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8)
        return std::unexpected(export_failed(kInvalidStream));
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
    EncodedJpeg(EncodedJpeg&& other) noexcept : stream(other.stream) { other.stream = {}; }
    EncodedJpeg(const EncodedJpeg&) = delete;
    EncodedJpeg& operator=(const EncodedJpeg&) = delete;
    ~EncodedJpeg() { bridge_free_jpeg_stream(&stream); }
    std::span<const uint8_t> bytes() const { return {stream.bytes, stream.byte_len}; }
};

WorkerResult<void> encode_rows(EncodedJpeg& out, const uint8_t* rgb, uint32_t width, uint32_t rows,
                               int quality, uint16_t restart_interval) {
    std::array<char, 256> err{};
    if (bridge_encode_jpeg_restart(rgb, width, rows, quality, restart_interval, &out.stream,
                                   err.data(), err.size()) != 0)
        return std::unexpected(export_failed(err.data()));
    return check_stream_start(out.bytes());
}

// The whole stream, with the packet segment in front of the encoder's own segments.
WorkerResult<void> emit_stream(const Sink& sink, std::span<const uint8_t> jpeg,
                               std::optional<std::string_view> packet) {
    if (!packet) return sink(jpeg);
    auto prefix = xmp_prefix(*packet);
    if (!prefix) return std::unexpected(prefix.error());
    if (auto ok = sink(*prefix); !ok) return ok;
    return sink(jpeg.subspan(2));
}

struct StripPlan {
    uint32_t rows_per_strip = 0;
    uint32_t strips = 0;
    uint16_t restart_interval = 0; // MCUs per strip
};

StripPlan plan_strips(uint32_t width, uint32_t height, int quality, uint32_t rows_per_strip) {
    uint32_t mcu_width = 8, mcu_height = 8;
    bridge_jpeg_mcu_size(quality, &mcu_width, &mcu_height);
    const uint32_t mcus_per_row = (width + mcu_width - 1) / mcu_width;
    const uint32_t max_mcu_rows = std::max(1u, kMaxRestartInterval / std::max(1u, mcus_per_row));
    const uint32_t mcu_rows =
        std::clamp((rows_per_strip + mcu_height - 1) / mcu_height, 1u, max_mcu_rows);
    StripPlan plan;
    plan.rows_per_strip = mcu_rows * mcu_height;
    plan.strips = (height + plan.rows_per_strip - 1) / plan.rows_per_strip;
    plan.restart_interval = static_cast<uint16_t>(std::min(mcu_rows * mcus_per_row, 65535u));
    return plan;
}

// Where a strip's stream keeps what the join needs: its header (SOI up to the end of the SOS
// segment), the frame height field inside it, and the entropy-coded data before EOI.
struct StripLayout {
    size_t height_at = 0;
    size_t scan_begin = 0;
    size_t scan_end = 0;
};

// Accepts only what the join relies on: one baseline frame, the expected restart interval,
// one scan ended by EOI.
WorkerResult<StripLayout> strip_layout(std::span<const uint8_t> jpeg, uint16_t restart_interval) {
    const auto invalid = [] { return std::unexpected(export_failed(kInvalidStream)); };
    if (jpeg.size() < 4 || jpeg[jpeg.size() - 2] != 0xFF || jpeg.back() != kMarkerEoi)
        return invalid();
    StripLayout layout;
    bool baseline = false, interval = false;
    size_t at = 2;
    while (at + 4 <= jpeg.size()) {
        if (jpeg[at] != 0xFF) return invalid();
        const uint8_t marker = jpeg[at + 1];
        const size_t length = (size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
        if (length < 2 || at + 2 + length > jpeg.size()) return invalid();
        if (marker >= 0xC1 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return invalid(); // a frame other than baseline
        if (marker == kMarkerSof0) {
            if (length < 8) return invalid();
            baseline = true;
            layout.height_at = at + 5;
        }
        if (marker == kMarkerDri) {
            if (length != 4) return invalid();
            interval = ((jpeg[at + 4] << 8) | jpeg[at + 5]) == restart_interval;
        }
        at += 2 + length;
        if (marker == kMarkerSos) {
            if (!baseline || !interval) return invalid();
            layout.scan_begin = at;
            layout.scan_end = jpeg.size() - 2;
            if (layout.scan_begin > layout.scan_end) return invalid();
            return layout;
        }
    }
    return invalid();
}

// A strip as the pool hands it to the joining stage.
struct EncodedStrip {
    EncodedJpeg jpeg;
    WorkerResult<void> ok;
};

// What the joining stage carries from strip to strip.
struct StripJoin {
    const Sink& sink;
    const StripPlan& plan;
    uint32_t height = 0;
    std::optional<std::string_view> packet;
    std::vector<uint8_t> header; // strip 0's, with the full image height
    size_t height_at = 0;
};

// Appends strip k. Strip 0's header stands for all: every later strip must carry the same header
// apart from its own height, so all strips share one set of tables. Each later strip is preceded
// by the restart marker that ends the previous interval; the last one is followed by EOI.
WorkerResult<void> join_strip(StripJoin& join, uint32_t k, const EncodedJpeg& strip) {
    const auto bytes = strip.bytes();
    auto layout = strip_layout(bytes, join.plan.restart_interval);
    if (!layout) return std::unexpected(layout.error());
    const auto own_header = bytes.first(layout->scan_begin);
    if (k == 0) {
        join.header.assign(own_header.begin(), own_header.end());
        join.height_at = layout->height_at;
        join.header[join.height_at] = static_cast<uint8_t>(join.height >> 8);
        join.header[join.height_at + 1] = static_cast<uint8_t>(join.height & 0xFF);
        if (auto ok = emit_stream(join.sink, join.header, join.packet); !ok) return ok;
    } else {
        const size_t at = join.height_at;
        if (layout->height_at != at || own_header.size() != join.header.size() ||
            !std::equal(own_header.begin(), own_header.begin() + at, join.header.begin()) ||
            !std::equal(own_header.begin() + at + 2, own_header.end(),
                        join.header.begin() + at + 2))
            return std::unexpected(export_failed(kInvalidStream));
        // Restart markers count RST0..RST7 and wrap.
        const uint8_t restart[2] = {0xFF, static_cast<uint8_t>(kMarkerRst0 + (k - 1) % 8)};
        if (auto ok = join.sink(restart); !ok) return ok;
    }
    const auto scan = bytes.subspan(layout->scan_begin, layout->scan_end - layout->scan_begin);
    if (auto ok = join.sink(scan); !ok) return ok;
    if (k + 1 < join.plan.strips) return {};
    const uint8_t eoi[2] = {0xFF, kMarkerEoi};
    return join.sink(eoi);
}

// Strips are encoded on the pool and joined in order as they arrive, so only a few are held at
// once and the sink can write the file while later strips are still being encoded.
WorkerResult<void> encode_in_strips(const Sink& sink, uint32_t width, uint32_t height,
                                    std::span<const uint8_t> rgb, int quality,
                                    const StripPlan& plan, std::optional<std::string_view> packet) {
    const size_t row_bytes = size_t{width} * 3;
    StripJoin join{sink, plan, height, packet, {}, 0};
    WorkerResult<void> result;
    const auto encode_strip = [&](uint32_t k) {
        const uint32_t first = k * plan.rows_per_strip;
        const uint32_t rows = std::min(plan.rows_per_strip, height - first);
        EncodedStrip strip;
        strip.ok = encode_rows(strip.jpeg, rgb.data() + first * row_bytes, width, rows, quality,
                               plan.restart_interval);
        return strip;
    };
    parallel_in_order(plan.strips, 0, encode_strip, [&](uint32_t k, EncodedStrip strip) {
        result = strip.ok ? join_strip(join, k, strip.jpeg) : strip.ok;
        return result.has_value();
    });
    return result;
}

WorkerResult<void> encode_to(const Sink& sink, uint32_t width, uint32_t height,
                             std::span<const uint8_t> rgb, int quality, uint32_t rows_per_strip,
                             std::optional<std::string_view> packet) {
    if (rgb.size() != static_cast<uint64_t>(width) * height * 3)
        return std::unexpected(export_failed("Invalid RGB8 buffer length"));
    const StripPlan plan = plan_strips(width, height, quality, rows_per_strip);
    if (plan.strips > 1 && width > 0 && width <= 65535 && height <= 65535 && quality >= 1 &&
        quality <= 100)
        return encode_in_strips(sink, width, height, rgb, quality, plan, packet);
    EncodedJpeg jpeg;
    if (auto ok = encode_rows(jpeg, rgb.data(), width, height, quality, 0); !ok) return ok;
    return emit_stream(sink, jpeg.bytes(), packet);
}

WorkerResult<std::vector<uint8_t>> encode_in_memory(uint32_t width, uint32_t height,
                                                    std::span<const uint8_t> rgb, int quality,
                                                    uint32_t rows_per_strip,
                                                    std::optional<std::string_view> packet) {
    std::vector<uint8_t> out;
    const Sink append = [&out](std::span<const uint8_t> bytes) -> WorkerResult<void> {
        out.insert(out.end(), bytes.begin(), bytes.end());
        return {};
    };
    if (auto ok = encode_to(append, width, height, rgb, quality, rows_per_strip, packet); !ok)
        return std::unexpected(ok.error());
    return out;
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

uint32_t jpeg_rows_per_strip(uint32_t width, int quality) {
    const uint64_t rows = kStripPixels / std::max(1u, width);
    return plan_strips(width, 1, quality, static_cast<uint32_t>(std::max<uint64_t>(rows, 1)))
        .rows_per_strip;
}

WorkerResult<std::vector<uint8_t>>
encode_jpeg_stream_in_strips(uint32_t width, uint32_t height, std::span<const uint8_t> rgb,
                             int quality, uint32_t rows_per_strip,
                             std::optional<std::string_view> packet) {
    return encode_in_memory(width, height, rgb, quality, rows_per_strip, packet);
}

WorkerResult<std::vector<uint8_t>> encode_jpeg_stream(uint32_t width, uint32_t height,
                                                      std::span<const uint8_t> rgb, int quality,
                                                      std::optional<std::string_view> packet) {
    return encode_in_memory(width, height, rgb, quality, jpeg_rows_per_strip(width, quality),
                            packet);
}

WorkerResult<void> encode_jpeg_rgb8_to(OutputFile& file, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> rgb, int quality,
                                       std::optional<std::string_view> packet) {
    // Strips go to the file as they are joined: a panorama-sized JPEG is never held whole.
    const Sink write = [&file](std::span<const uint8_t> bytes) { return write_bytes(file, bytes); };
    return encode_to(write, width, height, rgb, quality, jpeg_rows_per_strip(width, quality),
                     packet);
}

WorkerResult<void> encode_jpeg_rgb8_to(OutputFile& file, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> rgb, int quality,
                                       uint32_t rows_per_strip,
                                       std::optional<std::string_view> packet) {
    const Sink write = [&file](std::span<const uint8_t> bytes) { return write_bytes(file, bytes); };
    return encode_to(write, width, height, rgb, quality, rows_per_strip, packet);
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
