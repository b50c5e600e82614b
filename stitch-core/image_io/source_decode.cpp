#include "image_io/source_decode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <span>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_group.h>

#include "color/srgb.h"
#include "metadata/source_file.h"
#include "native/decode_bridge.h"
#include "protocol/utf8.h"

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

WorkerResult<std::vector<uint8_t>> read_whole_file(const std::string& path) {
    auto opened = open_source_file(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    std::vector<uint8_t> bytes;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    std::array<uint8_t, 1 << 16> chunk{};
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            ::close(fd);
            return std::unexpected(io_error_errno(e));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk.data(), chunk.data() + n);
    }
    ::close(fd);
    return bytes;
}

// Width and height from the first SOFn frame header of a JPEG held in memory; nullopt when the
// walk finds none. Only a sizing hint: the decoder's own answer decides.
std::optional<std::pair<uint64_t, uint64_t>> jpeg_frame_size(std::span<const uint8_t> b) {
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const uint8_t marker = b[i + 1];
        if (marker == 0xFF) { // fill byte
            ++i;
            continue;
        }
        const size_t len = (size_t{b[i + 2]} << 8) | b[i + 3];
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                         marker != 0xCC;
        if (sof) {
            if (len < 7 || i + 9 > b.size()) return std::nullopt;
            const uint64_t h = (uint64_t{b[i + 5]} << 8) | b[i + 6];
            const uint64_t w = (uint64_t{b[i + 7]} << 8) | b[i + 8];
            // The decoder refuses more than 2^28 pixels; never allocate for such a frame.
            if (w == 0 || h == 0 || w * h > (uint64_t{1} << 28)) return std::nullopt;
            return std::pair{w, h};
        }
        if (marker == 0xDA || len < 2) return std::nullopt; // scan data before any frame header
        i += 2 + len;
    }
    return std::nullopt;
}

// Sizes `v` to n floats and touches every page now. The pixel allocator asks for huge pages:
// one fault per 2 MiB instead of per 4 KiB is most of the cost of a fresh 768 MiB buffer.
void fault_in_floats(PixelBuffer<float>& v, size_t n) {
    v.assign(n, 0.0f);
}

// sRGB-encoded 8-bit samples to linear floats through a 256-entry table, in parallel row bands.
// Each output value depends only on its input byte, so the bands need no coordination.
void convert_u8_to_linear(const uint8_t* src, float* dst, uint32_t width, uint32_t height) {
    std::array<float, 256> curve{};
    for (size_t v = 0; v < curve.size(); ++v)
        curve[v] = srgb_u8_to_linear(static_cast<uint8_t>(v));
    const size_t row = size_t{width} * 3;
    const uint32_t rows_per_band = std::max<uint32_t>(1, (1u << 16) / std::max<uint32_t>(1, width));
    const uint32_t bands = (height + rows_per_band - 1) / rows_per_band;
    tbb::parallel_for(uint32_t{0}, bands, [&](uint32_t b) {
        const size_t begin = size_t{b} * rows_per_band * row;
        const size_t end = std::min<size_t>(height, size_t{b + 1} * rows_per_band) * row;
        for (size_t i = begin; i < end; ++i)
            dst[i] = curve[src[i]];
    });
}

// Frees a bridge buffer on every path out of the decode, success or failure.
template <class Record, void (*Free)(Record*)> struct BridgeBuffer {
    Record record{};
    ~BridgeBuffer() { Free(&record); }
};

WorkerResult<LinearImage> decode_jpeg_source(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    // Faulting in the float buffer costs about as much as the conversion itself; it runs on the
    // pool while the (single-threaded) decoder works, sized from the frame header.
    // A file far too small for its declared frame is not worth a speculative buffer: it would
    // only hold memory while the decoder fails.
    std::optional<PixelBuffer<float>> pixels;
    tbb::task_group allocation;
    const auto frame = jpeg_frame_size(*bytes);
    // Real photographs hold well over one byte per 256 pixels; even a flat frame about one per 60.
    if (frame && bytes->size() >= frame->first * frame->second / 256) {
        pixels.emplace();
        allocation.run([&pixels, n = frame->first * frame->second * 3] {
            try {
                fault_in_floats(*pixels, n);
            } catch (...) {
                // Out of memory here is retried, and reported, on the calling thread.
                pixels->clear();
                pixels->shrink_to_fit();
            }
        });
    }
    // The task only touches `pixels`; it is joined on every path out of this function.
    struct Join {
        tbb::task_group& group;
        ~Join() { group.wait(); }
    } join{allocation};
    BridgeBuffer<BridgeJpegImage, bridge_free_jpeg> img;
    std::array<char, kBridgeMessageLength> message{};
    if (bridge_decode_jpeg(bytes->data(), bytes->size(), &img.record, message.data(),
                           message.size()) != 0) {
        return std::unexpected(jpeg_decode_failed(text_from_c(message.data(), message.size())));
    }
    const BridgeJpegImage& r = img.record;
    if (r.rgb == nullptr || r.byte_len != uint64_t{r.width} * r.height * 3) {
        return std::unexpected(jpeg_decode_failed("libjpeg-turbo returned an invalid RGB buffer"));
    }
    allocation.wait();
    if (!pixels.has_value() || pixels->size() != r.byte_len) {
        // No usable guess from the frame header: allocate now, after the decode.
        pixels.emplace();
        fault_in_floats(*pixels, r.byte_len);
    }
    LinearImage out;
    out.pixels = std::move(*pixels);
    convert_u8_to_linear(r.rgb, out.pixels.data(), r.width, r.height);
    out.width = r.width;
    out.height = r.height;
    out.format = SourceFormat::Jpeg;
    return out;
}

WorkerResult<LinearImage> decode_dng_source(const std::string& path) {
    auto c_path = dng_path_to_c_string(path);
    if (!c_path) return std::unexpected(c_path.error());
    if (auto ok = refuse_special_file(*c_path); !ok) return std::unexpected(ok.error());
    BridgeBuffer<BridgeDngImage, bridge_free_dng> img;
    img.record.baseline_exposure = std::nanf("");
    std::array<char, kBridgeMessageLength> message{};
    if (bridge_develop_dng(c_path->c_str(), &img.record, message.data(), message.size()) != 0) {
        return std::unexpected(dng_decode_failed(text_from_c(message.data(), message.size())));
    }
    const BridgeDngImage& r = img.record;
    if (r.samples == nullptr || r.sample_count != uint64_t{r.width} * r.height * 3) {
        return std::unexpected(dng_decode_failed("LibRaw returned an unexpected sample count"));
    }
    LinearImage out;
    out.pixels = u16_to_unit_floats(r.samples, r.sample_count);
    out.camera = camera_text_from_c(r.camera, sizeof r.camera);
    out.iso = iso_from_bridge(r.iso_speed);
    out.baseline_exposure_ev = baseline_exposure_from_bridge(r.baseline_exposure);
    out.width = r.width;
    out.height = r.height;
    out.format = SourceFormat::Dng;
    return out;
}

} // namespace

std::string_view file_name_of(std::string_view path) {
    // The last component as a path library sees it: trailing separators and "." components do
    // not count, and ".." or a root has no name.
    for (;;) {
        while (path.size() > 1 && path.back() == '/')
            path.remove_suffix(1);
        const size_t slash = path.rfind('/');
        const std::string_view name =
            slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (name == "." && slash != std::string_view::npos) {
            path = path.substr(0, slash);
            continue;
        }
        if (name.empty() || name == "." || name == "..") return {};
        return name;
    }
}

WorkerResult<SourceFormat> source_format_from_path(std::string_view path) {
    const std::string_view name = file_name_of(path);
    const size_t dot = name.rfind('.');
    // A name that only begins with "." (".jpg") has no extension.
    if (dot != std::string_view::npos && dot != 0) {
        const std::string ext = ascii_lower(name.substr(dot + 1));
        if (ext == "jpg" || ext == "jpeg") return SourceFormat::Jpeg;
        if (ext == "dng") return SourceFormat::Dng;
    }
    return std::unexpected(unsupported_format(lossy_utf8_text(path)));
}

WorkerResult<LinearImage> decode_source(const std::string& path) {
    auto format = source_format_from_path(path);
    if (!format) return std::unexpected(format.error());
    return *format == SourceFormat::Jpeg ? decode_jpeg_source(path) : decode_dng_source(path);
}

WorkerResult<std::string> dng_path_to_c_string(std::string_view path) {
    std::string text = lossy_utf8_text(path);
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(dng_decode_failed("DNG path contains a null byte"));
    }
    return text;
}

std::string text_from_c(const char* buffer, size_t buffer_len) {
    if (buffer == nullptr) return {};
    const size_t len = ::strnlen(buffer, buffer_len);
    return lossy_utf8_text(std::string_view(buffer, len));
}

std::optional<std::string> camera_text_from_c(const char* field, size_t field_len) {
    const std::string text = text_from_c(field, field_len);
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::optional<float> iso_from_bridge(float iso_speed) {
    if (iso_speed > 0.0f && std::isfinite(iso_speed)) return iso_speed;
    return std::nullopt;
}

std::optional<float> baseline_exposure_from_bridge(float baseline_exposure) {
    if (!std::isfinite(baseline_exposure)) return std::nullopt;
    return std::clamp(baseline_exposure, -5.0f, 5.0f);
}

PixelBuffer<float> u16_to_unit_floats(const uint16_t* samples, size_t count) {
    PixelBuffer<float> out(count);
    std::transform(samples, samples + count, out.begin(),
                   [](uint16_t s) { return static_cast<float>(s) / 65535.0f; });
    return out;
}
