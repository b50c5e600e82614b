#include "image_io/source_decode.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Frees a bridge buffer on every path out of the decode, success or failure.
template <class Record, void (*Free)(Record*)> struct BridgeBuffer {
    Record record{};
    ~BridgeBuffer() { Free(&record); }
};

WorkerResult<LinearImage> decode_jpeg_source(const std::string& path) {
    auto bytes = read_whole_file(path);
    if (!bytes) return std::unexpected(bytes.error());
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
    std::array<float, 256> curve{};
    for (size_t v = 0; v < curve.size(); ++v)
        curve[v] = srgb_u8_to_linear(static_cast<uint8_t>(v));
    LinearImage out;
    out.pixels.resize(r.byte_len);
    std::transform(r.rgb, r.rgb + r.byte_len, out.pixels.begin(),
                   [&](uint8_t b) { return curve[b]; });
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

std::vector<float> u16_to_unit_floats(const uint16_t* samples, size_t count) {
    std::vector<float> out(count);
    std::transform(samples, samples + count, out.begin(),
                   [](uint16_t s) { return static_cast<float>(s) / 65535.0f; });
    return out;
}

void drop_linear_image(LinearImage& image) {
    std::vector<float>().swap(image.pixels);
    image.camera.reset();
}
