#pragma once

// Writers of source fixtures in the layout the drone camera uses, from any pixel buffer:
// - JPEG: SOI, an Exif APP1 (make, model, ISO), then an APP1 with the XMP packet, then the
//   encoder's stream (its JFIF APP0 dropped, as in camera files).
// - DNG: classic little-endian TIFF whose IFD0 is the raw image itself (or, as asked, big-endian,
//   and the raw image in a SubIFD behind an RGB thumbnail, as the camera writes it): one
//   uncompressed 16-bit strip of an RGGB mosaic, XMP in tag 700, an Exif sub-IFD carrying the ISO.
//   ColorMatrix1 is the exact inverse of the XYZ matrix LibRaw uses for sRGB and AsShotNeutral is
//   1,1,1, so a flat patch develops to its raw values within +-1 when white is 65535 and the patch
//   stays below 3/4 of white (above that LibRaw rescales to the data's own maximum).
// Failures are texts; nothing throws except allocation.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/baseline_jpeg.h"
#include "testing/lossless_jpeg.h"
#include "testing/scratch_files.h"

// Packed 8-bit RGB, top row first, stride width * 3.
struct Rgb8View {
    const uint8_t* px = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Packed 16-bit RGB, top row first, stride width * 3.
struct Rgb16View {
    const uint16_t* px = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct XmpProperty {
    std::string name;  // without the drone-dji: prefix, e.g. "GimbalYawDegree"
    std::string value; // written as given: "+12.30", "12.5e0", " 1"
};

enum class XmpForm : uint8_t { Attributes, Elements };

// The three gimbal properties written the way the camera does: explicit sign, two decimals.
std::vector<XmpProperty> gimbal_properties(float yaw, float pitch, float roll);

// A complete XMP packet (xpacket wrapper, rdf:Description) holding the properties under the
// drone-dji prefix, as attributes or as elements with white space around each value.
std::string dji_xmp_packet(const std::vector<XmpProperty>& properties, XmpForm form);

struct JpegFixture {
    Rgb8View pixels;
    int quality = 95;
    std::string make = "DJI";
    std::string model = "FCA188";
    uint16_t iso = 100;
    std::string xmp; // empty: no XMP segment
};

// At most 65,533 payload bytes per segment: a longer XMP packet is an error.
std::expected<std::vector<uint8_t>, std::string> encode_fixture_jpeg(const JpegFixture& fixture);

// The raw data as lossless-JPEG tiles (Compression 7, as camera DNGs hold it) in place of the
// plain strip: one frame per tile, one component, 16 bits, predictor 1, in row-major order after
// the IFDs; edge tiles are padded with zeros. The fields after the size damage the file for
// tests, each off by default.
struct DngTiles {
    uint32_t width = 256; // sites; every frame is coded at this size
    uint32_t length = 256;
    std::optional<uint32_t> declared_width;  // TileWidth as written
    std::optional<uint32_t> declared_length; // TileLength as written
    std::optional<uint32_t> frame_rows;      // rows each frame codes, when fewer than `length`
    std::optional<uint32_t> offsets_written; // TileOffsets entries written; TileByteCounts has all
    uint32_t comment_segments = 0;           // empty COM segments after each stream's SOI
    // One tile's stream cut to its first `bytes` (TileByteCounts saying so); the tiles after it
    // follow at once, so cutting the last one ends the file inside its stream.
    struct Cut {
        uint32_t tile = 0;
        uint32_t bytes = 0;
    };
    std::optional<Cut> cut;
    // The tiles' samples stored plainly (Compression 1), edge tiles padded with zeros, in place
    // of lossless-JPEG frames; the fields above that shape frames then do nothing.
    bool uncompressed = false;
    // Components of each lossless-JPEG frame: the tile's samples dealt to them in turn along each
    // row, so two components make a frame half the tile's width, as converters code CFA tiles.
    uint32_t components = 1;
    LosslessJpeg coding; // how every frame is coded
    // The whole image as one strip (StripOffsets, RowsPerStrip) in place of tiles, as untiled
    // DNGs hold it: the tile's size is then the image's, TileWidth and TileLength are not written.
    bool one_strip = false;
};

// A LinearRaw image of baseline-JPEG data in place of the mosaic (Compression 34892, as phone and
// converter DNGs are written), last in the file: one stream per strip, or per tile in row-major
// order with edge tiles padded by repeating the image's last column and row. `last_frame`, and
// grey frames in `jpeg`, make frames that do not match the IFD, for tests.
struct DngLossy {
    std::vector<uint8_t> rgb; // width * height sRGB-encoded pixels, packed R, G, B
    BaselineJpeg jpeg;
    uint32_t rows_per_strip = 0; // 0: one strip
    uint32_t tile_width = 0;     // both set: tiles in place of strips
    uint32_t tile_length = 0;
    // The last stream (the last strip's or tile's) coded from the top-left of its strip or tile
    // at this size, when set: a frame that does not cover what the IFD says it holds.
    struct Size {
        uint32_t width = 0;
        uint32_t height = 0;
    };
    std::optional<Size> last_frame;
    // SamplesPerPixel as written, when set (BitsPerSample then holds as many 8s); else 3.
    std::optional<uint16_t> samples_per_pixel;
};

struct DngFixture {
    std::vector<uint16_t> cfa; // width * height samples, RGGB: R at (0,0), B at (1,1)
    uint32_t width = 0;
    uint32_t height = 0;
    std::string make = "DJI";     // empty: tag left out
    std::string model = "FCA188"; // empty: tag left out
    std::string unique_camera_model = "DJI FCA188";
    uint32_t white_level = 65535;
    std::optional<double> baseline_exposure_ev;
    uint16_t iso = 100; // 0: no ISO tag (the Exif sub-IFD stays)
    std::string xmp;    // empty: no tag 700
    // Tag 259. The strip is always written uncompressed; another value only labels it, to test
    // how a decoder that lacks that compression refuses the file.
    uint16_t compression = 1;
    // StripOffsets as written, when set: the strip itself still follows the IFDs, so a file can
    // point its reader at other bytes or past its end.
    std::optional<uint32_t> strip_offset;
    // ImageLength and RowsPerStrip as written, when set; the strip keeps `height` rows.
    std::optional<uint32_t> declared_height;
    std::optional<DngTiles> tiles; // replaces the strip; `compression` is then 7 (plain: 1)
    std::optional<DngLossy> lossy; // replaces the mosaic; `cfa` is then unused
    // The plain strip cut into strips of this many rows (0: one strip), each strip followed by
    // `strip_gap` bytes that are no pixel data.
    uint32_t rows_per_strip = 0;
    uint32_t strip_gap = 0;
    // Byte order "MM" in place of "II": every value, and every plain 16-bit sample, is written
    // most significant byte first.
    bool big_endian = false;
    // The camera's layout: IFD0 an RGB thumbnail carrying the file's own tags (make, XMP, Exif,
    // colour), the raw image in the IFD its SubIFDs entry (tag 330) points at; the thumbnail's
    // pixels lie between the IFDs and the raw data.
    bool raw_in_sub_ifd = false;
};

// Samples the colour the RGGB pattern asks for at each site of an RGB image.
std::vector<uint16_t> mosaic_rggb(Rgb16View rgb);

// The whole file; the pixel data comes last, so cutting the tail truncates pixel data only.
std::expected<std::vector<uint8_t>, std::string> build_fixture_dng(const DngFixture& fixture);

// Every pixel (r, g, b).
std::vector<uint8_t> flat_rgb8(uint32_t width, uint32_t height, uint8_t r, uint8_t g, uint8_t b);

// A DNG of one flat colour: every R site r, every G site g, every B site b.
DngFixture flat_dng_fixture(uint32_t width, uint32_t height, uint16_t r, uint16_t g, uint16_t b);
