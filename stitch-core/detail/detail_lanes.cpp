#include "detail/detail_lanes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "color/srgb.h"

// Every instruction set Highway can target here, also its one-lane emulation: the tests run
// each one against the emulation.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "detail/detail_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_detail {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;
using VI = hn::Vec<DI>;
using DU = hn::RebindToUnsigned<DF>;

// e^x by a fixed polynomial (Highway's single-precision scheme, within a few ULPs of std::exp),
// written out with separate products and sums so no instruction set fuses them: the result is
// the same on every target.
HWY_INLINE VF exp_lanes(DF d, VF x) {
    const DI di;
    const VF half = hn::Set(d, 0.5f), one = hn::Set(d, 1.0f);
    // q = trunc(x / ln 2 + (x < 0 ? -0.5 : 0.5)): the nearest multiple of ln 2.
    const VI q = hn::ConvertTo(di, hn::Add(hn::Mul(x, hn::Set(d, 1.442695040888963407359924681f)),
                                           hn::Or(half, hn::And(x, hn::Set(d, -0.0f)))));
    const VF qf = hn::ConvertTo(d, q);
    // x - q ln 2 in two steps, the first exact.
    VF r = hn::Add(hn::Mul(qf, hn::Set(d, -0.693145751953125f)), x);
    r = hn::Add(hn::Mul(qf, hn::Set(d, -1.428606765330187045e-6f)), r);
    const VF r2 = hn::Mul(r, r), r4 = hn::Mul(r2, r2);
    const auto term = [&](float hi, float lo) {
        return hn::Add(hn::Mul(hn::Set(d, hi), r), hn::Set(d, lo));
    };
    const VF poly = hn::Add(
        hn::Mul(r4, term(0.000198527617612853646278381f, 0.00139304355252534151077271f)),
        hn::Add(hn::Mul(r2, term(0.00833336077630519866943359f, 0.0416664853692054748535156f)),
                term(0.166666671633720397949219f, 0.5f)));
    const VF y = hn::Add(hn::Add(hn::Mul(poly, r2), r), one);
    // y * 2^q, by two halves of q so neither power overflows.
    const auto pow2 = [&](VI k) {
        return hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(k, hn::Set(di, 0x7F))));
    };
    const VI q_half = hn::ShiftRight<1>(q);
    const VF scaled = hn::Mul(hn::Mul(y, pow2(q_half)), pow2(hn::Sub(q, q_half)));
    return hn::IfThenElseZero(hn::Ge(x, hn::Set(d, -104.0f)), scaled);
}

// ln x for normal x > 0 (the callers pass at least 1e-5), by Highway's single-precision scheme
// written out as exp_lanes is.
HWY_INLINE VF log_lanes(DF d, VF x) {
    const DI di;
    const DU du;
    const VI magic = hn::Set(di, 0x3F3504F3);
    const VI exp_bits = hn::Add(hn::BitCast(di, x), hn::Set(di, 0x3F800000 - 0x3F3504F3));
    const VF e =
        hn::ConvertTo(d, hn::Sub(hn::BitCast(di, hn::ShiftRight<23>(hn::BitCast(du, exp_bits))),
                                 hn::Set(di, 0x7F)));
    // The mantissa renormalised to [sqrt(2) / 2, sqrt(2)).
    const VF m = hn::BitCast(d, hn::Add(hn::And(exp_bits, hn::Set(di, 0x7FFFFF)), magic));
    const VF one = hn::Set(d, 1.0f);
    const VF m1 = hn::Sub(m, one);
    const VF z = hn::Div(m1, hn::Add(m, one));
    const VF z2 = hn::Mul(z, z), z4 = hn::Mul(z2, z2);
    const VF poly = hn::Add(
        hn::Mul(hn::Add(hn::Mul(hn::Set(d, 0.28498786688f), z4), hn::Set(d, 0.66666662693f)), z2),
        hn::Mul(hn::Add(hn::Mul(hn::Set(d, 0.24279078841f), z4), hn::Set(d, 0.40000972152f)), z4));
    const VF inner = hn::Sub(
        hn::Sub(hn::Mul(z, hn::Sub(m1, poly)), hn::Mul(e, hn::Set(d, 9.0580006145e-6f))), m1);
    return hn::Sub(hn::Mul(e, hn::Set(d, 0.69313812256f)), inner);
}

HWY_INLINE VF luminance_lanes(DF d, VF r, VF g, VF b) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                   hn::Mul(hn::Set(d, 0.0722f), b));
}

HWY_INLINE VF smooth_lanes(DF d, VF t) {
    t = hn::Min(hn::Max(t, hn::Zero(d)), hn::Set(d, 1.0f));
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

// The sRGB bytes of linear values, as integers: one table lookup and one comparison.
HWY_INLINE VI srgb_byte_lanes(DF d, VF v, const uint32_t* cells) {
    const DI di;
    const DU du;
    const auto bits = hn::BitCast(di, v);
    const auto positive = hn::Gt(v, hn::Zero(d)); // false for NaN
    const auto full = hn::Ge(v, hn::Set(d, 1.0f));
    const auto inside = hn::AndNot(full, positive);
    const VI cell = hn::IfThenElseZero(hn::RebindMask(di, inside),
                                       hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du, bits))));
    const VI entry = hn::GatherIndex(di, reinterpret_cast<const int32_t*>(cells), cell);
    const VI low = hn::And(bits, hn::Set(di, 0xFFFF));
    const VI step_up = hn::IfThenElseZero(
        hn::Gt(hn::Add(low, hn::Set(di, 1)), hn::And(entry, hn::Set(di, 0x1FFFF))), hn::Set(di, 1));
    const VI byte = hn::Add(hn::ShiftRight<17>(entry), step_up);
    return hn::IfThenElse(hn::RebindMask(di, full), hn::Set(di, 255),
                          hn::IfThenElseZero(hn::RebindMask(di, inside), byte));
}

// quantize_u16 on lanes: clamp (NaN to 0), scale, round half away from zero.
HWY_INLINE VI quantize_u16_lanes(DF d, VF v) {
    const DI di;
    const VF t = hn::Mul(hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 1.0f)), hn::Set(d, 65535.0f));
    const VI whole = hn::ConvertTo(di, t);
    const auto up =
        hn::RebindMask(di, hn::Ge(hn::Sub(t, hn::ConvertTo(d, whole)), hn::Set(d, 0.5f)));
    return hn::Add(whole, hn::IfThenElseZero(up, hn::Set(di, 1)));
}

template <class T>
void decode_lanes(DF d, const T* src, const float* table, float* r, float* g, float* b) {
    const hn::Rebind<T, DF> dt;
    const DI di;
    hn::Vec<decltype(dt)> vr, vg, vb;
    hn::LoadInterleaved3(dt, src, vr, vg, vb);
    const auto to_float = [&](hn::Vec<decltype(dt)> v) {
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

void LumaRow(const float* r, const float* g, const float* b, uint32_t width, float* luma,
             float* log_luma) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF floor_y = hn::Set(d, 1e-5f);
    for (size_t x = 0; x < width; x += lanes) {
        const VF y =
            luminance_lanes(d, hn::LoadU(d, r + x), hn::LoadU(d, g + x), hn::LoadU(d, b + x));
        hn::StoreU(y, d, luma + x);
        if (log_luma) hn::StoreU(log_lanes(d, hn::Max(y, floor_y)), d, log_luma + x);
    }
}

void PairRow(const DetailPixelRow& a, const DetailPixelRow& b, uint32_t width,
             const DetailNoiseTerms& terms, const DetailPairRow& out) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF nl = hn::Set(d, terms.neg_inv_l), nc = hn::Set(d, terms.neg_inv_c),
             half = hn::Set(d, 0.5f);
    for (size_t x = 0; x < width; x += lanes) {
        const VF pr = hn::LoadU(d, a.r + x), pb = hn::LoadU(d, a.b + x);
        const VF y0 = hn::LoadU(d, a.luma + x);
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
        const ptrdiff_t c = static_cast<ptrdiff_t>(x);
        hn::StoreU(weight(b, c - 1), d, out.down0 + x);
        hn::StoreU(weight(b, c), d, out.down1 + x);
        hn::StoreU(weight(b, c + 1), d, out.down2 + x);
        hn::StoreU(weight(a, c + 1), d, out.right + x);
    }
}

void DenoiseRow(const DetailPixelRow& up, const DetailPixelRow& centre, const DetailPixelRow& down,
                const DetailPairView& above, const DetailPairView& below, uint32_t width,
                const DetailNoiseTerms& terms, float* r, float* g, float* b) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF mix = hn::Set(d, terms.mix), keep = hn::Set(d, 1.0f - terms.mix),
             floor_w = hn::Set(d, 1e-6f), edge = hn::Set(d, 0.72f), corner = hn::Set(d, 0.52f);
    const DetailPixelRow* rows[3] = {&up, &centre, &down};
    for (size_t x = 0; x < width; x += lanes) {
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
        const VF yf = hn::Max(
            luma_from_source ? hn::LoadU(d, luma[1] + c) : luminance_lanes(d, fr, fg, fb), tiny);
        const VF tone = hn::Mul(
            smooth_lanes(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.015f)), hn::Set(d, 1.0f / 0.065f))),
            hn::Sub(one, smooth_lanes(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.72f)),
                                                 hn::Set(d, 1.0f / 0.26f)))));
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
        const VF spread = hn::Div(hn::Sub(mx, mn), hn::Max(mx, hn::Set(d, 0.04f)));
        const VF gate = hn::Sub(one, smooth_lanes(d, hn::Mul(hn::Sub(spread, hn::Set(d, 0.1f)),
                                                             hn::Set(d, 1.0f / 0.28f))));
        const VF a = hn::Mul(hn::Mul(vstrength, gate), tone);
        VF k = plain;
        // In deep shadows and highlights and at strong edges the strength is 0 and the factor
        // only clips: the logarithms are skipped where no lane needs them.
        if (!hn::AllTrue(d, hn::Eq(a, zero))) {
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
            const VF lifted = hn::Div(
                hn::Min(one, hn::Mul(yf, exp_lanes(d, hn::Mul(hn::Sub(log_lanes(d, yf), lb), a)))),
                yf);
            k = hn::IfThenElse(hn::Eq(a, zero), plain, lifted);
        }
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fr, k), zero), one), d, r + x);
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fg, k), zero), one), d, g + x);
        hn::StoreU(hn::Min(hn::Max(hn::Mul(fb, k), zero), one), d, b + x);
    }
}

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
        const VF room = hn::Max(hn::Min(mn, hn::Sub(one, mx)), zero);
        const VF amp = hn::Sqrt(hn::Min(one, hn::Div(room, hn::Max(mx, tiny))));
        const VF wgt = hn::Mul(vpeak, amp);
        const VF sum = hn::Add(hn::Add(hn::Add(up, down), left), right);
        // 1 + 4w is never below 0.2 (w >= -1/5); flooring it higher would scale a bright peak
        // down into a dip.
        const VF den = hn::Max(hn::Add(one, hn::Mul(four, wgt)), floor_den);
        const VF v = hn::Div(hn::Add(c0, hn::Mul(sum, wgt)), den);
        const VF held = hn::Min(hn::Max(v, hn::Sub(mn, allowance)), hn::Add(mx, allowance));
        hn::StoreU(hn::Min(hn::Max(held, zero), one), d, out + x);
    }
}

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

void EncodeRow8(const float* r, const float* g, const float* b, uint32_t width,
                const uint32_t* cells, uint8_t* dst) {
    const DF d;
    encode_row(r, g, b, width, dst, [&](VF v) { return srgb_byte_lanes(d, v, cells); });
}
void EncodeRow16(const float* r, const float* g, const float* b, uint32_t width, uint16_t* dst) {
    const DF d;
    encode_row(r, g, b, width, dst, [&](VF v) { return quantize_u16_lanes(d, v); });
}

void RequantizeRow8(float* plane, uint32_t width, const uint32_t* cells, const float* table) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    for (size_t x = 0; x < width; x += lanes)
        hn::StoreU(hn::GatherIndex(d, table, srgb_byte_lanes(d, hn::LoadU(d, plane + x), cells)), d,
                   plane + x);
}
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

std::vector<uint32_t> make_srgb_byte_cells() {
    const SrgbByteEncoder& enc = srgb_byte_encoder();
    constexpr uint32_t kCells = 0x3F800000u >> 16;
    std::vector<uint32_t> cells(kCells);
    for (uint32_t c = 0; c < kCells; ++c) {
        // The byte of the smallest positive value of the run; zero itself is handled apart.
        const uint32_t first = std::max(c << 16, 1u);
        const uint32_t base = encode_srgb_u8(enc, std::bit_cast<float>(first));
        // Where the next byte starts inside the run; 0x10000 (never reached) when it does not.
        const uint32_t next = std::bit_cast<uint32_t>(enc.step[base + 1]);
        const uint32_t at = (base < 255 && (next >> 16) == c) ? (next & 0xFFFF) : 0x10000;
        cells[c] = (base << 17) | at;
    }
    return cells;
}
} // namespace orb_detail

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

const uint32_t* detail_srgb_byte_cells() {
    static const std::vector<uint32_t> cells = orb_detail::make_srgb_byte_cells();
    return cells.data();
}

uint8_t detail_srgb_byte(const uint32_t* cells, float linear) {
    if (!(linear > 0.0f)) return 0; // also NaN
    if (linear >= 1.0f) return 255;
    const uint32_t bits = std::bit_cast<uint32_t>(linear);
    const uint32_t entry = cells[bits >> 16];
    return static_cast<uint8_t>((entry >> 17) + ((bits & 0xFFFF) >= (entry & 0x1FFFF) ? 1u : 0u));
}
#endif
