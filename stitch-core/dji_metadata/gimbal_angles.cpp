#include "dji_metadata/gimbal_angles.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include <unistd.h>

#include "metadata/source_file.h"
#include "native/jpeg_markers.h"
#include "protocol/utf8.h"

namespace {

constexpr std::string_view kGimbalMarker = "drone-dji:GimbalPitchDegree";
constexpr std::string_view kGimbalPrefix = "Gimbal";
constexpr uint16_t kXmpTag = 700;
constexpr uint32_t kMaxIfdEntries = 1024;
constexpr uint32_t kMaxTiffPacket = 2u * 1024 * 1024;
constexpr float kMaxAngleDegrees = 360.0f;

// Missing or unreadable metadata is never an error: a file that cannot be opened as a regular
// file (a FIFO included, which must not block us) simply has no angles.
SourceFile open_read_only(const std::string& path) {
    auto f = open_source_stream(path);
    return f ? std::move(*f) : nullptr;
}

struct ByteOrder {
    bool big = false;
    uint32_t u16(const uint8_t* p) const {
        return big ? (uint32_t{p[0]} << 8) | p[1] : (uint32_t{p[1]} << 8) | p[0];
    }
    uint32_t u32(const uint8_t* p) const {
        return big ? (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]
                   : (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
};

// Decimal float with an optional sign; the whole text must be the number.
std::optional<float> parse_decimal_float(std::string_view text) {
    // from_chars takes a minus but no plus; DJI writes "+0.00".
    if (text.size() > 1 && text.front() == '+' && text[1] != '-' && text[1] != '+') {
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const char* end = text.data() + text.size();
    float value = 0.0f;
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (ec == std::errc::result_out_of_range) {
        // Past the float range: a float parse gives infinity when too large and zero when too
        // small. Ask a wider parse which one it is, or the exponent's sign when that overflows
        // too.
        if (ptr != end) return std::nullopt;
        double wide = 0.0;
        const auto wider = std::from_chars(text.data(), end, wide);
        const size_t e = text.find_first_of("eE");
        const bool tiny = wider.ec == std::errc{} ? std::fabs(wide) < 1.0
                                                  : e != std::string_view::npos &&
                                                        e + 1 < text.size() && text[e + 1] == '-';
        const bool negative = text.front() == '-';
        if (tiny) return negative ? -0.0f : 0.0f;
        return negative ? -std::numeric_limits<float>::infinity()
                        : std::numeric_limits<float>::infinity();
    }
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::string concat(std::string_view a, std::string_view b, std::string_view c) {
    std::string out;
    out.reserve(a.size() + b.size() + c.size());
    out.append(a).append(b).append(c);
    return out;
}

// The APP1 payload that holds the DJI packet, among the segments before the first scan.
std::optional<std::vector<uint8_t>> find_xmp_in_jpeg_of(int fd) {
    SourceBytes in;
    in.fd = fd;
    if (in.next() != 0xFF || in.next() != 0xD8) return std::nullopt;
    for (;;) {
        const auto segment = next_jpeg_marker(in);
        if (!segment || segment->code == kJpegSos || segment->code == kJpegEoi) return std::nullopt;
        if (!jpeg_marker_has_length(segment->code)) continue;
        if (segment->code == 0xE1) { // APP1
            std::vector<uint8_t> payload(segment->payload_length);
            if (!in.read(payload.data(), payload.size())) return std::nullopt;
            const std::string_view text(reinterpret_cast<const char*>(payload.data()),
                                        payload.size());
            if (contains_gimbal_marker(text)) return payload;
            continue;
        }
        in.pos += segment->payload_length;
    }
}

} // namespace

bool contains_gimbal_marker(std::string_view bytes) {
    return bytes.find(kGimbalMarker) != std::string_view::npos;
}

std::optional<float> read_dji_xmp_number(std::string_view packet, std::string_view name) {
    const std::string attribute = concat("drone-dji:", name, "=\"");
    if (const size_t at = packet.find(attribute); at != std::string_view::npos) {
        const size_t start = at + attribute.size();
        const size_t close = packet.find('"', start);
        if (close == std::string_view::npos) return std::nullopt;
        // The attribute form decides alone: a bad value here does not fall back to elements.
        return parse_decimal_float(packet.substr(start, close - start));
    }
    const std::string open_tag = concat("<drone-dji:", name, ">");
    const std::string close_tag = concat("</drone-dji:", name, ">");
    const size_t open = packet.find(open_tag);
    if (open == std::string_view::npos) return std::nullopt;
    const size_t start = open + open_tag.size();
    const size_t close = packet.find(close_tag, start);
    if (close == std::string_view::npos) return std::nullopt;
    return parse_decimal_float(trim_unicode_white_space(packet.substr(start, close - start)));
}

std::optional<DjiAngles> read_dji_angle_triple(std::string_view packet, std::string_view prefix) {
    const std::string base(prefix);
    const auto yaw = read_dji_xmp_number(packet, base + "YawDegree");
    if (!yaw) return std::nullopt;
    const auto pitch = read_dji_xmp_number(packet, base + "PitchDegree");
    if (!pitch) return std::nullopt;
    const auto roll = read_dji_xmp_number(packet, base + "RollDegree");
    if (!roll) return std::nullopt;
    return DjiAngles{*yaw, *pitch, *roll};
}

std::optional<std::vector<uint8_t>> find_xmp_in_tiff(const std::string& path) {
    SourceFile f = open_read_only(path);
    if (!f) return std::nullopt;
    uint8_t head[8];
    if (!read_exact(f.get(), head, sizeof head)) return std::nullopt;
    if (head[0] != head[1] || (head[0] != 'I' && head[0] != 'M')) return std::nullopt;
    const ByteOrder order{head[0] == 'M'};
    if (order.u16(head + 2) != 42) return std::nullopt;
    const uint32_t ifd0 = order.u32(head + 4);
    if (std::fseek(f.get(), static_cast<long>(ifd0), SEEK_SET) != 0) return std::nullopt;
    uint8_t count_bytes[2];
    if (!read_exact(f.get(), count_bytes, sizeof count_bytes)) return std::nullopt;
    const uint32_t entries = order.u16(count_bytes);
    if (entries > kMaxIfdEntries) return std::nullopt;
    for (uint32_t i = 0; i < entries; ++i) {
        uint8_t entry[12];
        if (!read_exact(f.get(), entry, sizeof entry)) return std::nullopt;
        if (order.u16(entry) != kXmpTag) continue;
        const uint32_t type = order.u16(entry + 2);
        const uint32_t count = order.u32(entry + 4);
        // BYTE, ASCII or UNDEFINED: one byte per element, so count is the packet length.
        if ((type != 1 && type != 2 && type != 7) || count == 0 || count > kMaxTiffPacket) {
            return std::nullopt;
        }
        if (count <= 4) return std::vector<uint8_t>(entry + 8, entry + 8 + count);
        if (std::fseek(f.get(), static_cast<long>(order.u32(entry + 8)), SEEK_SET) != 0) {
            return std::nullopt;
        }
        std::vector<uint8_t> packet(count);
        if (!read_exact(f.get(), packet.data(), count)) return std::nullopt;
        return packet;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> find_xmp_in_jpeg(const std::string& path) {
    auto fd = open_source_file(path);
    if (!fd) return std::nullopt;
    auto packet = find_xmp_in_jpeg_of(*fd);
    ::close(*fd);
    return packet;
}

std::optional<DjiAngles> read_gimbal_angles(const std::string& path) {
    auto packet = find_xmp_in_tiff(path);
    if (!packet) packet = find_xmp_in_jpeg(path);
    if (!packet) return std::nullopt;
    // Only ASCII needles and ASCII numbers are looked for, so the bytes are searched as they are:
    // replacing invalid UTF-8 first would not change any match.
    const std::string_view text(reinterpret_cast<const char*>(packet->data()), packet->size());
    const auto angles = read_dji_angle_triple(text, kGimbalPrefix);
    if (!angles) return std::nullopt;
    for (const float v : {angles->yaw, angles->pitch, angles->roll}) {
        if (!std::isfinite(v) || std::fabs(v) > kMaxAngleDegrees) return std::nullopt;
    }
    return angles;
}
