#include "export/png_writer.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <zlib.h>

#include "color/srgb.h"
#include "parallel/thread_pool.h"

// The image data is deflated in independent pieces on all cores and joined into the one zlib
// stream PNG asks for: each piece is raw deflate that starts with an empty window and, except
// the last, ends on a sync flush (a byte boundary with no final block), so the pieces concatenate
// into one valid stream; the Adler-32 of the whole comes from the pieces' with adler32_combine.
// The chunks are written here rather than by libpng, which compresses on one core.

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr int kDeflateLevel = 6;
// zlib stream header: deflate with a 32 KiB window, "default" level flag, check bits.
constexpr uint8_t kZlibHeader[2] = {0x78, 0x9C};
// Raw bytes per deflate piece: small pieces spread the work, large ones lose less to the
// empty window at each piece start. A few MiB costs well under 0.1 % in size.
constexpr size_t kPieceBytes = size_t{4} << 20;
constexpr uint32_t kPngMaxDimension = 0x7FFFFFFF;
constexpr size_t kBytesPerPixel = 6; // 16-bit R, G, B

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

void put_be32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

// One chunk: length, type, data, CRC-32 of type and data.
Bytes make_chunk(const char (&type)[5], std::span<const uint8_t> head,
                 std::span<const uint8_t> data = {}, std::span<const uint8_t> tail = {}) {
    Bytes out;
    out.reserve(12 + head.size() + data.size() + tail.size());
    put_be32(out, static_cast<uint32_t>(head.size() + data.size() + tail.size()));
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), tail.begin(), tail.end());
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, out.data() + 4, static_cast<uInt>(out.size() - 4)));
    put_be32(out, crc);
    return out;
}

uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
    return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Writes the filter type byte and the filtered row into out. The filter is the one whose output
// has the smallest sum of absolute signed bytes, libpng's own heuristic.
void filter_row(const uint8_t* row, const uint8_t* prior, size_t len, uint8_t* out,
                uint8_t* scratch) {
    uint8_t* candidates[5] = {scratch, scratch + len, scratch + 2 * len, scratch + 3 * len,
                              scratch + 4 * len};
    uint64_t cost[5] = {0, 0, 0, 0, 0};
    for (size_t i = 0; i < len; ++i) {
        const int x = row[i];
        const int a = i >= kBytesPerPixel ? row[i - kBytesPerPixel] : 0;
        const int b = prior != nullptr ? prior[i] : 0;
        const int c = i >= kBytesPerPixel && prior != nullptr ? prior[i - kBytesPerPixel] : 0;
        const uint8_t f[5] = {static_cast<uint8_t>(x), static_cast<uint8_t>(x - a),
                              static_cast<uint8_t>(x - b), static_cast<uint8_t>(x - ((a + b) >> 1)),
                              static_cast<uint8_t>(x - paeth(a, b, c))};
        for (int k = 0; k < 5; ++k) {
            candidates[k][i] = f[k];
            cost[k] += static_cast<uint64_t>(std::abs(static_cast<int8_t>(f[k])));
        }
    }
    const int best = static_cast<int>(std::min_element(cost, cost + 5) - cost);
    out[0] = static_cast<uint8_t>(best);
    std::memcpy(out + 1, candidates[best], len);
}

struct Piece {
    uint32_t index = 0;
    Bytes deflated;
    uint32_t adler = 1;
    size_t raw_len = 0;
    bool ok = true;
};

// Encodes, filters and deflates rows [first, end). The filter of the first row reads the row
// above it, so pieces match what one serial pass would filter.
bool deflate_rows(const uint16_t* samples, uint32_t width, uint32_t first, uint32_t end,
                  bool last, Piece& piece) {
    const size_t row_samples = size_t{width} * 3;
    const size_t row_bytes = row_samples * 2;
    const uint16_t* table = srgb_table().data();
    Bytes encoded(2 * row_bytes), scratch(5 * row_bytes);
    Bytes raw((end - first) * (row_bytes + 1));
    uint8_t* cur = encoded.data();
    uint8_t* prev = encoded.data() + row_bytes;
    const auto encode = [&](uint32_t y, uint8_t* dst) {
        const uint16_t* src = samples + y * row_samples;
        for (size_t i = 0; i < row_samples; ++i) {
            const uint16_t v = table[src[i]];
            dst[2 * i] = static_cast<uint8_t>(v >> 8); // PNG samples are big-endian
            dst[2 * i + 1] = static_cast<uint8_t>(v & 0xFF);
        }
    };
    if (first > 0) encode(first - 1, prev);
    for (uint32_t y = first; y < end; ++y) {
        encode(y, cur);
        filter_row(cur, y > 0 ? prev : nullptr, row_bytes,
                   raw.data() + size_t{y - first} * (row_bytes + 1), scratch.data());
        std::swap(cur, prev);
    }
    piece.raw_len = raw.size();
    piece.adler = static_cast<uint32_t>(adler32_z(1, raw.data(), raw.size()));

    z_stream z{};
    if (deflateInit2(&z, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    piece.deflated.resize(deflateBound(&z, raw.size()) + 16);
    z.next_in = raw.data();
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = piece.deflated.data();
    z.avail_out = static_cast<uInt>(piece.deflated.size());
    const int rc = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = (last ? rc == Z_STREAM_END : rc == Z_OK) && z.avail_in == 0;
    piece.deflated.resize(piece.deflated.size() - z.avail_out);
    deflateEnd(&z);
    return ok;
}

Bytes header_chunks(uint32_t width, uint32_t height, std::optional<std::string_view> packet) {
    Bytes out(kSignature, kSignature + 8);
    Bytes ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    // Bit depth 16, colour type 2 (RGB), deflate, adaptive filtering, not interlaced.
    for (uint8_t b : {16, 2, 0, 0, 0})
        ihdr.push_back(b);
    const Bytes chunk = make_chunk("IHDR", ihdr);
    out.insert(out.end(), chunk.begin(), chunk.end());
    if (packet) {
        // Keyword, NUL, compression flag 0 and method 0, empty language tag and translated
        // keyword (each NUL-terminated), then the text as it is.
        Bytes head(kPngXmpKeyword.begin(), kPngXmpKeyword.end());
        for (uint8_t b : {0, 0, 0, 0, 0})
            head.push_back(b);
        const Bytes itxt = make_chunk(
            "iTXt", head,
            std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size()));
        out.insert(out.end(), itxt.begin(), itxt.end());
    }
    return out;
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
    if (width == 0 || height == 0 || width > kPngMaxDimension || height > kPngMaxDimension)
        return std::unexpected(export_failed("Invalid PNG image size"));
    if (auto ok = write_bytes(file, header_chunks(width, height, packet)); !ok) return ok;

    const size_t row_bytes = size_t{width} * kBytesPerPixel + 1;
    const uint32_t rows_per_piece =
        static_cast<uint32_t>(std::clamp<size_t>(kPieceBytes / row_bytes, 1, height));
    const uint32_t pieces = (height + rows_per_piece - 1) / rows_per_piece;

    WorkerResult<void> result;
    uint32_t adler = 1;
    const auto compress = [&](uint32_t k) {
        Piece p;
        p.index = k;
        const uint32_t first = k * rows_per_piece;
        const uint32_t end = std::min(height, first + rows_per_piece);
        p.ok = deflate_rows(samples.data(), width, first, end, k + 1 == pieces, p);
        return p;
    };
    const auto append = [&](uint32_t, Piece p) {
        if (!p.ok) {
            result = std::unexpected(export_failed("zlib compression failed"));
        } else {
            adler = static_cast<uint32_t>(
                adler32_combine(adler, p.adler, static_cast<z_off_t>(p.raw_len)));
            Bytes trailer;
            if (p.index + 1 == pieces) put_be32(trailer, adler);
            const std::span<const uint8_t> head =
                p.index == 0 ? std::span<const uint8_t>(kZlibHeader) : std::span<const uint8_t>{};
            result = write_bytes(file, make_chunk("IDAT", head, p.deflated, trailer));
        }
        return result.has_value();
    };
    parallel_in_order(pieces, 0, compress, append);
    if (!result) return result;
    return write_bytes(file, make_chunk("IEND", {}));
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
