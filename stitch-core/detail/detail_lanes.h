#pragma once

// The row kernels of the detail passes, run as vectors on the best instruction set of the
// machine (chosen once at run time). Every kernel applies the same IEEE operations in the same
// order to each lane, and the exponential and logarithm are one fixed polynomial evaluation
// without fused multiply-adds, so every instruction set, also the one-lane emulation, gives the
// same bits.
//
// Shared rules: rows of floats are planes of one channel (or luminance), passed as a pointer to
// column 0. A "padded" row also holds `pad` columns on each side, copied from the other end of
// the row (the panorama wraps), and kDetailLaneSlack spare floats after its right pad: a kernel
// computes whole vectors, so it may read and write up to one vector past `width` (into the pad
// and slack, never past them). Rows of 8- or 16-bit samples are interleaved RGB, exactly
// 3 x width samples, read and written without overrun.

#include <cstddef>
#include <cstdint>

// Spare floats after a padded row: one vector of the widest instruction set.
inline constexpr uint32_t kDetailLaneSlack = 16;

// One row of linear pixels as planes, with luminance.
struct DetailPixelRow {
    const float *r, *g, *b, *luma;
};

// The noise filter's weights of the pairs between image row y (`a`) and the row below (`b`):
// down0/1/2[x] pair (x, a) with (x - 1, b), (x, b), (x + 1, b); right[x] pairs (x, a) with
// (x + 1, a). Written for [0, width) (plus a vector's overrun).
struct DetailPairRow {
    float *down0, *down1, *down2, *right;
};
struct DetailPairView {
    const float *down0, *down1, *down2, *right;
};

// The noise filter's amounts: exponent factors -1 / sigma and the mixing share.
struct DetailNoiseTerms {
    float neg_inv_l = 0.0f, neg_inv_c = 0.0f, mix = 0.0f;
};

// Linear values of 8-bit samples (the sRGB decoding table) into planes; 16-bit as v / 65535.
void detail_decode_row(const uint8_t* src, uint32_t width, const float* table, float* r, float* g,
                       float* b);
void detail_decode_row(const uint16_t* src, uint32_t width, float* r, float* g, float* b);

// luma = 0.2126 R + 0.7152 G + 0.0722 B; log_luma (may be null) = ln(max(luma, 1e-5)).
void detail_luma_row(const float* r, const float* g, const float* b, uint32_t width, float* luma,
                     float* log_luma);

// The pair weights of rows a and b (padded by at least 1).
void detail_pair_row(const DetailPixelRow& a, const DetailPixelRow& b, uint32_t width,
                     const DetailNoiseTerms& terms, const DetailPairRow& out);

// Noise reduction of row `centre`, between rows `up` and `down` (all padded by at least 1),
// with the pair weights of the row pairs (up, centre) and (centre, down) (padded by 1).
void detail_denoise_row(const DetailPixelRow& up, const DetailPixelRow& centre,
                        const DetailPixelRow& down, const DetailPairView& above,
                        const DetailPairView& below, uint32_t width, const DetailNoiseTerms& terms,
                        float* r, float* g, float* b);

// Clarity on the filtered planes r, g, b in place. luma and log_luma hold the source rows
// `radius` above, at and `radius` below (padded by at least radius). Without noise reduction
// the filtered luminance is the source's (`luma_from_source`).
void detail_clarify_row(const float* const luma[3], const float* const log_luma[3], uint32_t width,
                        uint32_t radius, float strength, bool luma_from_source, float* r, float* g,
                        float* b);

// Sharpening of one plane from its rows above, at and below (padded by at least 1).
void detail_sharpen_row(const float* up, const float* centre, const float* down, uint32_t width,
                        float amount, float peak, float* out);

// Encodes planes into interleaved samples: 8-bit by the sRGB curve (linear_to_srgb_u8's bytes),
// 16-bit by quantize_u16.
void detail_encode_row(const float* r, const float* g, const float* b, uint32_t width,
                       uint8_t* dst);
void detail_encode_row(const float* r, const float* g, const float* b, uint32_t width,
                       uint16_t* dst);

// A plane as the encoded samples decode again (the second pass reads the first pass's samples).
void detail_requantize_row_u8(float* plane, uint32_t width, const float* table);
void detail_requantize_row_u16(float* plane, uint32_t width);

// The sRGB byte of a linear value by one lookup: the table (SrgbByteEncoder::run, which the
// 8-bit kernels read) holds, per run of 65536 float bit patterns in (0, 1), the byte at its
// start and the low bits where it steps up (at most once inside a run). Exposed for the test
// that compares it with linear_to_srgb_u8.
const uint32_t* detail_srgb_byte_cells();
uint8_t detail_srgb_byte(const uint32_t* cells, float linear);
