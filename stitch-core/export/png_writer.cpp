#include "export/png_writer.h"

#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include <png.h>

#include "color/srgb.h"

namespace {

constexpr size_t kWriteBufferSize = 8192;

// Everything libpng's callbacks touch. Built before encoding starts: after a longjmp nothing
// between the error and setjmp is unwound, so no callback may own objects with destructors.
struct PngSink {
    OutputFile* file = nullptr;
    std::vector<uint8_t> buffer;
    size_t used = 0;
    std::optional<WorkerError> io_failure;
    char message[256] = {};
};

bool flush_sink(PngSink& sink) {
    if (sink.used == 0) return true;
    auto ok = write_bytes(*sink.file, std::span<const uint8_t>(sink.buffer.data(), sink.used));
    sink.used = 0;
    if (!ok) {
        sink.io_failure = ok.error();
        return false;
    }
    return true;
}

bool append_to_sink(PngSink& sink, const uint8_t* data, size_t len) {
    while (len > 0) {
        const size_t n = std::min(len, sink.buffer.size() - sink.used);
        std::memcpy(sink.buffer.data() + sink.used, data, n);
        sink.used += n;
        data += n;
        len -= n;
        if (sink.used == sink.buffer.size() && !flush_sink(sink)) return false;
    }
    return true;
}

PngSink& sink_of(png_structp png) {
    return *static_cast<PngSink*>(png_get_io_ptr(png));
}

extern "C" void on_png_write(png_structp png, png_bytep data, size_t len) {
    if (!append_to_sink(sink_of(png), data, len)) png_error(png, "write failed");
}

extern "C" void on_png_flush(png_structp png) {
    if (!flush_sink(sink_of(png))) png_error(png, "write failed");
}

extern "C" void on_png_error(png_structp png, png_const_charp message) {
    auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
    std::snprintf(sink->message, sizeof sink->message, "%s", message ? message : "PNG error");
    png_longjmp(png, 1);
}

extern "C" void on_png_warning(png_structp, png_const_charp) {}

const std::array<uint16_t, 65536>& srgb_table() {
    // The encoding depends on the 16-bit input alone, so one table replaces a power per sample.
    static const auto table = [] {
        std::array<uint16_t, 65536> t{};
        for (uint32_t x = 0; x < t.size(); ++x)
            t[x] = linear_to_srgb_u16(x / 65535.0f);
        return t;
    }();
    return table;
}

struct PngJob {
    uint32_t width = 0;
    uint32_t height = 0;
    const uint16_t* samples = nullptr;
    uint8_t* row = nullptr; // width * 6 bytes
    png_text* text = nullptr;
    const uint16_t* table = nullptr;
};

// Only libpng calls and plain loops run here: an encoder error longjmps back to setjmp.
bool encode_png(png_structp png, png_infop info, const PngJob& job, PngSink* sink) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, sink, on_png_write, on_png_flush);
    png_set_IHDR(png, info, job.width, job.height, 16, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Text set before png_write_info goes out with the header, ahead of the image data.
    if (job.text != nullptr) png_set_text(png, info, job.text, 1);
    png_write_info(png, info);
    const size_t row_samples = static_cast<size_t>(job.width) * 3;
    for (uint32_t y = 0; y < job.height; ++y) {
        const uint16_t* src = job.samples + y * row_samples;
        uint8_t* dst = job.row;
        for (size_t i = 0; i < row_samples; ++i) {
            const uint16_t v = job.table[src[i]];
            *dst++ = static_cast<uint8_t>(v >> 8); // PNG samples are big-endian
            *dst++ = static_cast<uint8_t>(v & 0xFF);
        }
        png_write_row(png, job.row);
    }
    png_write_end(png, nullptr);
    return true;
}

} // namespace

uint16_t png_sample_from_linear(uint16_t linear) {
    return srgb_table()[linear];
}

WorkerResult<void> write_png_rgb16_to(OutputFile& file, uint32_t width, uint32_t height,
                                      std::span<const uint16_t> samples,
                                      std::optional<std::string_view> packet) {
    if (samples.size() != static_cast<uint64_t>(width) * height * 3)
        return std::unexpected(export_failed("Invalid RGB16 buffer length"));

    PngSink sink;
    sink.file = &file;
    sink.buffer.resize(kWriteBufferSize);
    std::vector<uint8_t> row(static_cast<size_t>(width) * 6);
    // png_text wants mutable strings; libpng copies them in png_set_text.
    std::string key(kPngXmpKeyword);
    std::string text_value(packet.value_or(""));
    char empty[1] = {0};
    png_text text{};
    text.compression = PNG_ITXT_COMPRESSION_NONE;
    text.key = key.data();
    text.text = text_value.data();
    text.lang = empty;
    text.lang_key = empty;
    const PngJob job{
        width, height, samples.data(), row.data(), packet ? &text : nullptr, srgb_table().data()};

    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, on_png_error, on_png_warning);
    if (png == nullptr) return std::unexpected(export_failed("libpng could not start"));
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return std::unexpected(export_failed("libpng could not start"));
    }
    const bool encoded = encode_png(png, info, job, &sink);
    png_destroy_write_struct(&png, &info);
    if (!encoded) {
        if (sink.io_failure) return std::unexpected(*sink.io_failure);
        return std::unexpected(export_failed(sink.message));
    }
    if (!flush_sink(sink)) return std::unexpected(*sink.io_failure);
    return {};
}

WorkerResult<void> write_png_rgb16(const std::string& path, uint32_t width, uint32_t height,
                                   std::span<const uint16_t> samples,
                                   std::optional<std::string_view> packet) {
    if (samples.size() != static_cast<uint64_t>(width) * height * 3)
        return std::unexpected(export_failed("Invalid RGB16 buffer length"));
    auto file = create_output_file(path, CreateMode::Truncate);
    if (!file) return std::unexpected(file.error());
    if (auto ok = write_png_rgb16_to(*file, width, height, samples, packet); !ok) return ok;
    return finish_output_file(*file);
}
