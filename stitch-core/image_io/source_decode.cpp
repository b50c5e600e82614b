#include "image_io/source_decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "color/srgb.h"
#include "image_io/bridge_text.h"
#include "image_io/dng_develop.h"
#include "metadata/image_header.h"
#include "metadata/source_file.h"
#include "native/decode_bridge.h"
#include "native/jpeg_markers.h"
#include "parallel/thread_pool.h"
#include "protocol/utf8.h"

namespace {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Reads the JPEG source with a bound on what it holds. The markers are walked first, as libjpeg
// walks them (stray bytes between markers skipped) but reading only the markers themselves and
// the segments the decoder uses, up to the first scan's header. What is then held is what the
// declared image can need: the header (verbatim, or when it is huge, only the segments the decoder
// uses) and at most a generous worst case of compressed data per declared pixel. A tail of any
// length after the image, or a giant header in front of a frame too large to decode, no longer
// costs its size in memory.
constexpr uint64_t kVerbatimHeaderLimit = uint64_t{16} << 20;
// Far above any real JPEG (under 8 bytes per pixel even at quality 100 with noise).
constexpr uint64_t kScanBytesPerPixel = 64;
constexpr uint64_t kScanBytesMargin = uint64_t{64} << 20;
// When the walk cannot make sense of the markers, the decoder gets this much to say why.
constexpr uint64_t kUnwalkedReadLimit = uint64_t{64} << 20;

struct JpegLayout {
    JpegFrameSize frame;
    uint64_t scan_start = 0; // just after the first scan's header
    // The segments libjpeg uses before the first scan (frame, tables, restart interval, the JFIF
    // and Adobe markers that decide the colour space, the scan header itself), in file order,
    // taken in as the walk passes them while they fit under kVerbatimHeaderLimit; used_bytes
    // counts them all.
    std::vector<uint8_t> used;
    uint64_t used_bytes = 0;
    // The last run of stray bytes before a marker, which libjpeg warns about.
    uint64_t stray_bytes = 0;
    uint8_t stray_marker = 0;
};

// nullopt when the walk meets anything libjpeg would refuse or that ends the header early; the
// decoder then reports it in its own words.
std::optional<JpegLayout> walk_jpeg_markers(SourceBytes& in) {
    if (in.next() != 0xFF || in.next() != kJpegSoi) return std::nullopt;
    JpegLayout layout;
    bool saw_frame = false;
    for (;;) {
        const auto marker = next_jpeg_marker(in);
        if (!marker) return std::nullopt;
        const uint8_t code = marker->code;
        if (marker->stray_bytes > 0) {
            layout.stray_bytes = marker->stray_bytes;
            layout.stray_marker = code;
        }
        if ((code >= 0xD0 && code <= 0xD7) || code == 0x01) continue; // RSTn, TEM
        const bool frame = is_jpeg_frame_marker(code);
        const bool known = frame || code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD ||
                           code == kJpegSos || code == 0xDC || (code >= 0xE0 && code <= 0xEF) ||
                           code == 0xFE;
        if (!known) return std::nullopt; // SOI again, EOI, or a marker libjpeg does not know
        const uint64_t payload = in.pos;
        if (frame) {
            if (saw_frame || marker->payload_length < 5) return std::nullopt;
            saw_frame = true;
            std::array<uint8_t, 5> head{};
            if (!in.read(head.data(), head.size())) return std::nullopt;
            layout.frame = jpeg_frame_size(head);
            in.pos = payload;
        }
        const bool used = frame || code == 0xC4 || code == 0xCC || code == 0xDB || code == 0xDD ||
                          code == kJpegSos || code == 0xE0 || code == 0xEE;
        if (used) {
            layout.used_bytes += uint64_t{marker->payload_length} + 4;
            if (layout.used_bytes <= kVerbatimHeaderLimit) {
                const uint32_t length = marker->payload_length + 2;
                const size_t at = layout.used.size();
                layout.used.insert(
                    layout.used.end(),
                    {0xFF, code, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)});
                layout.used.resize(at + 4 + marker->payload_length);
                if (!in.read(layout.used.data() + at + 4, marker->payload_length))
                    return std::nullopt;
            }
        }
        in.pos = payload + marker->payload_length;
        if (code == kJpegSos) {
            if (!saw_frame || in.pos > in.size) return std::nullopt;
            layout.scan_start = in.pos;
            return layout;
        }
    }
}

// Appends count bytes of the file from offset (fewer at its end).
WorkerResult<void> append_file_bytes(int fd, uint64_t offset, uint64_t count,
                                     std::vector<uint8_t>& out) {
    const size_t at = out.size();
    out.resize(at + count);
    uint64_t done = 0;
    while (done < count) {
        const ssize_t n =
            ::pread(fd, out.data() + at + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_errno(errno));
        }
        if (n == 0) break;
        done += static_cast<uint64_t>(n);
    }
    out.resize(at + done);
    return {};
}

// A JPEG source as held for its decode, with the size its frame header declares when the walk
// found one the decoder can take: only a hint for sizing buffers, the decoder has the last word.
struct HeldJpeg {
    std::vector<uint8_t> bytes;
    std::optional<JpegFrameSize> frame;
};

WorkerResult<HeldJpeg> read_jpeg_bounded(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_error_errno(errno));
    SourceBytes in;
    in.fd = fd;
    in.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    HeldJpeg held;
    std::vector<uint8_t>& bytes = held.bytes;
    const std::optional<JpegLayout> layout = walk_jpeg_markers(in);
    if (!layout) {
        if (auto ok = append_file_bytes(fd, 0, std::min(in.size, kUnwalkedReadLimit), bytes); !ok)
            return std::unexpected(ok.error());
        return held;
    }
    // A frame the decoder refuses by its size needs no scan data to be refused.
    const uint64_t pixels = uint64_t{layout->frame.width} * layout->frame.height;
    const bool decodable = pixels > 0 && pixels <= (uint64_t{1} << 28);
    if (decodable) held.frame = layout->frame;
    const uint64_t scan_bytes = decodable ? std::min(in.size - layout->scan_start,
                                                     pixels * kScanBytesPerPixel + kScanBytesMargin)
                                          : 0;
    if (layout->scan_start <= kVerbatimHeaderLimit) {
        bytes.reserve(layout->scan_start + scan_bytes);
        if (auto ok = append_file_bytes(fd, 0, layout->scan_start + scan_bytes, bytes); !ok)
            return std::unexpected(ok.error());
        return held;
    }
    if (layout->used_bytes > kVerbatimHeaderLimit) {
        // Tables beyond any need: let the decoder speak on what fits.
        if (auto ok = append_file_bytes(fd, 0, kUnwalkedReadLimit, bytes); !ok)
            return std::unexpected(ok.error());
        return held;
    }
    if (layout->stray_bytes > 0) {
        // Left out of the shortened header, the stray bytes would no longer draw libjpeg's
        // warning, which fails even the header's reading; give that answer in libjpeg's words.
        // Its counter is 32 bits wide.
        char text[96];
        std::snprintf(text, sizeof text,
                      "Corrupt JPEG data: %u extraneous bytes before marker 0x%02x",
                      static_cast<unsigned>(layout->stray_bytes & 0xFFFFFFFFu),
                      unsigned{layout->stray_marker});
        return std::unexpected(jpeg_decode_failed(text));
    }
    bytes.reserve(2 + layout->used.size() + scan_bytes);
    bytes.push_back(0xFF);
    bytes.push_back(kJpegSoi);
    bytes.insert(bytes.end(), layout->used.begin(), layout->used.end());
    if (auto ok = append_file_bytes(fd, layout->scan_start, scan_bytes, bytes); !ok)
        return std::unexpected(ok.error());
    return held;
}

WorkerResult<HeldJpeg> read_jpeg_source(const std::string& path) {
    auto opened = open_source_file(path);
    if (!opened) return std::unexpected(opened.error());
    const int fd = *opened;
    auto held = read_jpeg_bounded(fd);
    ::close(fd);
    return held;
}

// Sizes `v` to n floats and touches every page now. The pixel allocator asks for huge pages:
// one fault per 2 MiB instead of per 4 KiB is most of the cost of a fresh 768 MiB buffer. One
// write per small page faults it in (the kernel hands it over zeroed); filling every sample
// as well would only add a pass over memory the conversion overwrites anyway. With `stop` given,
// the touching gives up (false, the buffer only partly faulted in) once it is set.
bool fault_in_floats(PixelBuffer<float>& v, size_t n, const std::atomic<bool>* stop = nullptr) {
    v.resize(n);
    constexpr size_t kPageFloats = 4096 / sizeof(float);
    constexpr size_t kHugePageFloats = (size_t{2} << 20) / sizeof(float);
    float* p = v.data();
    for (size_t i = 0; i < n; i += kPageFloats) {
        if (stop != nullptr && i % kHugePageFloats == 0 && stop->load(std::memory_order_relaxed))
            return false;
        p[i] = 0.0f;
    }
    return true;
}

// sRGB-encoded 8-bit samples to linear floats through a 256-entry table, in parallel row bands.
// Each output value depends only on its input byte, so the bands need no coordination. With a
// reduced copy to make (`reduced` sized for `factor`), each band also gives that copy's rows for
// its whole blocks while its floats are still in the caches: bands hold whole blocks.
void convert_u8_to_linear(const uint8_t* src, float* dst, uint32_t width, uint32_t height,
                          LinearImage* reduced = nullptr, uint32_t factor = 1) {
    std::array<float, 256> curve{};
    for (size_t v = 0; v < curve.size(); ++v)
        curve[v] = srgb_u8_to_linear(static_cast<uint8_t>(v));
    const size_t row = size_t{width} * 3;
    uint32_t rows_per_band = std::max<uint32_t>(1, (1u << 16) / std::max<uint32_t>(1, width));
    rows_per_band = (rows_per_band + factor - 1) / factor * factor;
    const RgbView full{dst, width, height, row};
    const RgbSpan small = reduced != nullptr
                              ? packed_rgb(reduced->pixels.data(), reduced->width, reduced->height)
                              : RgbSpan{};
    parallel_bands(height, rows_per_band, [&](uint32_t first, uint32_t end) {
        if (reduced == nullptr) {
            for (size_t i = first * row; i < end * row; ++i)
                dst[i] = curve[src[i]];
            return;
        }
        // One block row at a time: its floats are read back while still in the nearest cache.
        for (uint32_t y = first; y < end; y += factor) {
            const uint32_t rows_end = std::min(end, y + factor);
            for (size_t i = y * row; i < rows_end * row; ++i)
                dst[i] = curve[src[i]];
            const uint32_t block = y / factor;
            if (rows_end - y == factor && block < small.height)
                block_mean_rows(small, full, factor, RowRange{block, block + 1});
        }
    });
}

// An image of `source`'s metadata and its size divided by `factor`, its pixels not yet written.
LinearImage reduced_shell(const LinearImage& source, uint32_t width, uint32_t height,
                          uint32_t factor) {
    LinearImage out;
    out.width = width / factor;
    out.height = height / factor;
    out.camera = source.camera;
    out.iso = source.iso;
    out.baseline_exposure_ev = source.baseline_exposure_ev;
    out.format = source.format;
    out.pixels.resize(size_t{out.width} * out.height * 3);
    return out;
}

// Frees a bridge buffer on every path out of the decode, success or failure.
template <class Record, void (*Free)(Record*)> struct BridgeBuffer {
    Record record{};
    ~BridgeBuffer() { Free(&record); }
};

WorkerResult<ReducedSource> decode_jpeg_source(const std::string& path, uint32_t min_side) {
    auto held = read_jpeg_source(path);
    if (!held) return std::unexpected(held.error());
    const std::vector<uint8_t>& bytes = held->bytes;
    // Faulting in the float buffer costs about as much as the conversion itself; it runs on the
    // pool while the (single-threaded) decoder works, sized from the frame header.
    // A file far too small for its declared frame is not worth a speculative buffer: it would
    // only hold memory while the decoder fails.
    std::optional<PixelBuffer<float>> pixels;
    BridgeBuffer<BridgeJpegImage, bridge_free_jpeg> img;
    std::array<char, kBridgeMessageLength> message{};
    int rc = 0;
    // A failed decode ends the buffer's faulting-in as well: a corrupt file that declares a huge
    // frame would otherwise hold its caller for gigabytes of page faults after its answer is in.
    std::atomic<bool> decode_failed{false};
    const auto decode = [&] {
        rc = bridge_decode_jpeg(bytes.data(), bytes.size(), &img.record, message.data(),
                                message.size());
        if (rc != 0) decode_failed.store(true, std::memory_order_relaxed);
    };
    const uint64_t frame_pixels =
        held->frame ? uint64_t{held->frame->width} * held->frame->height : 0;
    // A camera's photograph holds about one byte per two pixels, a smooth one still well over one
    // per 32; below that the frame is flat (a buffer made after its decode costs it little) or
    // declared larger than its data.
    if (frame_pixels > 0 && bytes.size() >= frame_pixels / 32) {
        pixels.emplace();
        // The side task only touches `pixels`.
        run_beside(
            [&pixels, &decode_failed, n = frame_pixels * 3] {
                try {
                    if (!fault_in_floats(*pixels, n, &decode_failed)) pixels->clear();
                } catch (...) {
                    // Out of memory here is retried, and reported, on the calling thread.
                    pixels->clear();
                    pixels->shrink_to_fit();
                }
            },
            decode);
    } else {
        decode();
    }
    if (rc != 0) {
        if (rc == BRIDGE_OUT_OF_MEMORY)
            return std::unexpected(out_of_memory("decoding the source"));
        return std::unexpected(jpeg_decode_failed(text_from_c(message.data(), message.size())));
    }
    const BridgeJpegImage& r = img.record;
    if (r.rgb == nullptr || r.byte_len != uint64_t{r.width} * r.height * 3) {
        return std::unexpected(jpeg_decode_failed("libjpeg-turbo returned an invalid RGB buffer"));
    }
    if (!pixels.has_value() || pixels->size() != r.byte_len) {
        // No usable guess from the frame header: allocate now, after the decode.
        pixels.emplace();
        fault_in_floats(*pixels, r.byte_len);
    }
    ReducedSource out;
    out.full.pixels = std::move(*pixels);
    out.full.width = r.width;
    out.full.height = r.height;
    out.full.format = SourceFormat::Jpeg;
    out.factor = block_reduction_factor(r.width, r.height, min_side);
    if (out.factor > 1) {
        out.reduced = reduced_shell(out.full, r.width, r.height, out.factor);
        convert_u8_to_linear(r.rgb, out.full.pixels.data(), r.width, r.height, &out.reduced,
                             out.factor);
    } else {
        convert_u8_to_linear(r.rgb, out.full.pixels.data(), r.width, r.height);
    }
    return out;
}

WorkerResult<ReducedSource> decode_dng_source(const std::string& path, uint32_t min_side) {
    auto c_path = dng_path_to_c_string(path);
    if (!c_path) return std::unexpected(c_path.error());
    if (auto ok = refuse_special_file(*c_path); !ok) return std::unexpected(ok.error());
    auto developed = develop_dng(*c_path);
    if (!developed) return std::unexpected(developed.error());
    LinearImage out;
    out.pixels = std::move(developed->pixels);
    out.camera = std::move(developed->camera);
    out.iso = iso_from_bridge(developed->iso_speed);
    out.baseline_exposure_ev = baseline_exposure_from_bridge(developed->baseline_exposure);
    out.width = developed->width;
    out.height = developed->height;
    out.format = SourceFormat::Dng;
    ReducedSource result;
    result.factor = block_reduction_factor(out.width, out.height, min_side);
    if (result.factor > 1) result.reduced = reduce_by_blocks(out, result.factor);
    result.full = std::move(out);
    return result;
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

WorkerResult<ReducedSource> decode_source_with_reduction(const std::string& path,
                                                         uint32_t min_side) {
    auto format = source_format_from_path(path);
    if (!format) return std::unexpected(format.error());
    return *format == SourceFormat::Jpeg ? decode_jpeg_source(path, min_side)
                                         : decode_dng_source(path, min_side);
}

WorkerResult<LinearImage> decode_source(const std::string& path) {
    auto decoded = decode_source_with_reduction(path, 0);
    if (!decoded) return std::unexpected(decoded.error());
    return std::move(decoded->full);
}

uint32_t block_reduction_factor(uint32_t width, uint32_t height, uint32_t min_side) {
    if (min_side == 0) return 1;
    const uint32_t side = std::min(width, height);
    uint32_t factor = 1;
    while (factor < kMaxBlockFactor && side / (2 * factor) >= min_side)
        factor *= 2;
    return factor;
}

void block_mean_rows(RgbSpan dst, RgbView src, uint32_t factor, RowRange rows) {
    const float scale = 1.0f / static_cast<float>(factor * factor);
    // A stretch of blocks at a time: the block's rows are added column by column (runs that
    // vectorise), then each block's columns.
    constexpr uint32_t kChunkSamples = 3 * 8 * 16;
    const uint32_t chunk = std::max(1u, 16 * 8 / factor);
    float columns[kChunkSamples];
    for (uint32_t y = rows.begin; y < rows.end; ++y) {
        float* out = dst.row(y);
        for (uint32_t x0 = 0; x0 < dst.width; x0 += chunk) {
            const uint32_t n = std::min(chunk, dst.width - x0);
            const size_t len = size_t{n} * factor * 3;
            const size_t offset = size_t{x0} * factor * 3;
            const float* top = src.row(y * factor) + offset;
            for (size_t i = 0; i < len; ++i)
                columns[i] = top[i];
            for (uint32_t j = 1; j < factor; ++j) {
                const float* in = src.row(y * factor + j) + offset;
                for (size_t i = 0; i < len; ++i)
                    columns[i] += in[i];
            }
            for (uint32_t x = 0; x < n; ++x)
                for (uint32_t c = 0; c < 3; ++c) {
                    float sum = columns[size_t{x} * factor * 3 + c];
                    for (uint32_t i = 1; i < factor; ++i)
                        sum += columns[(size_t{x} * factor + i) * 3 + c];
                    out[(size_t{x0} + x) * 3 + c] = sum * scale;
                }
        }
    }
}

LinearImage reduce_by_blocks(const LinearImage& source, uint32_t factor) {
    factor = std::clamp(factor, 1u, kMaxBlockFactor);
    LinearImage out = reduced_shell(source, source.width, source.height, factor);
    const RgbView src{source.pixels.data(), source.width, source.height, size_t{source.width} * 3};
    const RgbSpan dst = packed_rgb(out.pixels.data(), out.width, out.height);
    parallel_rows(0, out.height, [&](uint32_t y) {
        block_mean_rows(dst, src, factor, RowRange{y, y + 1});
    });
    return out;
}

bool source_header_reads(const std::string& path) {
    auto format = source_format_from_path(path);
    if (!format) return false;
    switch (*format) {
    case SourceFormat::Jpeg: {
        auto header = read_image_header(path);
        return header && header->content == HeaderContent::Jpeg;
    }
    case SourceFormat::Dng: {
        auto c_path = dng_path_to_c_string(path);
        if (!c_path || !refuse_special_file(*c_path)) return false;
        BridgeDngInfo info{};
        std::array<char, kBridgeMessageLength> message{};
        return bridge_inspect_dng(c_path->c_str(), &info, message.data(), message.size()) == 0;
    }
    }
    return false;
}

std::optional<float> iso_from_bridge(float iso_speed) {
    if (iso_speed > 0.0f && std::isfinite(iso_speed)) return iso_speed;
    return std::nullopt;
}

std::optional<float> baseline_exposure_from_bridge(float baseline_exposure) {
    if (!std::isfinite(baseline_exposure)) return std::nullopt;
    return std::clamp(baseline_exposure, -5.0f, 5.0f);
}
