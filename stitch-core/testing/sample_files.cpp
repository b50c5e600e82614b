/*
 * Builds small JPEG and DNG files in memory, byte by byte, so that a test can ask for camera-like
 * or deliberately odd input. The JPEG path encodes the pixels and splices Exif and XMP segments in
 * behind the start marker. The DNG path first turns the pixels into strips, lossless tiles or
 * lossy frames with offsets counted from the start of the pixel data. It then collects and sorts
 * the tags, works out where each block of the file will lie, moves the offsets there and only then
 * writes. This relies on ifd_size and append_ifd agreeing to the byte, and on late changes to an
 * entry keeping its size.
 */
#include "testing/sample_files.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "native/jpeg_encode_bridge.h"
#include "testing/baseline_jpeg.h"
#include "testing/lossless_jpeg.h"

namespace {

// ---- TIFF building ------------------------------------------------------------------------------

enum TiffType : uint16_t {
    // These are the TIFF standard's field type codes and go into the file as they stand.
    kByte = 1,
    kAscii = 2,
    kShort = 3,
    kLong = 4,
    kRational = 5,
    kUndefined = 7,
    kSRational = 10,
};

struct TiffEntry {
    // count is in values, not bytes: a rational counts as one though it takes eight bytes, and
    // text counts its closing zero. A reader multiplies it by the size of the type, so count and
    // value must be changed together.
    uint16_t tag = 0;
    uint16_t type = kByte;
    uint32_t count = 0;
    std::vector<uint8_t> value; // little-endian; append_ifd writes it in the file's byte order
};

// Keeps the low 16 bits of v: 0x1234 gives 34 12, or 12 34 when big-endian. Callers that fill a
// TiffEntry leave big_endian false, because append_ifd does the swap for entries.
void put_u16(std::vector<uint8_t>& out, uint32_t v, bool big_endian = false) {
    for (int i = 0; i < 2; ++i)
        out.push_back(static_cast<uint8_t>(v >> (big_endian ? 8 - 8 * i : 8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v, bool big_endian = false) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (big_endian ? 24 - 8 * i : 8 * i)));
}

TiffEntry shorts(uint16_t tag, std::initializer_list<uint32_t> values) {
    TiffEntry e{tag, kShort, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values)
        put_u16(e.value, v);
    return e;
}
TiffEntry longs(uint16_t tag, std::initializer_list<uint32_t> values) {
    TiffEntry e{tag, kLong, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values)
        put_u32(e.value, v);
    return e;
}
TiffEntry bytes(uint16_t tag, uint16_t type, std::string_view data) {
    return TiffEntry{tag, type, static_cast<uint32_t>(data.size()),
                     std::vector<uint8_t>(data.begin(), data.end())};
}
TiffEntry ascii(uint16_t tag, std::string_view text) {
    // TIFF text ends with a zero byte that the count includes, so a three-letter make has count 4
    // and still fits inside its entry.
    TiffEntry e = bytes(tag, kAscii, text);
    e.value.push_back(0);
    ++e.count;
    return e;
}
// Each value over the largest power-of-two denominator up to 2^28 whose numerator still fits
// 31 bits: values within +-8 are exact to 4e-9, larger ones lose precision gradually.
TiffEntry rationals(uint16_t tag, bool is_signed, std::initializer_list<double> values) {
    TiffEntry e{tag, is_signed ? kSRational : kRational, static_cast<uint32_t>(values.size()), {}};
    for (double v : values) {
        double denominator = 268435456.0;
        // Halves the denominator until the numerator fits: 1.0 stays at 268435456/268435456, while
        // 10.0 would need 2684354560 and so becomes 1342177280/134217728.
        while (denominator > 1.0 && std::fabs(v) * denominator >= 2147483647.0)
            denominator /= 2;
        // Going through a signed 64-bit integer keeps a negative numerator's two's complement bits
        // in the cast to 32 bits, which is how a signed rational is read. The sign sits in the
        // numerator; the denominator stays positive.
        const auto n = static_cast<int64_t>(std::llround(v * denominator));
        put_u32(e.value, static_cast<uint32_t>(n));
        put_u32(e.value, static_cast<uint32_t>(denominator));
    }
    return e;
}

// Rounds up to an even size (5 gives 6, 6 stays 6), since TIFF wants values to begin at even
// offsets.
uint32_t padded(size_t n) {
    return static_cast<uint32_t>((n + 1) & ~size_t{1});
}

// Bytes an IFD takes with its out-of-line values.
uint32_t ifd_size(const std::vector<TiffEntry>& entries) {
    // Two bytes of entry count, twelve per entry and four for the next IFD's offset. Values of up
    // to four bytes live inside their entry and add nothing: an Exif IFD with an ISO and a version
    // takes 2 + 24 + 4 = 30 bytes.
    uint32_t size = 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    for (const TiffEntry& e : entries) {
        if (e.value.size() > 4) size += padded(e.value.size());
    }
    return size;
}

// Bytes of each number an entry of this type holds (a rational is two numbers).
size_t number_size(uint16_t type) {
    switch (type) {
    case kShort:
        return 2;
    case kLong:
    case kRational:
    case kSRational:
        return 4;
    default:
        // Bytes, text and undefined data have no byte order; with a unit of 1 the reversal leaves
        // them as they are.
        return 1;
    }
}

// An entry's value in the file's byte order: big-endian, each of its numbers reversed.
std::vector<uint8_t> value_in_file_order(const TiffEntry& e, bool big_endian) {
    std::vector<uint8_t> value = e.value;
    if (!big_endian) return value;
    const size_t unit = number_size(e.type);
    // A rational is reversed as two numbers of four bytes. Reversing its eight bytes at once would
    // swap numerator and denominator.
    for (size_t i = 0; i + unit <= value.size(); i += unit)
        std::reverse(value.begin() + static_cast<std::ptrdiff_t>(i),
                     value.begin() + static_cast<std::ptrdiff_t>(i + unit));
    return value;
}

// Appends an IFD at out.size() (even), its values right behind it. Entries must be sorted.
void append_ifd(std::vector<uint8_t>& out, const std::vector<TiffEntry>& entries, uint32_t next_ifd,
                bool big_endian = false) {
    // Offsets are written as positions in out, so out must begin with the TIFF header that they
    // are counted from.
    const auto start = static_cast<uint32_t>(out.size());
    uint32_t value_at = start + 2 + 12 * static_cast<uint32_t>(entries.size()) + 4;
    put_u16(out, static_cast<uint32_t>(entries.size()), big_endian);
    for (const TiffEntry& e : entries) {
        put_u16(out, e.tag, big_endian);
        put_u16(out, e.type, big_endian);
        put_u32(out, e.count, big_endian);
        if (e.value.size() <= 4) {
            std::vector<uint8_t> inline_value = value_in_file_order(e, big_endian);
            // Padding comes after the byte swap because a short value sits at the left of the
            // four-byte field: a big-endian 21 is 00 15 00 00. Swapping after padding would give
            // 00 00 00 15, which reads as 0.
            inline_value.resize(4, 0);
            out.insert(out.end(), inline_value.begin(), inline_value.end());
        } else {
            put_u32(out, value_at, big_endian);
            value_at += padded(e.value.size());
        }
    }
    put_u32(out, next_ifd, big_endian);
    // This pass must visit the entries in the same order, with the same size test and padding, as
    // the pass above, which has already written where each value will be.
    for (const TiffEntry& e : entries) {
        if (e.value.size() <= 4) continue;
        const std::vector<uint8_t> value = value_in_file_order(e, big_endian);
        out.insert(out.end(), value.begin(), value.end());
        if (value.size() % 2 != 0) out.push_back(0);
    }
}

// Fills in an offset that was entered as a placeholder. One long fits inside its entry, so
// replacing one long by another leaves the result of ifd_size unchanged, and positions worked out
// earlier stay valid. A tag that is not in the list changes nothing.
void set_long(std::vector<TiffEntry>& entries, uint16_t tag, uint32_t value) {
    for (TiffEntry& e : entries) {
        if (e.tag == tag) e = longs(tag, {value});
    }
}

// LibRaw's sRGB (D65) -> XYZ matrix; the camera matrix is its inverse so that LibRaw's
// camera -> sRGB conversion comes out as the identity.
constexpr double kLibRawXyzFromSrgb[3][3] = {{0.4124564, 0.3575761, 0.1804375},
                                             {0.2126729, 0.7151522, 0.0721750},
                                             {0.0193339, 0.1191920, 0.9503041}};

// Inverts the matrix by cofactors over the determinant and returns it row by row, the order in
// which the colour matrix tag takes its nine values.
std::array<double, 9> srgb_from_xyz() {
    const auto& m = kLibRawXyzFromSrgb;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    std::array<double, 9> inv{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Cofactor of the transposed element.
            const int r0 = (c + 1) % 3, r1 = (c + 2) % 3, c0 = (r + 1) % 3, c1 = (r + 2) % 3;
            // The indices wrap round modulo 3, which builds the cofactor's sign into the order of
            // the products, so no separate sign factor is needed. For r = 0, c = 1 this is m[2][1]
            // * m[0][2] - m[2][2] * m[0][1], already negated.
            inv[r * 3 + c] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    }
    return inv;
}

// The Exif APP1 payload: signature, then a TIFF with make, model and an Exif IFD with the ISO.
std::vector<uint8_t> exif_payload(const JpegFixture& fixture) {
    // Offsets inside Exif count from its TIFF header, not from the start of the JPEG. The TIFF is
    // therefore built in a buffer of its own and put behind the signature afterwards.
    std::vector<TiffEntry> ifd0{ascii(271, fixture.make), ascii(272, fixture.model),
                                longs(34665, {0})};
    const std::vector<TiffEntry> exif{shorts(34855, {fixture.iso})};
    // The Exif IFD follows the 8-byte header and IFD0. The size can be taken while the pointer is
    // still 0, as the placeholder is as large as the final value.
    set_long(ifd0, 34665, 8 + ifd_size(ifd0));
    std::vector<uint8_t> tiff{'I', 'I', 42, 0};
    put_u32(tiff, 8);
    append_ifd(tiff, ifd0, 0);
    append_ifd(tiff, exif, 0);
    std::vector<uint8_t> payload{'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

bool append_segment(std::vector<uint8_t>& out, uint8_t marker,
                    const std::vector<uint8_t>& payload) {
    // The 16-bit length field counts its own two bytes, so 65533 bytes of payload give the largest
    // length, 65535. A longer payload returns false and leaves out untouched.
    if (payload.size() > 65533) return false;
    const auto len = static_cast<uint32_t>(payload.size() + 2);
    out.insert(out.end(),
               {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

// The pixel data, which follows the IFDs, and the IFD0 entries that describe it; the values of
// `offsets_tag` are offsets into `data` until the writer moves them to the data's place.
struct PixelLayout {
    std::vector<TiffEntry> entries;
    std::vector<uint8_t> data;
    // 273 for strips or 324 for tiles. build_fixture_dng looks for this tag to find the list it
    // has to move.
    uint16_t offsets_tag = 0;
};

TiffEntry long_list(uint16_t tag, const std::vector<uint32_t>& values) {
    TiffEntry e{tag, kLong, static_cast<uint32_t>(values.size()), {}};
    for (uint32_t v : values)
        put_u32(e.value, v);
    return e;
}

// The CFA tags of an RGGB mosaic of 16-bit samples.
void append_mosaic_tags(std::vector<TiffEntry>& entries) {
    entries.push_back(shorts(258, {16}));
    entries.push_back(shorts(262, {32803})); // CFA
    entries.push_back(shorts(277, {1}));
    entries.push_back(shorts(33421, {2, 2}));
    // The pattern is red, green, green, blue. The length is given because the text starts with a
    // zero byte, at which a string_view made from the literal alone would end, leaving it empty.
    entries.push_back(bytes(33422, kByte, std::string_view("\0\1\1\2", 4)));
}

std::expected<PixelLayout, std::string> plain_strip(const DngFixture& fixture) {
    PixelLayout layout;
    layout.offsets_tag = 273;
    // The tag follows the declared height, while strip_samples below follows the real one, so a
    // test can declare a height that the data does not have.
    const uint32_t rows = fixture.rows_per_strip != 0
                              ? fixture.rows_per_strip
                              : fixture.declared_height.value_or(fixture.height);
    // build_fixture_dng has refused zero sizes, so the step is never 0 and the loop ends. For a 32
    // x 32 image with 10 rows per strip it is 320: strips start at samples 0, 320, 640 and 960,
    // and the last holds two rows, 128 bytes.
    const size_t strip_samples =
        size_t{fixture.rows_per_strip != 0 ? fixture.rows_per_strip : fixture.height} *
        fixture.width;
    std::vector<uint32_t> offsets, counts;
    layout.data.reserve(fixture.cfa.size() * 2);
    for (size_t first = 0; first < fixture.cfa.size(); first += strip_samples) {
        const size_t end = std::min(fixture.cfa.size(), first + strip_samples);
        // The filler goes between strips and is in no strip's byte count. It must be added before
        // the offset is taken, so that the offset points behind it.
        if (!offsets.empty()) layout.data.resize(layout.data.size() + fixture.strip_gap, 0x55);
        offsets.push_back(static_cast<uint32_t>(layout.data.size()));
        counts.push_back(static_cast<uint32_t>((end - first) * 2));
        for (size_t i = first; i < end; ++i)
            put_u16(layout.data, fixture.cfa[i], fixture.big_endian);
    }
    append_mosaic_tags(layout.entries);
    // Only the tag takes this value; the samples above are stored plain whatever it says.
    layout.entries.push_back(shorts(259, {fixture.compression}));
    layout.entries.push_back(long_list(273, offsets));
    layout.entries.push_back(longs(278, {rows}));
    layout.entries.push_back(long_list(279, counts));
    return layout;
}

// The samples of one tile, `t.width` x `t.length`, zeros beyond the image.
void copy_tile(const DngFixture& fixture, const DngTiles& t, uint32_t tx, uint32_t ty,
               std::vector<uint16_t>& tile) {
    for (uint32_t y = 0; y < t.length; ++y) {
        for (uint32_t x = 0; x < t.width; ++x) {
            // With an image 40 wide and tiles of 16, the third tile starts at column 32, so its x
            // from 8 on gets zeros. Each sample of the tile is overwritten, which lets the caller
            // reuse one buffer.
            const uint32_t sx = tx * t.width + x, sy = ty * t.length + y;
            tile[size_t{y} * t.width + x] = sx < fixture.width && sy < fixture.height
                                                ? fixture.cfa[size_t{sy} * fixture.width + sx]
                                                : uint16_t{0};
        }
    }
}

std::expected<PixelLayout, std::string> lossless_tiles(const DngFixture& fixture) {
    DngTiles t = *fixture.tiles;
    if (t.one_strip) {
        t.width = fixture.width; // one frame of the whole image
        t.length = fixture.height;
    }
    const uint32_t frame_rows = t.frame_rows.value_or(t.length);
    // Keeps the divisions below away from zero and meets what encode_lossless_jpeg asks for:
    // components that divide the width, and no more rows than the tile buffer holds.
    if (t.width == 0 || t.length == 0 || t.width > 65535 || frame_rows == 0 ||
        frame_rows > t.length || t.components == 0 || t.components > 4 ||
        t.width % t.components != 0) {
        return std::unexpected(std::string("tile or frame sizes out of range"));
    }
    // Rounds up so that a partly filled tile at the edge counts: 40 columns in tiles of 16 give
    // (40 + 15) / 16 = 3. For one strip both counts are 1.
    const uint32_t across = (fixture.width + t.width - 1) / t.width;
    const uint32_t down = (fixture.height + t.length - 1) / t.length;
    PixelLayout layout;
    layout.offsets_tag = t.one_strip ? 273 : 324;
    std::vector<uint32_t> offsets, counts;
    std::vector<uint16_t> tile(size_t{t.width} * t.length);
    for (uint32_t ty = 0; ty < down; ++ty) {
        for (uint32_t tx = 0; tx < across; ++tx) {
            copy_tile(fixture, t, tx, ty, tile);
            if (t.uncompressed) {
                offsets.push_back(static_cast<uint32_t>(layout.data.size()));
                counts.push_back(static_cast<uint32_t>(tile.size() * 2));
                for (uint16_t sample : tile)
                    put_u16(layout.data, sample, fixture.big_endian);
                // Plain tiles skip the rest of the loop, so frame rows, comment segments and the
                // cut have no effect on them.
                continue;
            }
            std::vector<uint8_t> frame =
                encode_lossless_jpeg(tile.data(), t.width, frame_rows, t.components, t.coding);
            // Puts an empty comment segment right behind the two-byte start marker. Its length of
            // 2 covers only the length field itself, so each one makes the frame four bytes
            // longer.
            for (uint32_t i = 0; i < t.comment_segments; ++i)
                frame.insert(frame.begin() + 2, {0xFF, 0xFE, 0x00, 0x02});
            // offsets.size() is this tile's index only until its offset is pushed, so the test has
            // to come first. The byte count is taken after the cut and tells the shortened length,
            // and the next tile follows directly.
            if (t.cut && t.cut->tile == offsets.size() && t.cut->bytes < frame.size()) {
                frame.resize(t.cut->bytes);
            }
            offsets.push_back(static_cast<uint32_t>(layout.data.size()));
            counts.push_back(static_cast<uint32_t>(frame.size()));
            layout.data.insert(layout.data.end(), frame.begin(), frame.end());
        }
    }
    // Shortens only the list of offsets; the byte counts keep one value per tile. A number above
    // the tile count changes nothing.
    offsets.resize(std::min<size_t>(offsets.size(), t.offsets_written.value_or(offsets.size())));
    append_mosaic_tags(layout.entries);
    layout.entries.push_back(shorts(259, {t.uncompressed ? 1u : 7u}));
    if (t.one_strip) {
        layout.entries.push_back(long_list(273, offsets));
        layout.entries.push_back(longs(278, {fixture.height}));
        layout.entries.push_back(long_list(279, counts));
        return layout;
    }
    // A declared size changes the tag alone: the tiles were cut and coded with t.width and
    // t.length.
    layout.entries.push_back(longs(322, {t.declared_width.value_or(t.width)}));
    layout.entries.push_back(longs(323, {t.declared_length.value_or(t.length)}));
    layout.entries.push_back(long_list(324, offsets));
    layout.entries.push_back(long_list(325, counts));
    return layout;
}

std::expected<PixelLayout, std::string> lossy_frames(const DngFixture& fixture) {
    const DngLossy& lossy = *fixture.lossy;
    // Both tile sizes must be set; if either is 0 the image is cut into strips of its full width.
    const bool tiled = lossy.tile_width != 0 && lossy.tile_length != 0;
    const uint32_t rows_per_strip =
        lossy.rows_per_strip != 0 ? lossy.rows_per_strip : fixture.height;
    const uint32_t region_width = tiled ? lossy.tile_width : fixture.width;
    const uint32_t region_height = tiled ? lossy.tile_length : rows_per_strip;
    const uint32_t across = (fixture.width + region_width - 1) / region_width;
    const uint32_t down = (fixture.height + region_height - 1) / region_height;
    PixelLayout layout;
    layout.offsets_tag = tiled ? 324 : 273;
    std::vector<uint32_t> offsets, counts;
    for (uint32_t ry = 0; ry < down; ++ry) {
        for (uint32_t rx = 0; rx < across; ++rx) {
            const uint32_t x0 = rx * region_width, y0 = ry * region_height;
            // A strip holds the rows left; a tile keeps its size.
            DngLossy::Size size{region_width, tiled ? region_height
                                                    : std::min(region_height, fixture.height - y0)};
            // Only the last region's frame changes size. It may reach past the image, because the
            // copy below clamps its source position.
            if (lossy.last_frame && rx + 1 == across && ry + 1 == down) size = *lossy.last_frame;
            // Beyond the image the last column and row repeat: black there would bleed into
            // the image's edge through the decoder's chroma upsampling.
            std::vector<uint8_t> px(size_t{size.width} * size.height * 3);
            for (uint32_t y = 0; y < size.height; ++y) {
                for (uint32_t x = 0; x < size.width; ++x) {
                    // For an image 20 wide in tiles of 16, the second tile starts at column 16,
                    // and its columns 4 to 15 all read column 19.
                    const size_t from =
                        (size_t{std::min(y0 + y, fixture.height - 1)} * fixture.width +
                         std::min(x0 + x, fixture.width - 1)) *
                        3;
                    std::copy_n(&lossy.rgb[from], 3, &px[(size_t{y} * size.width + x) * 3]);
                }
            }
            auto frame = encode_baseline_jpeg(px.data(), size.width, size.height, lossy.jpeg);
            if (!frame) return std::unexpected("JPEG encoding failed: " + frame.error());
            offsets.push_back(static_cast<uint32_t>(layout.data.size()));
            counts.push_back(static_cast<uint32_t>(frame->size()));
            layout.data.insert(layout.data.end(), frame->begin(), frame->end());
        }
    }
    // Changes the tags only: the frames above are coded from three bytes per pixel whatever is
    // declared. The bit depth list gets one 8 per declared sample, so its length agrees with tag
    // 277.
    const uint16_t samples = lossy.samples_per_pixel.value_or(3);
    TiffEntry bits{258, kShort, samples, {}};
    for (uint16_t i = 0; i < samples; ++i)
        put_u16(bits.value, 8);
    layout.entries.push_back(bits);
    layout.entries.push_back(shorts(259, {34892}));
    layout.entries.push_back(shorts(262, {34892})); // LinearRaw
    layout.entries.push_back(shorts(277, {samples}));
    if (tiled) {
        layout.entries.push_back(longs(322, {lossy.tile_width}));
        layout.entries.push_back(longs(323, {lossy.tile_length}));
        layout.entries.push_back(long_list(324, offsets));
        layout.entries.push_back(long_list(325, counts));
    } else {
        layout.entries.push_back(long_list(273, offsets));
        layout.entries.push_back(longs(
            278, {lossy.rows_per_strip != 0 ? lossy.rows_per_strip
                                            : fixture.declared_height.value_or(fixture.height)}));
        layout.entries.push_back(long_list(279, counts));
    }
    return layout;
}

// The entries of an RGB thumbnail, as a camera writes one into IFD0 in front of its raw image, and
// its pixels: plain 8-bit mid grey, an eighth of the image each way, so that it stays the smaller
// image for a reader that takes the largest one for the raw data. StripOffsets is left 0.
std::vector<uint8_t> append_thumbnail_tags(std::vector<TiffEntry>& entries, uint32_t width,
                                           uint32_t height) {
    // Rounding up keeps at least one pixel each way: a 32 x 32 image gets 4 x 4 pixels, 48 bytes,
    // and a width of 100 gives 13.
    const uint32_t w = (width + 7) / 8, h = (height + 7) / 8;
    std::vector<uint8_t> pixels(size_t{w} * h * 3, 128);
    entries.push_back(longs(254, {1})); // NewSubFileType: a reduced-resolution image
    entries.push_back(longs(256, {w}));
    entries.push_back(longs(257, {h}));
    entries.push_back(shorts(258, {8, 8, 8}));
    entries.push_back(shorts(259, {1}));
    entries.push_back(shorts(262, {2})); // RGB
    entries.push_back(longs(273, {0}));
    entries.push_back(shorts(277, {3}));
    entries.push_back(longs(278, {h}));
    entries.push_back(longs(279, {static_cast<uint32_t>(pixels.size())}));
    entries.push_back(shorts(284, {1}));
    return pixels;
}

std::string signed_two_decimals(float v) {
    char text[32];
    // Writes the sign for positive values too: 12.5 becomes +12.50 and -90 becomes -90.00.
    std::snprintf(text, sizeof text, "%+.2f", static_cast<double>(v));
    return text;
}

} // namespace

std::vector<XmpProperty> gimbal_properties(float yaw, float pitch, float roll) {
    return {{"GimbalYawDegree", signed_two_decimals(yaw)},
            {"GimbalPitchDegree", signed_two_decimals(pitch)},
            {"GimbalRollDegree", signed_two_decimals(roll)}};
}

// Writes the same properties either as attributes of the description tag or as child elements.
// Names and values go in unescaped, so they must not hold characters that are special in XML.
std::string dji_xmp_packet(const std::vector<XmpProperty>& properties, XmpForm form) {
    std::string xmp = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                      " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
                      "  <rdf:Description rdf:about=\"\"\n"
                      "    xmlns:drone-dji=\"http://www.dji.com/drone-dji/1.0/\"";
    // The description's start tag is still open here. Attributes go inside it and close it with a
    // slash; elements need it closed first and an end tag later. Element values stand on lines of
    // their own, so a reader has to trim the space around them.
    if (form == XmpForm::Attributes) {
        for (const XmpProperty& p : properties) {
            xmp += "\n    drone-dji:" + p.name + "=\"" + p.value + "\"";
        }
        xmp += "/>\n";
    } else {
        xmp += ">\n";
        for (const XmpProperty& p : properties) {
            xmp += "   <drone-dji:" + p.name + ">\n     " + p.value + "\n   </drone-dji:" + p.name +
                   ">\n";
        }
        xmp += "  </rdf:Description>\n";
    }
    xmp += " </rdf:RDF>\n</x:xmpmeta>\n<?xpacket end=\"w\"?>";
    return xmp;
}

std::expected<std::vector<uint8_t>, std::string> encode_fixture_jpeg(const JpegFixture& fixture) {
    const Rgb8View& px = fixture.pixels;
    BridgeJpegStream stream{};
    char message[512] = {};
    if (bridge_encode_jpeg(px.px, px.width, px.height, fixture.quality, &stream, message,
                           sizeof message) != 0) {
        return std::unexpected(std::string("JPEG encoding failed: ") + message);
    }
    // The bytes are copied out first, so the bridge's buffer can be released at once and the
    // returns below have nothing to free.
    const std::vector<uint8_t> encoded(stream.bytes, stream.bytes + stream.byte_len);
    bridge_free_jpeg_stream(&stream);
    if (encoded.size() < 4 || encoded[0] != 0xFF || encoded[1] != 0xD8) {
        return std::unexpected(std::string("the encoder did not start with SOI"));
    }
    // Index of the first encoded byte to keep: 2 is just behind the start marker. A leading APP0
    // segment is dropped so that Exif comes first. Its length, stored at bytes 4 and 5, counts
    // from byte 4, so a length of 16 makes this 20.
    size_t rest = 2;
    if (encoded[2] == 0xFF && encoded[3] == 0xE0 && encoded.size() >= 6) {
        rest = 4 + ((size_t{encoded[4]} << 8) | encoded[5]);
    }
    std::vector<uint8_t> out{0xFF, 0xD8};
    append_segment(out, 0xE1, exif_payload(fixture));
    if (!fixture.xmp.empty()) {
        std::vector<uint8_t> payload;
        // The length of 29 includes the zero byte that ends the XMP signature. It leaves 65533 -
        // 29 = 65504 bytes for the packet.
        const std::string_view signature("http://ns.adobe.com/xap/1.0/\0", 29);
        payload.insert(payload.end(), signature.begin(), signature.end());
        payload.insert(payload.end(), fixture.xmp.begin(), fixture.xmp.end());
        if (!append_segment(out, 0xE1, payload)) {
            return std::unexpected(std::string("the XMP packet does not fit one APP1 segment"));
        }
    }
    out.insert(out.end(), encoded.begin() + static_cast<std::ptrdiff_t>(rest), encoded.end());
    return out;
}

// Keeps one channel of each pixel. The layout must match the pattern that append_mosaic_tags
// declares, so change the two together.
std::vector<uint16_t> mosaic_rggb(Rgb16View rgb) {
    std::vector<uint16_t> cfa(size_t{rgb.width} * rgb.height);
    for (uint32_t y = 0; y < rgb.height; ++y) {
        for (uint32_t x = 0; x < rgb.width; ++x) {
            // RGGB: the channel is 0 at (even, even), 2 at (odd, odd), 1 elsewhere.
            const uint32_t channel = (y % 2) + (x % 2);
            const size_t i = size_t{y} * rgb.width + x;
            cfa[i] = rgb.px[i * 3 + channel];
        }
    }
    return cfa;
}

std::expected<std::vector<uint8_t>, std::string> build_fixture_dng(const DngFixture& fixture) {
    // Multiplied in 64 bits, so that large sizes cannot wrap round and pass the checks below.
    const uint64_t sites = uint64_t{fixture.width} * fixture.height;
    if (fixture.width == 0 || fixture.height == 0 ||
        (fixture.lossy ? fixture.lossy->rgb.size() != sites * 3 : fixture.cfa.size() != sites)) {
        return std::unexpected(std::string("the pixel buffer does not match width x height"));
    }
    if (sites * 2 > 0xFFFFFFF0u) return std::unexpected(std::string("the DNG would exceed 4 GiB"));
    // Lossy frames take precedence over tiles when both are set. The layout functions rely on the
    // size check above: they divide by the sizes and read the buffers without checking them again.
    auto pixels = fixture.lossy   ? lossy_frames(fixture)
                  : fixture.tiles ? lossless_tiles(fixture)
                                  : plain_strip(fixture);
    if (!pixels) return std::unexpected(pixels.error());
    const std::array<double, 9> cm = srgb_from_xyz();

    // The raw image's own entries, and those of the file as a whole, which stay in IFD0.
    std::vector<TiffEntry> raw = std::move(pixels->entries);
    raw.push_back(longs(254, {0})); // NewSubFileType: the main image
    raw.push_back(longs(256, {fixture.width}));
    raw.push_back(longs(257, {fixture.declared_height.value_or(fixture.height)}));
    raw.push_back(shorts(284, {1}));
    raw.push_back(longs(50717, {fixture.white_level}));
    std::vector<TiffEntry> ifd0;
    // An empty make or model leaves the tag out altogether instead of writing empty text.
    if (!fixture.make.empty()) ifd0.push_back(ascii(271, fixture.make));
    if (!fixture.model.empty()) ifd0.push_back(ascii(272, fixture.model));
    ifd0.push_back(shorts(274, {1}));
    if (!fixture.xmp.empty()) ifd0.push_back(bytes(700, kByte, fixture.xmp));
    ifd0.push_back(longs(34665, {0})); // Exif IFD, set below
    ifd0.push_back(bytes(50706, kByte, std::string_view("\1\4\0\0", 4)));
    ifd0.push_back(bytes(50707, kByte, std::string_view("\1\1\0\0", 4)));
    ifd0.push_back(ascii(50708, fixture.unique_camera_model));
    ifd0.push_back(
        rationals(50721, true, {cm[0], cm[1], cm[2], cm[3], cm[4], cm[5], cm[6], cm[7], cm[8]}));
    // A neutral of 1, 1, 1 says that equal raw values are grey, so the white balance favours no
    // channel.
    ifd0.push_back(rationals(50728, false, {1.0, 1.0, 1.0}));
    if (fixture.baseline_exposure_ev) {
        ifd0.push_back(rationals(50730, true, {*fixture.baseline_exposure_ev}));
    }
    ifd0.push_back(shorts(50778, {21})); // D65
    std::vector<uint8_t> thumbnail;
    // The thumbnail uses many of the same tags as the raw image (size, bit depth, strips), so the
    // two cannot share an IFD. Without a thumbnail the raw entries are merged into IFD0.
    if (fixture.raw_in_sub_ifd) {
        thumbnail = append_thumbnail_tags(ifd0, fixture.width, fixture.height);
        ifd0.push_back(longs(330, {0})); // SubIFDs: the raw image's IFD, set below
    } else {
        ifd0.insert(ifd0.end(), raw.begin(), raw.end());
    }
    const auto by_tag = [](const TiffEntry& a, const TiffEntry& b) { return a.tag < b.tag; };
    // TIFF wants ascending tags and append_ifd writes entries in the order given, so sorting waits
    // until both lists are complete.
    std::stable_sort(ifd0.begin(), ifd0.end(), by_tag);
    std::stable_sort(raw.begin(), raw.end(), by_tag);
    // Names the list that will be written. Without a sub-IFD, raw is only a leftover copy, and
    // moving its offsets would not reach the file.
    std::vector<TiffEntry>& raw_ifd = fixture.raw_in_sub_ifd ? raw : ifd0;

    std::vector<TiffEntry> exif;
    if (fixture.iso != 0) exif.push_back(shorts(34855, {fixture.iso}));
    exif.push_back(bytes(36864, kUndefined, "0230")); // ExifVersion keeps the IFD non-empty

    // The file is laid out as header, IFD0, raw IFD if separate, Exif IFD, thumbnail, pixel data.
    // No entry may be added or change its size from here on, or these positions would be wrong.
    const uint32_t raw_at = 8 + ifd_size(ifd0);
    const uint32_t exif_at = raw_at + (fixture.raw_in_sub_ifd ? ifd_size(raw) : 0);
    const uint32_t thumbnail_at = exif_at + ifd_size(exif);
    const uint32_t data_at = thumbnail_at + padded(thumbnail.size());
    set_long(ifd0, 34665, exif_at);
    if (fixture.raw_in_sub_ifd) {
        set_long(ifd0, 330, raw_at);
        // In this case tag 273 in IFD0 belongs to the thumbnail; the raw image's own strip offsets
        // are in the other list.
        set_long(ifd0, 273, thumbnail_at);
    }
    for (TiffEntry& e : raw_ifd) {
        if (e.tag != pixels->offsets_tag) continue;
        std::vector<uint8_t> moved;
        for (size_t i = 0; i + 4 <= e.value.size(); i += 4) {
            // Entry values are still little-endian here, even for a big-endian file; append_ifd
            // swaps them later. With data_at 1000, offsets 0 and 640 become 1000 and 1640.
            const uint32_t offset = uint32_t{e.value[i]} | uint32_t{e.value[i + 1]} << 8 |
                                    uint32_t{e.value[i + 2]} << 16 | uint32_t{e.value[i + 3]} << 24;
            // A given strip_offset replaces the position of each strip as it stands, without
            // data_at added. Tile offsets have another tag and are not affected.
            put_u32(moved, e.tag == 273 && fixture.strip_offset ? *fixture.strip_offset
                                                                : offset + data_at);
        }
        e.value = moved;
    }

    const bool be = fixture.big_endian;
    std::vector<uint8_t> out =
        be ? std::vector<uint8_t>{'M', 'M', 0, 42} : std::vector<uint8_t>{'I', 'I', 42, 0};
    out.reserve(size_t{data_at} + pixels->data.size());
    put_u32(out, 8, be);
    // The IFDs must be written in the order in which their positions were computed. The next-IFD
    // field is 0 in each, because the raw and Exif IFDs are reached through tags 330 and 34665 and
    // not through the chain.
    append_ifd(out, ifd0, 0, be);
    if (fixture.raw_in_sub_ifd) append_ifd(out, raw, 0, be);
    append_ifd(out, exif, 0, be);
    out.insert(out.end(), thumbnail.begin(), thumbnail.end());
    // Adds the zero byte that padded counted behind a thumbnail of odd size: 13 x 3 pixels take
    // 117 bytes, so one is added. Pixel data then starts exactly at data_at.
    out.resize(data_at, 0);
    out.insert(out.end(), pixels->data.begin(), pixels->data.end());
    return out;
}

std::vector<uint8_t> flat_rgb8(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b) {
    std::vector<uint8_t> px(size_t{width} * height * 3);
    for (size_t i = 0; i < px.size(); i += 3) {
        px[i] = r;
        px[i + 1] = g;
        px[i + 2] = b;
    }
    return px;
}

DngFixture flat_dng_fixture(uint32_t width, uint32_t height, uint16_t r, uint16_t g, uint16_t b) {
    // Starts from full RGB so that mosaic_rggb alone decides which site gets which channel. Fields
    // not set below keep their defaults, for the caller to change before building the file.
    std::vector<uint16_t> rgb(size_t{width} * height * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    DngFixture fixture;
    fixture.width = width;
    fixture.height = height;
    fixture.cfa = mosaic_rggb(Rgb16View{rgb.data(), width, height});
    return fixture;
}
