/*
 * Writes a 16-bit RGB panorama as a classic little-endian TIFF or linear DNG. Data goes to the
 * file front to back: an 8-byte header, the strips, for DNG a preview with its own directory, then
 * the main directory, and only then is the header's directory offset patched. In TIFF mode strips
 * are converted and compressed on several threads, while one ordered step appends them and fills
 * the offset and length lists that the main directory needs. These lists and the file position tie
 * the steps together, so strips must be complete before any directory is built. Each step returns
 * an error that ends the export at once.
 */
#include "export/tiff_writer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include <libdeflate.h>

#include "color/srgb.h"
#include "export/icc_profile.h"
#include "export/prophoto_lanes.h"
#include "image/pixel_buffer.h"
#include "parallel/thread_pool.h"

// Strips and IFD values are written as the host's bytes.
static_assert(std::endian::native == std::endian::little, "the TIFF writer assumes little-endian");

namespace {

using Bytes = std::vector<uint8_t>;

// Field type codes as they go into a directory entry. They fix how a reader splits the value
// bytes, so type, count and value length must agree in each entry built below.
constexpr uint16_t kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7,
                   kSRational = 10;
// 4294967295, the largest number a 32-bit offset or length field can hold. It bounds both file
// positions and the length of a single strip.
constexpr uint64_t kClassicLimit = std::numeric_limits<uint32_t>::max();
constexpr int kDeflateLevel = 6;
constexpr std::string_view kSoftware = "Orbelune Stitcher 0.1";
constexpr std::string_view kUniqueCameraModel = "Orbelune Stitched Linear Panorama";
// Goes into tags 50706 and 50707 alike. Four bytes fit in the directory entry itself, so neither
// needs an out-of-line value.
constexpr uint8_t kDngVersion[4] = {1, 4, 0, 0};
// XYZ (D50 white) to linear sRGB-primary camera values, over 1,000,000.
constexpr int32_t kColorMatrix1[9] = {3133856, -1616867, -490615, -978768, 1916142,
                                      33454,   71945,    -228991, 1405243};

// Appends the low byte first: uint16_t 0x0102 becomes 02 01. The number of bytes follows from the
// argument's type, so callers must pass exactly the width the field has in the file; a plain int
// would add four bytes where a SHORT needs two.
template <class T> void put_le(Bytes& out, T v) {
    for (size_t i = 0; i < sizeof(T); ++i)
        out.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i)));
}

// The count is the number of values, not bytes: {16, 16, 16} gives count 3 and 6 bytes, which
// write_ifd places outside the entry, while a single SHORT stays inline.
TiffEntry short_entry(uint16_t tag, std::initializer_list<uint16_t> values) {
    TiffEntry e{tag, kShort, static_cast<uint32_t>(values.size()), {}};
    for (uint16_t v : values)
        put_le(e.value, v);
    return e;
}

// Takes the strip lists, whose length depends on the image. One strip makes a 4-byte value that is
// stored inline; three strips make 12 bytes that are stored out of line. write_ifd decides this
// from the size alone.
TiffEntry long_entry(uint16_t tag, std::span<const uint32_t> values) {
    TiffEntry e{tag, kLong, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values)
        put_le(e.value, v);
    return e;
}

TiffEntry long_entry(uint16_t tag, std::initializer_list<uint32_t> values) {
    return long_entry(tag, std::span<const uint32_t>(values.begin(), values.size()));
}

// Each value is a numerator followed by the shared denominator, 8 bytes in all, and the count is
// the number of pairs: the nine matrix numbers give count 9 and 72 bytes. A negative numerator
// keeps its two's complement bits through the unsigned cast, so it needs the signed type
// kSRational to read back correctly.
TiffEntry rational_entry(uint16_t tag, uint16_t type, std::span<const int32_t> numerators,
                         uint32_t denominator) {
    TiffEntry e{tag, type, static_cast<uint32_t>(numerators.size()), {}};
    for (int32_t n : numerators) {
        put_le(e.value, static_cast<uint32_t>(n));
        put_le(e.value, denominator);
    }
    return e;
}

// For single-byte types only, since the count is the byte length. The bytes are copied, so the
// source need not outlive the call.
TiffEntry bytes_entry(uint16_t tag, uint16_t type, std::span<const uint8_t> bytes) {
    return TiffEntry{tag, type, static_cast<uint32_t>(bytes.size()),
                     Bytes(bytes.begin(), bytes.end())};
}

// The seventeen entries both modes share.
std::vector<TiffEntry> common_entries(uint32_t width, uint32_t height, TiffMode mode,
                                      std::span<const uint32_t> offsets,
                                      std::span<const uint32_t> lengths) {
    const bool tiff = mode == TiffMode::Tiff;
    const int32_t seventy_two[1] = {72};
    std::vector<TiffEntry> e;
    e.push_back(long_entry(254, {0}));
    e.push_back(long_entry(256, {width}));
    e.push_back(long_entry(257, {height}));
    e.push_back(short_entry(258, {16, 16, 16}));
    // Must match what the strip writers produce: 8 for the zlib streams of write_tiff_strips, 1
    // for the raw samples of write_dng_strips.
    e.push_back(short_entry(259, {static_cast<uint16_t>(tiff ? 8 : 1)}));
    e.push_back(short_entry(262, {static_cast<uint16_t>(tiff ? 2 : 34892)}));
    e.push_back(long_entry(273, offsets));
    e.push_back(short_entry(274, {1}));
    e.push_back(short_entry(277, {3}));
    // Readers work out each strip's rows from this number, so it has to be the same constant both
    // strip writers cut the image by. The last strip may hold fewer rows.
    e.push_back(long_entry(278, {kTiffRowsPerStrip}));
    e.push_back(long_entry(279, lengths));
    e.push_back(rational_entry(282, kRational, seventy_two, 1));
    e.push_back(rational_entry(283, kRational, seventy_two, 1));
    e.push_back(short_entry(284, {1}));
    e.push_back(short_entry(296, {2}));
    e.push_back(ascii_tiff_entry(305, kSoftware));
    e.push_back(short_entry(339, {1, 1, 1}));
    return e;
}

// Describes the preview as one uncompressed strip: rows per strip equals the full height, and the
// strip length is the whole rgb buffer. strip_offset must be the position where that buffer was
// written.
std::vector<TiffEntry> preview_entries(const DngPreview& p, uint32_t strip_offset) {
    const int32_t seventy_two[1] = {72};
    std::vector<TiffEntry> e;
    e.push_back(long_entry(254, {1}));
    e.push_back(long_entry(256, {p.width}));
    e.push_back(long_entry(257, {p.height}));
    e.push_back(short_entry(258, {8, 8, 8}));
    e.push_back(short_entry(259, {1}));
    e.push_back(short_entry(262, {2}));
    e.push_back(long_entry(273, {strip_offset}));
    e.push_back(short_entry(274, {1}));
    e.push_back(short_entry(277, {3}));
    e.push_back(long_entry(278, {p.height}));
    e.push_back(long_entry(279, {static_cast<uint32_t>(p.rgb.size())}));
    e.push_back(rational_entry(282, kRational, seventy_two, 1));
    e.push_back(rational_entry(283, kRational, seventy_two, 1));
    e.push_back(short_entry(284, {1}));
    e.push_back(short_entry(296, {2}));
    e.push_back(ascii_tiff_entry(305, kSoftware));
    return e;
}

// Gamma 1.8 encoding, 65535 * v^(1/1.8) rounded, read from a table instead of one pow() per
// sample. The curve is steep near zero, so the table is spaced by the float's own exponent:
// 256 nodes per octave from 2^-32 up to 1, linearly interpolated. Below 2^-32 the result
// rounds to 0 anyway; the interpolation error stays under 0.05, so a result differs from the
// direct formula by at most 1, and only where that one sits on a rounding boundary.
constexpr int kGammaOctaves = 32;
// Tied to the bit arithmetic in encode_gamma18: 256 nodes are picked by the top 8 mantissa bits,
// hence the shift by 15 and the 15-bit fraction there. Changing this number alone would read wrong
// nodes.
constexpr int kGammaNodesPerOctave = 256;
constexpr uint32_t kGammaLowestExponent = 127 - kGammaOctaves; // biased exponent of 2^-32

// Built on first use; a function-local static is initialised once even when several pool threads
// arrive together. Of the 8193 nodes, number 0 is 2^-32, number 7936 (31 * 256) is 0.5 and number
// 8192 is 1. That last node exists so that interpolation from number 8191 still has a right
// neighbour.
const std::array<float, kGammaOctaves * kGammaNodesPerOctave + 1>& gamma18_nodes() {
    static const auto table = [] {
        std::array<float, kGammaOctaves * kGammaNodesPerOctave + 1> t{};
        for (size_t i = 0; i < t.size(); ++i) {
            const double v = std::ldexp(1.0 + double(i % kGammaNodesPerOctave) / kGammaNodesPerOctave,
                                        static_cast<int>(i / kGammaNodesPerOctave) - kGammaOctaves);
            t[i] = static_cast<float>(std::pow(v, 1.0 / 1.8) * 65535.0);
        }
        return t;
    }();
    return table;
}

// Example: 0.75 has biased exponent 126 and top mantissa bits 128, so the index is (126 - 95) *
// 256 + 128 = 8064, and the fraction is 0 because 0.75 falls exactly on a node.
uint16_t encode_gamma18(float v, const float* nodes) {
    // Written as a negated comparison so that NaN also gives 0. Past this line the sign bit is
    // clear, so shifting by 23 leaves the exponent alone.
    if (!(v > 0.0f)) return 0;
    // Keeps the exponent at 126 or below, which limits the index to 8191 and index + 1 to the last
    // node.
    if (v >= 1.0f) return 65535;
    const uint32_t bits = std::bit_cast<uint32_t>(v);
    const uint32_t exponent = bits >> 23;
    if (exponent < kGammaLowestExponent) return 0;
    // Top 8 mantissa bits pick the node; the remaining 15 are the position between two nodes.
    const uint32_t index = (exponent - kGammaLowestExponent) * kGammaNodesPerOctave +
                           ((bits >> 15) & (kGammaNodesPerOctave - 1));
    const float frac = static_cast<float>(bits & 0x7FFF) * (1.0f / 32768.0f);
    const float e = nodes[index] + (nodes[index + 1] - nodes[index]) * frac;
    // Adding 0.5 before the truncating cast rounds to nearest, and the cap keeps the sum inside
    // the range of uint16_t.
    return static_cast<uint16_t>(std::min(e + 0.5f, 65535.0f));
}

} // namespace

void prophoto_from_linear_srgb_run(const uint16_t* src, size_t pixels, uint16_t* dst) {
    // The return value is taken as the number of leading pixels already converted; the loop below
    // finishes the rest one by one. Both paths read the same gamma table, and their results must
    // agree exactly, or a pixel's value would depend on its place in the run.
    size_t i = prophoto_lanes(src, pixels, dst, gamma18_nodes().data(), kGammaLowestExponent);
    for (; i < pixels; ++i) {
        const auto p = prophoto_from_linear_srgb(src[i * 3], src[i * 3 + 1], src[i * 3 + 2]);
        std::copy(p.begin(), p.end(), dst + i * 3);
    }
}

namespace {

// Compressed strips travel from the compressing threads to the writer in buffers that come back
// here once written. The pipeline holds only a few strips at once, so a handful of buffers serve
// the whole image; a fresh multi-megabyte buffer per strip would cost a page fault per page.
struct StripBuffers {
    // Guards free, because compressing threads take buffers while the appending step gives them
    // back.
    std::mutex mutex;
    std::vector<PixelBuffer<uint8_t>> free;
};

// Returns an empty buffer when none is free, so the stock grows only as far as strips are in use
// at once. A reused buffer still has its last strip's size and bytes; compress_tiff_strip resizes
// it before writing.
PixelBuffer<uint8_t> take_buffer(StripBuffers& buffers) {
    std::lock_guard lock(buffers.mutex);
    if (buffers.free.empty()) return {};
    PixelBuffer<uint8_t> b = std::move(buffers.free.back());
    buffers.free.pop_back();
    return b;
}

void give_buffer(StripBuffers& buffers, PixelBuffer<uint8_t> b) {
    std::lock_guard lock(buffers.mutex);
    buffers.free.push_back(std::move(b));
}

struct CompressedStrip {
    PixelBuffer<uint8_t> bytes; // the strip's zlib stream, exactly
    // Carries a compressor failure to the appending step, which alone sets the result of the whole
    // write.
    bool ok = true;
};

// Converts rows [first_row, end_row) to ProPhoto and compresses them as one zlib stream (level
// 6, by libdeflate: the same format as zlib's, about twice as fast) straight into out. Returns
// false only when the compressor fails.
bool compress_tiff_strip(std::span<const uint16_t> samples, uint32_t width, uint32_t first_row,
                         uint32_t end_row, PixelBuffer<uint8_t>& out) {
    // Each pool thread keeps its compressor and its conversion buffer from strip to strip.
    struct Scratch {
        std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor{
            nullptr, &libdeflate_free_compressor};
        PixelBuffer<uint16_t> raw;
    };
    thread_local Scratch scratch;
    // Allocated on the thread's first strip. If that fails the pointer stays null, this strip
    // reports failure, and a later strip on the same thread would try again.
    if (!scratch.compressor) scratch.compressor.reset(libdeflate_alloc_compressor(kDeflateLevel));
    if (!scratch.compressor) return false;
    // Widened before multiplying, so large images do not overflow 32 bits. With width 5, a full
    // strip has 32 * 5 * 3 = 480 samples, or 960 bytes.
    const size_t count = static_cast<size_t>(end_row - first_row) * width * 3;
    const uint16_t* src = samples.data() + static_cast<size_t>(first_row) * width * 3;
    // Only grows, so after a full strip the buffer may be longer than a short last strip needs.
    // The lengths below therefore come from count and not from raw.size().
    if (scratch.raw.size() < count) scratch.raw.resize(count);
    prophoto_from_linear_srgb_run(src, count / 3, scratch.raw.data());
    const size_t raw_len = count * 2;
    // The worst-case size for this input, so the compressor cannot run out of room; a zero length
    // from it then means a real failure.
    const size_t bound = libdeflate_zlib_compress_bound(scratch.compressor.get(), raw_len);
    out.resize(bound); // leaves the bytes as they are: the compressor writes them
    const size_t out_len = libdeflate_zlib_compress(scratch.compressor.get(), scratch.raw.data(),
                                                    raw_len, out.data(), bound);
    // Cuts the buffer to the stream's true length, because append_strip writes and records
    // everything the buffer holds.
    out.resize(out_len);
    return out_len != 0;
}

// Records one strip's offset and length and appends it.
WorkerResult<void> append_strip(OutputFile& file, std::span<const uint8_t> bytes,
                                std::vector<uint32_t>& offsets, std::vector<uint32_t>& lengths) {
    // Only the strip's start is checked here. A strip that begins below the limit but ends past it
    // is caught by the next check, at the following strip or when a directory is written.
    auto offset = check_tiff_size_limit(file.position);
    if (!offset) return std::unexpected(offset.error());
    if (bytes.size() > kClassicLimit) return std::unexpected(check_strip_size_limit());
    offsets.push_back(*offset);
    lengths.push_back(static_cast<uint32_t>(bytes.size()));
    return write_bytes(file, bytes);
}

// TIFF strips are independent zlib streams: compress them in parallel and write them in order.
// The ordered pipeline holds only a few strips per thread at once; each strip's bytes
// depend only on its rows, so the file is identical on any machine and thread count.
WorkerResult<void> write_tiff_strips(OutputFile& file, uint32_t width, uint32_t height,
                                     std::span<const uint16_t> samples, unsigned max_threads,
                                     std::vector<uint32_t>& offsets,
                                     std::vector<uint32_t>& lengths) {
    // Rounds up: 70 rows give (70 + 31) / 32 = 3 strips, of 32, 32 and 6 rows.
    const uint32_t strips = (height + kTiffRowsPerStrip - 1) / kTiffRowsPerStrip;
    StripBuffers buffers;
    WorkerResult<void> result;
    // Runs on several threads at once. It only reads the samples, and shares nothing writable with
    // other strips except the buffer stock, which has its own lock.
    const auto compress = [&](uint32_t k) {
        CompressedStrip s{take_buffer(buffers), true};
        const uint32_t first = k * kTiffRowsPerStrip;
        const uint32_t end = std::min(height, first + kTiffRowsPerStrip);
        s.ok = compress_tiff_strip(samples, width, first, end, s.bytes);
        return s;
    };
    // Changes the file, both lists and result without a lock, so it depends on parallel_in_order
    // calling it for one strip at a time, in strip order. Concurrent calls would mix strips and
    // their offsets.
    const auto append = [&](uint32_t, CompressedStrip s) {
        if (!s.ok)
            result = std::unexpected(export_failed("zlib compression failed"));
        else
            result = append_strip(file, s.bytes, offsets, lengths);
        // Given back only after the write, since append_strip reads straight from this buffer, and
        // given back on failure too.
        give_buffer(buffers, std::move(s.bytes));
        return result.has_value();
    };
    parallel_in_order(strips, max_threads, compress, append);
    return result;
}

// DNG strips are the samples themselves, so they go to the file straight from the input.
WorkerResult<void> write_dng_strips(OutputFile& file, uint32_t width, uint32_t height,
                                    std::span<const uint16_t> samples,
                                    std::vector<uint32_t>& offsets,
                                    std::vector<uint32_t>& lengths) {
    const size_t row_samples = static_cast<size_t>(width) * 3;
    for (uint32_t first = 0; first < height; first += kTiffRowsPerStrip) {
        const uint32_t rows = std::min(kTiffRowsPerStrip, height - first);
        const auto strip = samples.subspan(first * row_samples, rows * row_samples);
        // Viewing the samples as bytes yields the file's byte order only because the host is
        // little-endian, as asserted at the top.
        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(strip.data()),
                                             strip.size_bytes());
        if (auto ok = append_strip(file, bytes, offsets, lengths); !ok) return ok;
    }
    return {};
}

} // namespace

std::array<uint16_t, 3> prophoto_from_linear_srgb(uint16_t r16, uint16_t g16, uint16_t b16) {
    const float r = r16 / 65535.0f, g = g16 / 65535.0f, b = b16 / 65535.0f;
    // Linear sRGB (D65) to XYZ with the D50 white, then XYZ to ProPhoto.
    const float x = 0.4360747f * r + 0.3850649f * g + 0.1430804f * b;
    const float y = 0.2225045f * r + 0.7168786f * g + 0.0606169f * b;
    const float z = 0.0139322f * r + 0.0971045f * g + 0.7141733f * b;
    // Clamping catches colours outside the target range and small rounding errors around 0 and 1,
    // so the encoder receives values from 0 to 1.
    const float rp = std::clamp(1.3459433f * x - 0.2556075f * y - 0.0511118f * z, 0.0f, 1.0f);
    const float gp = std::clamp(-0.5445989f * x + 1.5081673f * y + 0.0205351f * z, 0.0f, 1.0f);
    // Z is never negative for non-negative input, so blue needs only the upper bound.
    const float bp = std::min(1.2118129f * z, 1.0f);
    const float* nodes = gamma18_nodes().data();
    return {encode_gamma18(rp, nodes), encode_gamma18(gp, nodes), encode_gamma18(bp, nodes)};
}

TiffEntry ascii_tiff_entry(uint16_t tag, std::string_view text) {
    TiffEntry e{tag, kAscii, static_cast<uint32_t>(text.size() + 1),
                Bytes(text.begin(), text.end())};
    e.value.push_back(0);
    return e;
}

// 4294967295 passes and 4294967296 fails, so the cast below never loses bits.
WorkerResult<uint32_t> check_tiff_size_limit(uint64_t position) {
    if (position > kClassicLimit)
        return std::unexpected(export_failed(
            "The output exceeded the 4 GiB classic TIFF/DNG limit; lower the output width"));
    return static_cast<uint32_t>(position);
}

// Tests nothing, despite its name: it only builds the error. The comparison is made in
// append_strip.
WorkerError check_strip_size_limit() {
    return export_failed("A TIFF/DNG strip exceeded the classic TIFF limit");
}

WorkerResult<uint32_t> write_ifd(OutputFile& file, std::vector<TiffEntry> entries) {
    // The directory stores its entry count in 16 bits, so 65535 is the most it can hold.
    if (entries.size() >= 65536)
        return std::unexpected(export_failed("Too many TIFF directory entries"));
    // TIFF wants ascending tags, and sorting here lets callers add entries in any order. It must
    // come before the offsets are computed, because value_offsets is matched to entries by index.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; });
    // Values and directory are assembled in memory and written in one call.
    Bytes out;
    // The file position the next appended byte will get. It holds because nothing is written to
    // the file until out is complete.
    const auto here = [&] { return file.position + out.size(); };
    std::vector<uint32_t> value_offsets(entries.size(), 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        // A value of up to 4 bytes is stored in the entry in place of an offset; the second loop
        // uses the same limit.
        if (entries[i].value.size() <= 4) continue;
        if (here() % 2 != 0) out.push_back(0); // TIFF values start on word boundaries
        auto offset = check_tiff_size_limit(here());
        if (!offset) return std::unexpected(offset.error());
        value_offsets[i] = *offset;
        out.insert(out.end(), entries[i].value.begin(), entries[i].value.end());
    }
    if (here() % 2 != 0) out.push_back(0);
    auto ifd_offset = check_tiff_size_limit(here());
    if (!ifd_offset) return std::unexpected(ifd_offset.error());
    // The returned offset points here, past the out-of-line values. The directory takes 2 bytes
    // for the count, 12 per entry and 4 for the link: 16 entries make 198 bytes.
    put_le(out, static_cast<uint16_t>(entries.size()));
    for (size_t i = 0; i < entries.size(); ++i) {
        const TiffEntry& e = entries[i];
        put_le(out, e.tag);
        put_le(out, e.type);
        put_le(out, e.count);
        if (e.value.size() > 4) {
            put_le(out, value_offsets[i]);
        } else {
            // Short values sit at the front with zeros after them: the SHORT 8 is stored as 08 00
            // 00 00.
            uint8_t inline_value[4] = {0, 0, 0, 0};
            std::copy(e.value.begin(), e.value.end(), inline_value);
            out.insert(out.end(), inline_value, inline_value + 4);
        }
    }
    put_le(out, uint32_t{0});
    if (auto ok = write_bytes(file, out); !ok) return std::unexpected(ok.error());
    return *ifd_offset;
}

DngPreview make_dng_preview(uint32_t width, uint32_t height, std::span<const uint16_t> samples) {
    DngPreview p;
    // An empty image gets an empty preview; going on would divide by zero and underflow height -
    // 1.
    if (width == 0 || height == 0) return p;
    p.width = std::min(width, kDngPreviewMaxWidth);
    // Keeps the aspect ratio, rounding down: 1000 x 501 becomes 768 x 384, from 384.768. A 2000 x
    // 1 strip would round to height 0, so at least one row is kept.
    p.height = std::max<uint32_t>(
        1, static_cast<uint32_t>(static_cast<uint64_t>(height) * p.width / width));
    p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
    uint8_t* dst = p.rgb.data();
    for (uint32_t i = 0; i < p.height; ++i) {
        // Multiplied in 64 bits before dividing. For 501 rows reduced to 384, row 383 reads source
        // row 501 * 383 / 384 = 499.
        const uint64_t sy = std::min<uint64_t>(height - 1, uint64_t{height} * i / p.height);
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint64_t sx = std::min<uint64_t>(width - 1, uint64_t{x} * width / p.width);
            const uint16_t* s = samples.data() + (sy * width + sx) * 3;
            for (int c = 0; c < 3; ++c)
                *dst++ = linear_to_srgb_u8(s[c] / 65535.0f);
        }
    }
    return p;
}

WorkerResult<void> write_tiff_dng_to(OutputFile& file, uint32_t width, uint32_t height,
                                     std::span<const uint16_t> samples,
                                     std::optional<std::string_view> packet, TiffMode mode,
                                     unsigned max_threads) {
    // Checked here as well as in write_tiff_dng, since this function can be called directly, and
    // the strip writers index the samples by width and height without further checks.
    if (samples.size() != static_cast<uint64_t>(width) * height * 3)
        return std::unexpected(export_failed("Invalid RGB16 buffer length"));
    // The last four bytes hold the main directory's offset, which is not known yet; zero stays
    // there until the final write. The first strip therefore starts at position 8.
    const uint8_t header[8] = {'I', 'I', 42, 0, 0, 0, 0, 0};
    if (auto ok = write_bytes(file, header); !ok) return ok;

    std::vector<uint32_t> offsets, lengths;
    auto strips =
        mode == TiffMode::Tiff
            ? write_tiff_strips(file, width, height, samples, max_threads, offsets, lengths)
            : write_dng_strips(file, width, height, samples, offsets, lengths);
    if (!strips) return strips;

    uint32_t preview_ifd = 0;
    if (mode == TiffMode::Dng) {
        const DngPreview preview = make_dng_preview(width, height, samples);
        // Taken before the preview is written, while the position still marks its first byte.
        auto strip_offset = check_tiff_size_limit(file.position);
        if (!strip_offset) return std::unexpected(strip_offset.error());
        if (auto ok = write_bytes(file, preview.rgb); !ok) return ok;
        auto ifd = write_ifd(file, preview_entries(preview, *strip_offset));
        if (!ifd) return std::unexpected(ifd.error());
        preview_ifd = *ifd;
    }

    std::vector<TiffEntry> entries = common_entries(width, height, mode, offsets, lengths);
    // Says that strips hold the samples themselves and not differences between neighbours, which
    // matches compress_tiff_strip.
    if (mode == TiffMode::Tiff) entries.push_back(short_entry(317, {1}));
    if (packet)
        entries.push_back(bytes_entry(
            700, kByte,
            std::span(reinterpret_cast<const uint8_t*>(packet->data()), packet->size())));
    if (mode == TiffMode::Dng) {
        const uint32_t white[3] = {65535, 65535, 65535};
        const int32_t ones[3] = {1, 1, 1};
        // Links the preview to the main directory. This is why the preview's directory has to be
        // written first.
        entries.push_back(long_entry(330, {preview_ifd}));
        entries.push_back(ascii_tiff_entry(50708, kUniqueCameraModel));
        entries.push_back(short_entry(50714, {0, 0, 0}));
        entries.push_back(long_entry(50717, white));
        entries.push_back(long_entry(50719, {0, 0}));
        entries.push_back(long_entry(50720, {width, height}));
        entries.push_back(rational_entry(50721, kSRational, kColorMatrix1, 1000000));
        entries.push_back(rational_entry(50728, kRational, ones, 1));
        entries.push_back(short_entry(50778, {23}));
        entries.push_back(bytes_entry(50706, kByte, kDngVersion));
        entries.push_back(bytes_entry(50707, kByte, kDngVersion));
    } else {
        entries.push_back(bytes_entry(34675, kUndefined, build_icc_profile()));
    }
    auto ifd0 = write_ifd(file, std::move(entries));
    if (!ifd0) return std::unexpected(ifd0.error());
    Bytes offset_bytes;
    put_le(offset_bytes, *ifd0);
    // Done last, so the header points to a directory only once that directory has been written in
    // full.
    return write_bytes_at(file, 4, offset_bytes);
}

WorkerResult<void> write_tiff_dng(const std::string& path, uint32_t width, uint32_t height,
                                  std::span<const uint16_t> samples,
                                  std::optional<std::string_view> packet, TiffMode mode,
                                  unsigned max_threads) {
    // Checked before the file is created, so a wrong buffer never truncates an existing file.
    if (samples.size() != uint64_t{width} * height * 3)
        return std::unexpected(export_failed("Invalid RGB16 buffer length"));
    auto file = create_output_file(path, CreateMode::Truncate);
    if (!file) return std::unexpected(file.error());
    if (auto ok = write_tiff_dng_to(*file, width, height, samples, packet, mode, max_threads); !ok)
        return ok;
    // Reached only when everything was written; its result is returned because closing can still
    // report an error.
    return finish_output_file(*file);
}
