#pragma once

// Detail passes on a finished equirectangular panorama, in place: edge-aware noise reduction and
// clarity in a first pass, contrast-adaptive sharpening in a second. Buffers are interleaved RGB,
// W x H pixels, rows back to back: 8-bit sRGB-encoded or 16-bit linear (65535 = 1.0). The image
// wraps horizontally and is clamped vertically.
//
// Every pixel reads only values from before its pass, so the result equals the filter applied
// to the whole image at once. The image runs in strips of rows on the thread pool, both passes
// fused: a strip decodes each row once into a few rows of float planes that slide down it, runs
// the first pass one row ahead of the sharpening, and writes only its own rows. The rows a strip
// reads beyond its edges (the filters' reach) are copied before any strip writes. Extra memory:
// those copies (a few rows per strip) and a few dozen rows of planes per thread.

#include <cstddef>
#include <cstdint>
#include <span>

#include "image/pixel_view.h"
#include "protocol/worker_error.h"

// The strips of rows the passes run in are multiples of this many rows.
inline constexpr uint32_t kDetailBandRows = 64;

// Amounts in percent, clamped on entry: clarity -100..100, sharpening and noise reduction 0..100.
// Fails (Export, "Invalid detail buffer length: ...") when the length is not W x H x 3 samples,
// and for images wider than the clarity radius allows (see detail_clarity_radius).
WorkerResult<void> apply_detail_rgb8(std::span<uint8_t> rgb, uint32_t width, uint32_t height,
                                     float clarity, float sharpening, float noise_reduction);
WorkerResult<void> apply_detail_rgb16(std::span<uint16_t> rgb, uint32_t width, uint32_t height,
                                      float clarity, float sharpening, float noise_reduction);

// The clarity radius in pixels: a quarter degree of longitude, at least 1.
uint32_t detail_clarity_radius(uint32_t width);

// What one row computation reads for one band of one pass. All planes hold the rows
// [first_row - carried_rows, snapshot_end), width pixels each: the carry above the band, then the
// snapshot. `rgb` is linear RGB, `luma` its luminance and `log_luma` ln(max(luma, 1e-5)) (first
// pass with clarity only, else null).
struct DetailBand {
    const float* rgb = nullptr;
    const float* luma = nullptr;
    const float* log_luma = nullptr;
    uint32_t width = 0, height = 0;
    uint32_t first_row = 0, snapshot_end = 0, carried_rows = 0;
};

// The clamped amounts and what derives from them.
struct DetailPlan {
    float clarity = 0.0f, sharpening = 0.0f, noise_reduction = 0.0f;
    bool denoise_and_clarify = false; // noise reduction or clarity is on: the first pass runs
    bool sharpen = false;             // the second pass runs
    bool clarity_on = false, noise_on = false;
    uint32_t radius = 1;
};

DetailPlan make_detail_plan(uint32_t width, float clarity, float sharpening, float noise_reduction);

// Fills one row of the band planes from one buffer row (log_luma may be null).
void decode_detail_row_rgb8(const uint8_t* row, uint32_t width, float* rgb, float* luma,
                            float* log_luma);
void decode_detail_row_rgb16(const uint16_t* row, uint32_t width, float* rgb, float* luma,
                             float* log_luma);

// The two passes as pixel operations on a band view: rows [rows.begin, rows.end) of `dst` (the
// whole W x H buffer; only those rows are written) computed from the band's values before the
// pass, by the same row kernels as the strips. `dst` may be the buffer the band was decoded
// from: the band holds copies.
void denoise_and_clarify_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows);
void denoise_and_clarify_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows);
void sharpen_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows);
void sharpen_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows);
