#pragma once

// Our own classic-TIFF writer for 16-bit RGB panoramas, little-endian, in two modes:
//   Tiff: ProPhoto RGB primaries at gamma 1.8, zlib (deflate level 6) strips of 32 rows, the
//         generated ICC profile in tag 34675;
//   Dng:  the linear samples unchanged and uncompressed as LinearRaw, with an 8-bit sRGB
//         preview (at most 768 wide) in a SubIFD.
// Both carry the XMP packet in tag 700 when there is one. Layout: header, main strips, (DNG:
// preview strip and preview IFD), IFD0 with its out-of-line values; IFD0's offset is filled in
// last. Samples are interleaved R, G, B, top row first, linear 0..65535.
//
// Errors: Export for a wrong sample count, the 4 GiB classic limit or too many directory
// entries; Io with the system's text for create, write and seek failures. A failure leaves a
// partial file; the export writer removes it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/output_file.h"
#include "protocol/worker_error.h"

enum class TiffMode : uint8_t { Tiff, Dng };

inline constexpr uint32_t kTiffRowsPerStrip = 32;
inline constexpr uint32_t kDngPreviewMaxWidth = 768;

// One directory entry under construction; value holds the bytes as they go into the file.
struct TiffEntry {
    uint16_t tag = 0;
    uint16_t type = 0; // 1 BYTE, 2 ASCII, 3 SHORT, 4 LONG, 5 RATIONAL, 7 UNDEFINED, 10 SRATIONAL
    uint32_t count = 0;
    std::vector<uint8_t> value;
};

struct DngPreview {
    std::vector<uint8_t> rgb; // width * height * 3, interleaved, top row first
    uint32_t width = 0;
    uint32_t height = 0;
};

// Creates or truncates the file at path, writes it and closes it (checked).
// max_threads 0 = all cores; the file's bytes do not depend on it.
WorkerResult<void> write_tiff_dng(const std::string& path, uint32_t width, uint32_t height,
                                  std::span<const uint16_t> samples,
                                  std::optional<std::string_view> packet, TiffMode mode,
                                  unsigned max_threads = 0);
// The same into an open, empty file; the caller finishes or abandons it.
WorkerResult<void> write_tiff_dng_to(OutputFile& file, uint32_t width, uint32_t height,
                                     std::span<const uint16_t> samples,
                                     std::optional<std::string_view> packet, TiffMode mode,
                                     unsigned max_threads = 0);

// Sorts the entries by tag, writes their out-of-line values and the IFD (each at an even
// position) at the end of the file, and returns the IFD's offset. The next-IFD link is 0.
WorkerResult<uint32_t> write_ifd(OutputFile& file, std::vector<TiffEntry> entries);

// Nearest-sample reduction to at most 768 columns, sRGB-encoded to 8 bits.
DngPreview make_dng_preview(uint32_t width, uint32_t height, std::span<const uint16_t> samples);

// Type ASCII; value is the text plus one NUL, and count includes the NUL.
TiffEntry ascii_tiff_entry(uint16_t tag, std::string_view text);

// The position as a 32-bit offset, or the Export error for the 4 GiB classic limit.
WorkerResult<uint32_t> check_tiff_size_limit(uint64_t position);
WorkerError check_strip_size_limit();

// One linear sRGB-primary pixel (0..65535) to ProPhoto RGB at gamma 1.8 (0..65535), in single
// precision, as the TIFF mode stores it.
std::array<uint16_t, 3> prophoto_from_linear_srgb(uint16_t r, uint16_t g, uint16_t b);
// The same for `pixels` interleaved RGB triples from src into dst (each pixels * 3 samples).
void prophoto_from_linear_srgb_run(const uint16_t* src, size_t pixels, uint16_t* dst);
