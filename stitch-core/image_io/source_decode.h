#pragma once

// Reading one fisheye source (8-bit JPEG or DNG raw) into linear-light float RGB.
//
// Paths are UTF-8 texts. The kind of file is chosen by its extension alone. A path holding a NUL
// is refused before any file-system call: a C library would silently open a shorter path.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/linear_image.h"
#include "image/pixel_view.h"
#include "protocol/records.h"
#include "protocol/worker_error.h"

// "jpg"/"jpeg" -> Jpeg, "dng" -> Dng, compared without ASCII case; anything else (no extension,
// ".jpg" alone) is UnsupportedFormat carrying the path.
WorkerResult<SourceFormat> source_format_from_path(std::string_view path);

// JPEG: Io when the file cannot be read, JpegDecode with TurboJPEG's text when decoding fails.
// DNG: DngDecode with LibRaw's (or the bridge's) text. Blocks until the file is decoded.
// Memory running out in a decoder is OutOfMemory ("decoding the source"), never the file's fault;
// the caller names the step more closely.
WorkerResult<LinearImage> decode_source(const std::string& path);

// A decoded source with a copy reduced by whole blocks for readers that need far fewer pixels
// (the preview): `factor` is block_reduction_factor of the source's size and the reader's
// min_side, and `reduced` holds block_mean_rows of `full` with that factor. A JPEG's copy is made
// in the same pass over the samples as their conversion to floats. With a factor of 1 `reduced`
// stays empty: readers use `full`. `full` is exactly what decode_source gives.
struct ReducedSource {
    LinearImage full;
    LinearImage reduced;
    uint32_t factor = 1;
};
WorkerResult<ReducedSource> decode_source_with_reduction(const std::string& path,
                                                         uint32_t min_side);

inline constexpr uint32_t kMaxBlockFactor = 8;

// The largest power of two up to kMaxBlockFactor that leaves both sides of a width x height image at least
// min_side pixels once divided by it; 1 when none does or when min_side is 0.
uint32_t block_reduction_factor(uint32_t width, uint32_t height, uint32_t min_side);

// Rows [rows.begin, rows.end) of `dst`, an image of src's width and height divided by `factor`
// (1 to kMaxBlockFactor; remainders dropped): each pixel the mean of the factor x factor block of
// `src` starting at (factor x, factor y), summed down each of the block's columns, then across.
void block_mean_rows(RgbSpan dst, RgbView src, uint32_t factor, RowRange rows);

// The whole reduced copy, rows on the shared pool; metadata as the source's.
LinearImage reduce_by_blocks(const LinearImage& source, uint32_t factor);

// Whether a decode of path gets past its start: a known extension, a regular file that opens and
// a header that gives a size. A quick look that decides nothing; the decode has the last word.
bool source_header_reads(const std::string& path);

// The bridge's ISO speed when it is greater than 0 and finite.
std::optional<float> iso_from_bridge(float iso_speed);
// The bridge's baseline exposure clamped to [-5, +5] EV when it is finite.
std::optional<float> baseline_exposure_from_bridge(float baseline_exposure);

// The file name (last component) of a path; empty when there is none.
std::string_view file_name_of(std::string_view path);
