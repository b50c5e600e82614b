/*
 * Works on image rows held as separate red, green and blue float planes, a vector at a time:
 * decoding, luminance, denoising, local contrast, sharpening and encoding. The kernels are
 * compiled once per instruction set, and the detail_ functions at the end dispatch to the one for
 * the running CPU. PairRow computes the neighbour weights that DenoiseRow reads, and LumaRow the
 * luminance and logarithms that ClarifyRow reads. Float planes are read and written in whole
 * vectors, so they need room beyond width, and the neighbour kernels also read before column 0.
 */
#include "detail/detail_lanes.h"

#include <bit>
#include <cstring>

#include "color/srgb.h"

#undef HWY_TARGET_INCLUDE
// foreach_target includes this path again for each instruction set, so it must keep naming this
// very file.
#define HWY_TARGET_INCLUDE "detail/detail_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "color/sample_lanes-inl.h"
#include "lanes/lane_maths-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;
using VI = hn::Vec<DI>;
using orb_lanes::HWY_NAMESPACE::exp_lanes;
// The callers floor luminance at 1e-5, far above the subnormals.
using orb_lanes::HWY_NAMESPACE::log_normal_lanes;
using orb_lanes::HWY_NAMESPACE::quantize_u16_lanes;
using orb_lanes::HWY_NAMESPACE::srgb_byte_lanes;

// Sums in the order of the scalar luminance, red plus green and then blue; regrouping float
// additions could change the last bit.
HWY_INLINE VF luminance_lanes(DF d, VF r, VF g, VF b) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                   hn::Mul(hn::Set(d, 0.0722f), b));
}

// Clamps t to 0..1 and returns t * t * (3 - 2t), which is flat at both ends. For t = 0.25 that is
// 0.0625 * 2.5 = 0.15625.
HWY_INLINE VF smooth_lanes(DF d, VF t) {
    t = hn::Min(hn::Max(t, hn::Zero(d)), hn::Set(d, 1.0f));
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

// Splits one vector of interleaved pixels into the three planes. 8-bit samples index table, which
// needs 256 entries. 16-bit samples are only divided by 65535, without a curve, and never touch
// table, so that path may pass null.
template <class T>
void decode_lanes(DF d, const T* src, const float* table, float* r, float* g, float* b) {
    const hn::Rebind<T, DF> dt;
    const DI di;
    hn::Vec<decltype(dt)> vr, vg, vb;
    hn::LoadInterleaved3(dt, src, vr, vg, vb);
    const auto to_float = [&](hn::Vec<decltype(dt)> v) {
        // The gather takes signed 32-bit indices; both unsigned sample types fit in them without
        // turning negative.
        const VI i = hn::PromoteTo(di, v);
        if constexpr (sizeof(T) == 1)
            return hn::GatherIndex(d, table, i);
        else
            return hn::Div(hn::ConvertTo(d, i), hn::Set(d, 65535.0f));
    };
    hn::StoreU(to_float(vr), d, r);
    hn::StoreU(to_float(vg), d, g);
    hn::StoreU(to_float(vb), d, b);
}

// src is read only up to 3 * width samples, but each plane is written to the end of the last
// vector. The zeros in the tail decode to harmless values there, and as 8-bit indices they stay
// inside table.
template <class T>
void decode_row(const T* src, uint32_t width, const float* table, float* r, float* g, float* b) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    size_t x = 0;
    for (; x + lanes <= width; x += lanes)
        decode_lanes(d, src + 3 * x, table, r + x, g + x, b + x);
    if (x < width) {
        // The last pixels through a zero-filled copy, so no load passes the row's end.
        T tail[3 * hn::MaxLanes(d)] = {};
        std::memcpy(tail, src + 3 * x, 3 * (width - x) * sizeof(T));
        decode_lanes(d, tail, table, r + x, g + x, b + x);
    }
}

void DecodeRow8(const uint8_t* src, uint32_t width, const float* table, float* r, float* g,
                float* b) {
    decode_row(src, width, table, r, g, b);
}
void DecodeRow16(const uint16_t* src, uint32_t width, float* r, float* g, float* b) {
    decode_row(src, width, nullptr, r, g, b);
}

// luma keeps the plain value, while the logarithm is taken of at least 1e-5, so a black pixel
// never reaches it as 0. A null log_luma skips the logarithms.
void LumaRow(const float* r, const float* g, const float* b, uint32_t width, float* luma,
             float* log_luma) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF floor_y = hn::Set(d, 1e-5f);
    // There is no tail loop: with 8 lanes and width 10, the second step loads and stores indices
    // 8..15 of each plane.
    for (size_t x = 0; x < width; x += lanes) {
        const VF y =
            luminance_lanes(d, hn::LoadU(d, r + x), hn::LoadU(d, g + x), hn::LoadU(d, b + x));
        hn::StoreU(y, d, luma + x);
        if (log_luma) hn::StoreU(log_normal_lanes(d, hn::Max(y, floor_y)), d, log_luma + x);
    }
}

// Gives each pixel of row a its weight towards four neighbours: lower left, below and lower right
// in row b, and right in row a. The other four directions are these same pairs seen from the other
// pixel, so DenoiseRow finds them in entries computed for that neighbour and half the exponentials
// are saved.
void PairRow(const DetailPixelRow& a, const DetailPixelRow& b, uint32_t width,
             const DetailNoiseTerms& terms, const DetailPairRow& out) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    // Negative reciprocals turn the exponent into two products and a sum. With -10 and -20,
    // differences of 0.1 in dl and 0.05 in dc give exp(-1 - 1), about 0.135; equal pixels give
    // exp(0), a weight of 1.
    const VF nl = hn::Set(d, terms.neg_inv_l), nc = hn::Set(d, terms.neg_inv_c),
             half = hn::Set(d, 0.5f);
    for (size_t x = 0; x < width; x += lanes) {
        const VF pr = hn::LoadU(d, a.r + x), pb = hn::LoadU(d, a.b + x);
        const VF y0 = hn::LoadU(d, a.luma + x);
        // Red and blue minus luminance describe the colour apart from the brightness. Between two
        // greys both stay near 0, so dl alone lowers the weight; dc is the mean of the two colour
        // differences.
        const VF dr = hn::Sub(pr, y0), db = hn::Sub(pb, y0);
        // exp(-dl / sigma_l - dc / sigma_c), the same seen from either pixel: both
        // differences only change sign.
        const auto weight = [&](const DetailPixelRow& row, ptrdiff_t col) {
            const VF yq = hn::LoadU(d, row.luma + col);
            const VF dl = hn::Abs(hn::Sub(yq, y0));
            const VF dc =
                hn::Mul(hn::Add(hn::Abs(hn::Sub(hn::Sub(hn::LoadU(d, row.r + col), yq), dr)),
                                hn::Abs(hn::Sub(hn::Sub(hn::LoadU(d, row.b + col), yq), db))),
                        half);
            return exp_lanes(d, hn::Add(hn::Mul(dl, nl), hn::Mul(dc, nc)));
        };
        // Signed, because the first column reads row b at -1. The last vector likewise reads one
        // column past its own end, so the rows need padding on both sides.
        const ptrdiff_t c = static_cast<ptrdiff_t>(x);
        hn::StoreU(weight(b, c - 1), d, out.down0 + x);
        hn::StoreU(weight(b, c), d, out.down1 + x);
        hn::StoreU(weight(b, c + 1), d, out.down2 + x);
        hn::StoreU(weight(a, c + 1), d, out.right + x);
    }
}

// Blends each pixel with the weighted mean of its 3x3 neighbourhood: mix 0 keeps the pixel, 1
// takes the mean. Pair weights are scaled by 0.72 beside the centre and 0.52 at the corners, so in
// a flat area they sum to 1 + 4 * 0.72 + 4 * 0.52 = 5.96. The outputs must not overlap the input
// rows, as the next vector still reads the column before it.
void DenoiseRow(const DetailPixelRow& up, const DetailPixelRow& centre, const DetailPixelRow& down,
                const DetailPairView& above, const DetailPairView& below, uint32_t width,
                const DetailNoiseTerms& terms, float* r, float* g, float* b) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF mix = hn::Set(d, terms.mix), keep = hn::Set(d, 1.0f - terms.mix),
             floor_w = hn::Set(d, 1e-6f), edge = hn::Set(d, 0.72f), corner = hn::Set(d, 0.52f);
    const DetailPixelRow* rows[3] = {&up, &centre, &down};
    for (size_t x = 0; x < width; x += lanes) {
        // above holds the pairs between up and centre; below holds those between centre and down,
        // and also the right weights within centre. Seen from the upper left pixel at c - 1, the
        // centre is its lower right, hence above.down2[c - 1]. The outer columns also read weight
        // entries -1 and width.
        const ptrdiff_t c = static_cast<ptrdiff_t>(x);
        // Each neighbour's pair weight as the pair's upper or left pixel computed it.
        const float* weights[3][3] = {{above.down2 + c - 1, above.down1 + c, above.down0 + c + 1},
                                      {below.right + c - 1, nullptr, below.right + c},
                                      {below.down0 + c, below.down1 + c, below.down2 + c}};
        VF wsum = hn::Zero(d), sr = hn::Zero(d), sg = hn::Zero(d), sb = hn::Zero(d);
        for (int dy = 0; dy < 3; ++dy) {
            for (int dx = 0; dx < 3; ++dx) {
                const DetailPixelRow& row = *rows[dy];
                const ptrdiff_t col = c + dx - 1;
                const VF qr = hn::LoadU(d, row.r + col), qg = hn::LoadU(d, row.g + col),
                         qb = hn::LoadU(d, row.b + col);
                VF wt;
                // The centre has no pair and its table entry is null, so it must not be loaded; it
                // counts with weight 1.
                if (dy == 1 && dx == 1)
                    wt = hn::Set(d, 1.0f);
                else
                    wt = hn::Mul((dy == 1 || dx == 1) ? edge : corner,
                                 hn::LoadU(d, weights[dy][dx]));
                wsum = hn::Add(wsum, wt);
                sr = hn::Add(sr, hn::Mul(wt, qr));
                sg = hn::Add(sg, hn::Mul(wt, qg));
                sb = hn::Add(sb, hn::Mul(wt, qb));
            }
        }
        const VF pr = hn::LoadU(d, centre.r + c), pg = hn::LoadU(d, centre.g + c),
                 pb = hn::LoadU(d, centre.b + c);
        // One division for the three channels.
        const VF inv = hn::Div(hn::Set(d, 1.0f), hn::Max(wsum, floor_w));
        hn::StoreU(hn::Add(hn::Mul(mix, hn::Mul(sr, inv)), hn::Mul(keep, pr)), d, r + x);
        hn::StoreU(hn::Add(hn::Mul(mix, hn::Mul(sg, inv)), hn::Mul(keep, pg)), d, g + x);
        hn::StoreU(hn::Add(hn::Mul(mix, hn::Mul(sb, inv)), hn::Mul(keep, pb)), d, b + x);
    }
}

// Multiplies the three channels of a pixel by one factor k, which keeps their ratios until the
// final clamp. k moves the luminance away from a local mean taken in logarithms. Index 1 of luma
// and log_luma is the pixel's own row, 0 the one above and 2 the one below. r, g and b are updated
// in place; neighbours are read from the luminance planes instead, at columns from -radius on.
void ClarifyRow(const float* const luma[3], const float* const log_luma[3], uint32_t width,
                uint32_t radius, float strength, bool luma_from_source, float* r, float* g,
                float* b) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const ptrdiff_t rad = static_cast<ptrdiff_t>(radius);
    const VF tiny = hn::Set(d, 1e-5f), one = hn::Set(d, 1.0f), zero = hn::Zero(d);
    const VF vstrength = hn::Set(d, strength);
    for (size_t x = 0; x < width; x += lanes) {
        const ptrdiff_t c = static_cast<ptrdiff_t>(x);
        VF fr = hn::LoadU(d, r + x), fg = hn::LoadU(d, g + x), fb = hn::LoadU(d, b + x);
        // Without luma_from_source the luminance comes from the current r, g and b, which may no
        // longer match the stored plane. The floor keeps the divisions by yf and its logarithm
        // finite.
        const VF yf = hn::Max(
            luma_from_source ? hn::LoadU(d, luma[1] + c) : luminance_lanes(d, fr, fg, fb), tiny);
        // Rises from 0 at luminance 0.015 to 1 at 0.08, then falls from 1 at 0.72 to 0 at 0.98. At
        // 0.85 the second ramp is halfway, (0.85 - 0.72) / 0.26 = 0.5, so tone is 0.5.
        const VF tone = hn::Mul(
            smooth_lanes(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.015f)), hn::Set(d, 1.0f / 0.065f))),
            hn::Sub(one, smooth_lanes(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.72f)),
                                                 hn::Set(d, 1.0f / 0.26f)))));
        // The factor that only clips: exactly 1 up to luminance 1, and 1 / yf above it, so 1.25
        // gives 0.8.
        const VF plain = hn::Div(hn::Min(one, yf), yf);
        // The nine taps in the order of the rule: centre, left, right, up, down, then corners.
        const VF taps[9] = {hn::LoadU(d, luma[1] + c),       hn::LoadU(d, luma[1] + c - rad),
                            hn::LoadU(d, luma[1] + c + rad), hn::LoadU(d, luma[0] + c),
                            hn::LoadU(d, luma[2] + c),       hn::LoadU(d, luma[0] + c - rad),
                            hn::LoadU(d, luma[0] + c + rad), hn::LoadU(d, luma[2] + c - rad),
                            hn::LoadU(d, luma[2] + c + rad)};
        VF mn = hn::Max(taps[0], tiny), mx = mn;
        for (int i = 1; i < 9; ++i) {
            const VF v = hn::Max(taps[i], tiny);
            mn = hn::Min(mn, v);
            mx = hn::Max(mx, v);
        }
        // Local contrast relative to the brightest tap. The floor of 0.04 keeps small differences
        // in the dark from counting as edges: taps from 0.005 to 0.01 give 0.125, not 0.5. The
        // gate falls from 1 at a spread of 0.1 to 0 at 0.38; taps from 0.38 to 0.5 give 0.24 and a
        // gate of 0.5.
        const VF spread = hn::Div(hn::Sub(mx, mn), hn::Max(mx, hn::Set(d, 0.04f)));
        const VF gate = hn::Sub(one, smooth_lanes(d, hn::Mul(hn::Sub(spread, hn::Set(d, 0.1f)),
                                                             hn::Set(d, 1.0f / 0.28f))));
        const VF a = hn::Mul(hn::Mul(vstrength, gate), tone);
        VF k = plain;
        // In deep shadows and highlights and at strong edges the strength is 0 and the factor
        // only clips: the logarithms are skipped where no lane needs them.
        if (!hn::AllTrue(d, hn::Eq(a, zero))) {
            // The mean weighs the centre 4, the edges 2 and the corners 1, in all 4 + 8 + 4 = 16.
            // log_luma is read only in this branch, so a strength of 0 leaves it unread.
            const VF edges = hn::Add(hn::Add(hn::Add(hn::LoadU(d, log_luma[1] + c - rad),
                                                     hn::LoadU(d, log_luma[1] + c + rad)),
                                             hn::LoadU(d, log_luma[0] + c)),
                                     hn::LoadU(d, log_luma[2] + c));
            const VF corners = hn::Add(hn::Add(hn::Add(hn::LoadU(d, log_luma[0] + c - rad),
                                                       hn::LoadU(d, log_luma[0] + c + rad)),
                                               hn::LoadU(d, log_luma[2] + c - rad)),
                                       hn::LoadU(d, log_luma[2] + c + rad));
            // A sixteenth by a product: exact, as the division.
            const VF lb =
                hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, 4.0f), hn::LoadU(d, log_luma[1] + c)),
                                        hn::Mul(hn::Set(d, 2.0f), edges)),
                                corners),
                        hn::Set(d, 0.0625f));
            // Scales yf by exp(a * (log yf - lb)), so pixels above the local mean get brighter and
            // those below darker. With a = 0.5 and a difference of 0.2 the factor is exp(0.1),
            // about 1.105, and 0.4 becomes 0.442. The minimum stops the new luminance at 1.
            const VF lifted = hn::Div(
                hn::Min(one, hn::Mul(yf, exp_lanes(
                                             d, hn::Mul(hn::Sub(log_normal_lanes(d, yf), lb), a)))),
                yf);
            // Lanes with a = 0 keep plain even when a neighbour forced the logarithms, so a
            // pixel's result does not depend on which others share its vector.
            k = hn::IfThenElse(hn::Eq(a, zero), plain, lifted);
        }
        // A single channel can pass 1 while the luminance stays below it: a blue of 0.9 times 1.2
        // is 1.08 and is cut to 1.
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fr, k), zero), one), d, r + x);
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fg, k), zero), one), d, g + x);
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fb, k), zero), one), d, b + x);
    }
}

// Sharpens one plane as (c0 + w * sum) / (1 + 4w), where sum adds the four direct neighbours. A
// negative w subtracts them from the centre, and dividing by the total weight leaves flat areas
// unchanged. out must not overlap c_row, because the next vector reads the column to its left from
// there.
void SharpenRow(const float* up_row, const float* c_row, const float* down_row, uint32_t width,
                float amount, float peak, float* out) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF va = hn::Set(d, amount), vpeak = hn::Set(d, peak), zero = hn::Zero(d),
             one = hn::Set(d, 1.0f), tiny = hn::Set(d, 1e-5f), share = hn::Set(d, 0.08f),
             four = hn::Set(d, 4.0f), floor_den = hn::Set(d, 0.2f);
    for (size_t x = 0; x < width; x += lanes) {
        const VF c0 = hn::LoadU(d, c_row + x), up = hn::LoadU(d, up_row + x),
                 down = hn::LoadU(d, down_row + x), left = hn::LoadU(d, c_row + x - 1),
                 right = hn::LoadU(d, c_row + x + 1);
        const VF mn = hn::Min(hn::Min(hn::Min(hn::Min(c0, up), down), left), right);
        const VF mx = hn::Max(hn::Max(hn::Max(hn::Max(c0, up), down), left), right);
        const VF allowance = hn::Mul(hn::Mul(hn::Sub(mx, mn), share), va);
        // The distance of the darkest tap from 0 or of the brightest from 1, whichever is smaller,
        // so sharpening fades near both ends. The floor at 0 keeps the square root valid when a
        // tap lies outside 0..1.
        const VF room = hn::Max(hn::Min(mn, hn::Sub(one, mx)), zero);
        // tiny avoids 0 / 0 in a black area.
        const VF amp = hn::Sqrt(hn::Min(one, hn::Div(room, hn::Max(mx, tiny))));
        const VF wgt = hn::Mul(vpeak, amp);
        const VF sum = hn::Add(hn::Add(hn::Add(up, down), left), right);
        // 1 + 4w is never below 0.2 (w >= -1/5); flooring it higher would scale a bright peak
        // down into a dip.
        const VF den = hn::Max(hn::Add(one, hn::Mul(four, wgt)), floor_den);
        const VF v = hn::Div(hn::Add(c0, hn::Mul(sum, wgt)), den);
        // Limits overshoot to 8% of the local range times amount. With centre 0.5, neighbours 0.4,
        // peak -0.2 and amount 1, v is about 0.75, but the result is held to 0.5 + 0.1 * 0.08 =
        // 0.508.
        const VF held = hn::Min(hn::Max(v, hn::Sub(mn, allowance)), hn::Add(mx, allowance));
        hn::StoreU(hn::Min(hn::Max(held, zero), one), d, out + x);
    }
}

// encode turns a float vector into 32-bit samples that must fit T, because DemoteTo saturates. dst
// receives exactly 3 * width samples, while the planes are still read in whole vectors: with 8
// lanes and width 10, the second store fills tail and only its first 6 samples are copied.
template <class T, class Encode>
void encode_row(const float* r, const float* g, const float* b, uint32_t width, T* dst,
                Encode encode) {
    const DF d;
    const hn::Rebind<T, DF> dt;
    const size_t lanes = hn::Lanes(d);
    const auto store = [&](size_t x, T* to) {
        const auto er = hn::DemoteTo(dt, encode(hn::LoadU(d, r + x)));
        const auto eg = hn::DemoteTo(dt, encode(hn::LoadU(d, g + x)));
        const auto eb = hn::DemoteTo(dt, encode(hn::LoadU(d, b + x)));
        hn::StoreInterleaved3(er, eg, eb, dt, to);
    };
    size_t x = 0;
    for (; x + lanes <= width; x += lanes)
        store(x, dst + 3 * x);
    if (x < width) {
        // The last pixels through a local copy, so no store passes the row's end.
        T tail[3 * hn::MaxLanes(d)];
        store(x, tail);
        std::memcpy(dst + 3 * x, tail, 3 * (width - x) * sizeof(T));
    }
}

// cells must have the layout of SrgbByteEncoder::run, which srgb_byte_lanes looks up by the high
// bits of each float.
void EncodeRow8(const float* r, const float* g, const float* b, uint32_t width,
                const uint32_t* cells, uint8_t* dst) {
    const DF d;
    encode_row(r, g, b, width, dst, [&](VF v) { return srgb_byte_lanes(d, v, cells); });
}
// Writes linear samples without the sRGB curve, the counterpart of the division by 65535 in
// DecodeRow16.
void EncodeRow16(const float* r, const float* g, const float* b, uint32_t width, uint16_t* dst) {
    const DF d;
    encode_row(r, g, b, width, dst, [&](VF v) { return quantize_u16_lanes(d, v); });
}

// Rounds a plane in place to the values 8-bit samples can hold, by encoding to a byte and looking
// it up again. With the table given to DecodeRow8, the result equals a row that was encoded and
// decoded.
void RequantizeRow8(float* plane, uint32_t width, const uint32_t* cells, const float* table) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    for (size_t x = 0; x < width; x += lanes)
        hn::StoreU(hn::GatherIndex(d, table, srgb_byte_lanes(d, hn::LoadU(d, plane + x), cells)), d,
                   plane + x);
}
// The 16-bit counterpart: 0.5 scales to 32767.5, rounds to 32768 and comes back as about
// 0.5000076.
void RequantizeRow16(float* plane, uint32_t width) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    for (size_t x = 0; x < width; x += lanes)
        hn::StoreU(hn::Div(hn::ConvertTo(d, quantize_u16_lanes(d, hn::LoadU(d, plane + x))),
                           hn::Set(d, 65535.0f)),
                   d, plane + x);
}

} // namespace HWY_NAMESPACE
} // namespace orb_detail
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_detail {
// Each export makes a table of one kernel's builds, from which the dispatch below picks. HWY_ONCE
// keeps the repeated inclusion from defining these tables and the public functions more than once.
HWY_EXPORT(DecodeRow8);
HWY_EXPORT(DecodeRow16);
HWY_EXPORT(LumaRow);
HWY_EXPORT(PairRow);
HWY_EXPORT(DenoiseRow);
HWY_EXPORT(ClarifyRow);
HWY_EXPORT(SharpenRow);
HWY_EXPORT(EncodeRow8);
HWY_EXPORT(EncodeRow16);
HWY_EXPORT(RequantizeRow8);
HWY_EXPORT(RequantizeRow16);

} // namespace orb_detail

// The sample type selects the overload, and only the 8-bit one takes a decoding table.
void detail_decode_row(const uint8_t* src, uint32_t width, const float* table, float* r, float* g,
                       float* b) {
    HWY_DYNAMIC_DISPATCH(orb_detail::DecodeRow8)(src, width, table, r, g, b);
}
void detail_decode_row(const uint16_t* src, uint32_t width, float* r, float* g, float* b) {
    HWY_DYNAMIC_DISPATCH(orb_detail::DecodeRow16)(src, width, r, g, b);
}
void detail_luma_row(const float* r, const float* g, const float* b, uint32_t width, float* luma,
                     float* log_luma) {
    HWY_DYNAMIC_DISPATCH(orb_detail::LumaRow)(r, g, b, width, luma, log_luma);
}
void detail_pair_row(const DetailPixelRow& a, const DetailPixelRow& b, uint32_t width,
                     const DetailNoiseTerms& terms, const DetailPairRow& out) {
    HWY_DYNAMIC_DISPATCH(orb_detail::PairRow)(a, b, width, terms, out);
}
void detail_denoise_row(const DetailPixelRow& up, const DetailPixelRow& centre,
                        const DetailPixelRow& down, const DetailPairView& above,
                        const DetailPairView& below, uint32_t width, const DetailNoiseTerms& terms,
                        float* r, float* g, float* b) {
    HWY_DYNAMIC_DISPATCH(orb_detail::DenoiseRow)
    (up, centre, down, above, below, width, terms, r, g, b);
}
void detail_clarify_row(const float* const luma[3], const float* const log_luma[3], uint32_t width,
                        uint32_t radius, float strength, bool luma_from_source, float* r, float* g,
                        float* b) {
    HWY_DYNAMIC_DISPATCH(orb_detail::ClarifyRow)
    (luma, log_luma, width, radius, strength, luma_from_source, r, g, b);
}
void detail_sharpen_row(const float* up, const float* centre, const float* down, uint32_t width,
                        float amount, float peak, float* out) {
    HWY_DYNAMIC_DISPATCH(orb_detail::SharpenRow)(up, centre, down, width, amount, peak, out);
}
// The byte table is fetched here, so the caller passes none; the fetch builds it if nothing has
// used it yet.
void detail_encode_row(const float* r, const float* g, const float* b, uint32_t width,
                       uint8_t* dst) {
    HWY_DYNAMIC_DISPATCH(orb_detail::EncodeRow8)(r, g, b, width, detail_srgb_byte_cells(), dst);
}
void detail_encode_row(const float* r, const float* g, const float* b, uint32_t width,
                       uint16_t* dst) {
    HWY_DYNAMIC_DISPATCH(orb_detail::EncodeRow16)(r, g, b, width, dst);
}
void detail_requantize_row_u8(float* plane, uint32_t width, const float* table) {
    HWY_DYNAMIC_DISPATCH(orb_detail::RequantizeRow8)(plane, width, detail_srgb_byte_cells(), table);
}
void detail_requantize_row_u16(float* plane, uint32_t width) {
    HWY_DYNAMIC_DISPATCH(orb_detail::RequantizeRow16)(plane, width);
}

// Points into a static object, so it stays valid between calls and the caller must not free it.
const uint32_t* detail_srgb_byte_cells() {
    return srgb_byte_encoder().run.data();
}

// The scalar form of srgb_byte_lanes, for single values. The two early returns also keep the index
// in range, as floats below 1 have high halves of at most 0x3F7F.
uint8_t detail_srgb_byte(const uint32_t* cells, float linear) {
    if (!(linear > 0.0f)) return 0; // also NaN
    if (linear >= 1.0f) return 255;
    const uint32_t bits = std::bit_cast<uint32_t>(linear);
    const uint32_t word = cells[bits >> 16];
    // For the word 0x123405 the run starts at byte 5 and steps up at low bits 0x1234: 0x1233 gives
    // 5 and 0x1234 gives 6.
    return static_cast<uint8_t>((word & 0xFF) + ((bits & 0xFFFF) >= (word >> 8) ? 1u : 0u));
}
#endif
