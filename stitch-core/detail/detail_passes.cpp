#include "detail/detail_passes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <hwy/contrib/math/math-inl.h>
#include <hwy/highway.h>

#include "color/quantize.h"
#include "color/srgb.h"
#include "parallel/thread_pool.h"

namespace {

// Amounts at or below this count as off.
constexpr float kOff = 1.1920929e-7f; // 2^-23
// The carry holds at most one band of rows, so the clarity radius must not exceed it.
constexpr uint32_t kMaxClarityRadius = kDetailBandRows;

namespace hn = hwy::HWY_NAMESPACE;

// The noise filter's exponent -dl / sigma_l - dc / sigma_c, by the negated reciprocals
// (neg_inv_l, neg_inv_c): products instead of two divisions per pair, the same on every path.
template <class D, class V> V exponent(D, V dl, V dc, V neg_inv_l, V neg_inv_c) {
    return hn::Add(hn::Mul(dl, neg_inv_l), hn::Mul(dc, neg_inv_c));
}

// The noise filter's eight neighbour weights exp(-dl / sigma_l - dc / sigma_c) at once, with
// Highway's vector exponential (within a few ULPs of std::exp).
void neighbour_weights(const float* dl, const float* dc, float sigma_l, float sigma_c, float* out) {
    const hn::ScalableTag<float> d;
    const auto sl = hn::Set(d, -1.0f / sigma_l), sc = hn::Set(d, -1.0f / sigma_c);
    for (size_t i = 0; i < 8; i += hn::Lanes(d)) {
        const auto arg = exponent(d, hn::LoadU(d, dl + i), hn::LoadU(d, dc + i), sl, sc);
        hn::StoreU(hn::Exp(d, arg), d, out + i);
    }
}

// One natural logarithm by the same vector code as the rows of log luminance, so that a flat
// field's centre and neighbours agree exactly.
float vector_log(float v) {
    const hn::CappedTag<float, 1> d;
    return hn::GetLane(hn::Log(d, hn::Set(d, v)));
}

uint32_t wrap_column(int64_t x, uint32_t width) {
    if (x < 0 || x >= width) {
        x %= static_cast<int64_t>(width);
        if (x < 0) x += width;
    }
    return static_cast<uint32_t>(x);
}

// Index of image row y (clamped to the image) inside the band planes.
size_t plane_row(const DetailBand& b, int64_t y) {
    const int64_t yc = std::clamp<int64_t>(y, 0, static_cast<int64_t>(b.height) - 1);
    const int64_t top = static_cast<int64_t>(b.first_row) - b.carried_rows;
    return static_cast<size_t>(std::max<int64_t>(0, yc - top));
}

void fill_luma(const float* rgb, uint32_t width, float* luma, float* log_luma) {
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    {
        // luminance() by lanes, the same products and sums in the same order.
        const auto kr = hn::Set(d, 0.2126f), kg = hn::Set(d, 0.7152f), kb = hn::Set(d, 0.0722f);
        size_t x = 0;
        for (; x + lanes <= width; x += lanes) {
            decltype(hn::Zero(d)) r, g, b;
            hn::LoadInterleaved3(d, rgb + 3 * x, r, g, b);
            hn::StoreU(hn::Add(hn::Add(hn::Mul(kr, r), hn::Mul(kg, g)), hn::Mul(kb, b)), d,
                       luma + x);
        }
        for (; x < width; ++x) {
            const float* p = rgb + 3 * x;
            luma[x] = luminance(p[0], p[1], p[2]);
        }
    }
    if (!log_luma) return;
    // ln(max(Y, 1e-5)) with Highway's vector logarithm (within a few ULPs of std::log).
    const auto floor_y = hn::Set(d, 1e-5f);
    size_t x = 0;
    for (; x + lanes <= width; x += lanes)
        hn::StoreU(hn::Log(d, hn::Max(hn::LoadU(d, luma + x), floor_y)), d, log_luma + x);
    for (; x < width; ++x)
        log_luma[x] = vector_log(std::max(luma[x], 1e-5f));
}


template <bool kOneLane, class D, class V> void load_rgb(D d, const float* p, V& r, V& g, V& b) {
    if constexpr (kOneLane) {
        r = hn::LoadU(d, p);
        g = hn::LoadU(d, p + 1);
        b = hn::LoadU(d, p + 2);
    } else {
        hn::LoadInterleaved3(d, p, r, g, b);
    }
}

// The lanes of pixels from column x of plane row `row`, from the planes when the band has them
// (the same values either way).
template <class D, class V>
void load_pixels(D d, const DetailBand& band, size_t row, size_t x, V& r, V& g, V& b) {
    const size_t w = band.width;
    if (band.planes) {
        const float* p = band.planes + row * 3 * w + x;
        r = hn::LoadU(d, p);
        g = hn::LoadU(d, p + w);
        b = hn::LoadU(d, p + 2 * w);
    } else {
        hn::LoadInterleaved3(d, band.rgb + 3 * (row * w + x), r, g, b);
    }
}

// The weights of the lanes of pairs from column x of row y (its plane rows yc, yd for y and
// y + 1); xl and xr are the columns left and right of x. The operations are those of the
// filter's rows, lane by lane.
template <bool kOneLane, class D>
void pair_weights_at(D d, const DetailBand& b, size_t yc, size_t yd, uint32_t x, uint32_t xl,
                     uint32_t xr, float sigma_l, float sigma_c, float* down0, float* down1,
                     float* down2, float* right) {
    using V = decltype(hn::Zero(d));
    const size_t w = b.width;
    const auto sl = hn::Set(d, -1.0f / sigma_l), sc = hn::Set(d, -1.0f / sigma_c),
               half = hn::Set(d, 0.5f);
    const auto load = [&](size_t row, size_t col, V& r, V& g, V& bl) {
        if constexpr (kOneLane)
            load_rgb<true>(d, b.rgb + 3 * (row * w + col), r, g, bl);
        else
            load_pixels(d, b, row, col, r, g, bl);
    };
    V pr, pg, pb;
    load(yc, x, pr, pg, pb);
    const V y0 = hn::LoadU(d, b.luma + yc * w + x);
    const V dr = hn::Sub(pr, y0), db = hn::Sub(pb, y0);
    const auto weight = [&](size_t row, size_t col) {
        V qr, qg, qb;
        load(row, col, qr, qg, qb);
        const V yq = hn::LoadU(d, b.luma + row * w + col);
        const V dl = hn::Abs(hn::Sub(yq, y0));
        const V dc = hn::Mul(
            hn::Add(hn::Abs(hn::Sub(hn::Sub(qr, yq), dr)), hn::Abs(hn::Sub(hn::Sub(qb, yq), db))),
            half);
        return hn::Exp(d, exponent(d, dl, dc, sl, sc));
    };
    hn::StoreU(weight(yd, xl), d, down0 + x);
    hn::StoreU(weight(yd, x), d, down1 + x);
    hn::StoreU(weight(yd, xr), d, down2 + x);
    hn::StoreU(weight(yc, xr), d, right + x);
}

// Fills the pair weights of image row y (which must have a row below it) into `pw`.
void pair_weights_row(const DetailBand& b, const DetailPlan& plan, uint32_t y, DetailPairWeights& pw) {
    const uint32_t w = b.width;
    const float e = plan.noise_reduction / 100.0f;
    const float sigma_l = 0.012f + 0.055f * e;
    const float sigma_c = 0.018f + 0.08f * e;
    const size_t yc = plane_row(b, y), yd = plane_row(b, int64_t{y} + 1);
    float* d0 = pw.down.data() + pw.down_at(y, 0);
    float* d1 = pw.down.data() + pw.down_at(y, 1);
    float* d2 = pw.down.data() + pw.down_at(y, 2);
    float* rt = pw.right.data() + pw.right_at(y);
    const hn::CappedTag<float, 1> d1t;
    const auto one = [&](uint32_t x) {
        pair_weights_at<true>(d1t, b, yc, yd, x, wrap_column(int64_t{x} - 1, w),
                              wrap_column(int64_t{x} + 1, w), sigma_l, sigma_c, d0, d1, d2, rt);
    };
    const hn::ScalableTag<float> d;
    const uint32_t lanes = static_cast<uint32_t>(hn::Lanes(d));
    uint32_t x = 0;
    if (w > 0) one(x++);
    for (; w >= 1 && x + lanes <= w - 1; x += lanes)
        pair_weights_at<false>(d, b, yc, yd, x, x - 1, x + 1, sigma_l, sigma_c, d0, d1, d2, rt);
    for (; x < w; ++x)
        one(x);
}

// Noise reduction and clarity of one row into linear floats (3 per pixel).
// Noise reduction of one row into linear floats (3 per pixel).
void noise_row(const DetailBand& b, const DetailPlan& plan, uint32_t y, float* out,
               const DetailPairWeights* shared) {
    const uint32_t w = b.width;
    const size_t row_len = static_cast<size_t>(w);
    const size_t rows3[3] = {plane_row(b, int64_t{y} - 1), plane_row(b, y),
                             plane_row(b, int64_t{y} + 1)};
    const size_t rc = rows3[1];
    const float e = plan.noise_reduction / 100.0f;
    const float sigma_l = 0.012f + 0.055f * e;
    const float sigma_c = 0.018f + 0.08f * e;
    const float mix = 0.62f * e;
    constexpr float kSpatial[3][3] = {
        {0.52f, 0.72f, 0.52f}, {0.72f, 1.0f, 0.72f}, {0.52f, 0.72f, 0.52f}};
    const auto scalar_pixel = [&](uint32_t x) {
        const float* p = b.rgb + 3 * (rc * row_len + x);
        const float y0 = b.luma[rc * row_len + x];
        const float dr = p[0] - y0, db = p[2] - y0;
        const uint32_t cols[3] = {wrap_column(int64_t{x} - 1, w), x,
                                  wrap_column(int64_t{x} + 1, w)};
        // The eight neighbours' exponents first, so one vector call weighs them all; the
        // centre's weight is exp(0) = 1.
        float dls[8], dcs[8], weights[8];
        size_t index[9];
        for (int dy = 0, k = 0; dy < 3; ++dy) {
            for (int dx = 0; dx < 3; ++dx) {
                const size_t i = rows3[dy] * row_len + cols[dx];
                index[dy * 3 + dx] = i;
                if (dy == 1 && dx == 1) continue;
                const float* q = b.rgb + 3 * i;
                const float yq = b.luma[i];
                dls[k] = std::fabs(yq - y0);
                dcs[k++] = (std::fabs((q[0] - yq) - dr) + std::fabs((q[2] - yq) - db)) / 2.0f;
            }
        }
        neighbour_weights(dls, dcs, sigma_l, sigma_c, weights);
        float wsum = 0.0f, sr = 0.0f, sg = 0.0f, sb = 0.0f;
        for (int j = 0, k = 0; j < 9; ++j) {
            const float wt = j == 4 ? 1.0f : kSpatial[j / 3][j % 3] * weights[k++];
            const float* q = b.rgb + 3 * index[j];
            wsum += wt;
            sr += wt * q[0];
            sg += wt * q[1];
            sb += wt * q[2];
        }
        // One division for the three channels.
        const float inv = 1.0f / std::max(wsum, 1e-6f);
        float* o = out + 3 * size_t{x};
        o[0] = mix * (sr * inv) + (1.0f - mix) * p[0];
        o[1] = mix * (sg * inv) + (1.0f - mix) * p[1];
        o[2] = mix * (sb * inv) + (1.0f - mix) * p[2];
    };
    if (w < 3) {
        for (uint32_t x = 0; x < w; ++x)
            scalar_pixel(x);
        return;
    }
    scalar_pixel(0);
    // Away from the wrapping end pixels, several pixels at once: the same operations per lane
    // in the same order as above, so the result does not depend on the path.
    const hn::ScalableTag<float> d;
    const uint32_t lanes = static_cast<uint32_t>(hn::Lanes(d));
    const auto sl = hn::Set(d, -1.0f / sigma_l), sc = hn::Set(d, -1.0f / sigma_c),
               half = hn::Set(d, 0.5f),
               vmix = hn::Set(d, mix), vkeep = hn::Set(d, 1.0f - mix), floor_w = hn::Set(d, 1e-6f);
    // Shared weights serve rows with a row above and below inside the image (clamped rows
    // pair a pixel with its own row) whose pairs the band has computed.
    const bool pairs = shared && y > 0 && y + 1 < b.height && int64_t{y} - 1 >= shared->first_row &&
                       int64_t{y} < shared->first_row + shared->rows;
    uint32_t x = 1;
    for (; x + lanes <= w - 1; x += lanes) {
        const size_t c = rc * row_len + x;
        decltype(hn::Zero(d)) pr, pg, pb;
        load_pixels(d, b, rc, x, pr, pg, pb);
        const auto y0 = hn::LoadU(d, b.luma + c);
        const auto dr = hn::Sub(pr, y0), db = hn::Sub(pb, y0);
        auto wsum = hn::Zero(d), sr = hn::Zero(d), sg = hn::Zero(d), sb = hn::Zero(d);
        for (int dy = 0; dy < 3; ++dy) {
            for (int dx = 0; dx < 3; ++dx) {
                const size_t i = rows3[dy] * row_len + x + dx - 1;
                decltype(hn::Zero(d)) qr, qg, qb;
                load_pixels(d, b, rows3[dy], x + dx - 1, qr, qg, qb);
                decltype(hn::Zero(d)) wt;
                if (dy == 1 && dx == 1) {
                    wt = hn::Set(d, 1.0f);
                } else if (pairs) {
                    // The pair's weight as its other pixel computed it: an upper neighbour's
                    // is in that row's down planes, mirrored; a left one's in this row's right.
                    const float* from =
                        dy == 0   ? shared->down_plane(int64_t{y} - 1, 2 - dx) + (x + dx - 1)
                        : dy == 2 ? shared->down_plane(y, dx) + x
                        : dx == 0 ? shared->right_row(y) + (x - 1)
                                  : shared->right_row(y) + x;
                    wt = hn::Mul(hn::Set(d, kSpatial[dy][dx]), hn::LoadU(d, from));
                } else {
                    const auto yq = hn::LoadU(d, b.luma + i);
                    const auto dl = hn::Abs(hn::Sub(yq, y0));
                    // Halving by a product is exact, as the division by 2 above.
                    const auto dc = hn::Mul(hn::Add(hn::Abs(hn::Sub(hn::Sub(qr, yq), dr)),
                                                    hn::Abs(hn::Sub(hn::Sub(qb, yq), db))),
                                            half);
                    const auto arg = exponent(d, dl, dc, sl, sc);
                    wt = hn::Mul(hn::Set(d, kSpatial[dy][dx]), hn::Exp(d, arg));
                }
                wsum = hn::Add(wsum, wt);
                sr = hn::Add(sr, hn::Mul(wt, qr));
                sg = hn::Add(sg, hn::Mul(wt, qg));
                sb = hn::Add(sb, hn::Mul(wt, qb));
            }
        }
        const auto inv = hn::Div(hn::Set(d, 1.0f), hn::Max(wsum, floor_w));
        const auto fr = hn::Add(hn::Mul(vmix, hn::Mul(sr, inv)), hn::Mul(vkeep, pr));
        const auto fg = hn::Add(hn::Mul(vmix, hn::Mul(sg, inv)), hn::Mul(vkeep, pg));
        const auto fb = hn::Add(hn::Mul(vmix, hn::Mul(sb, inv)), hn::Mul(vkeep, pb));
        hn::StoreInterleaved3(fr, fg, fb, d, out + 3 * size_t{x});
    }
    for (; x < w; ++x)
        scalar_pixel(x);
}

// The rows clarity reads around one output row: luminance and its logarithm at the row and
// `radius` rows above and below.
struct ClarityRows {
    const float *luma, *luma_up, *luma_down, *log, *log_up, *log_down;
};

template <class D, class V> V smooth_v(D d, V t) {
    t = hn::Min(hn::Max(t, hn::Zero(d)), hn::Set(d, 1.0f));
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

// Clarity of the lanes of pixels from column x on, in place on the interleaved row `out` (the
// noise filter's result, or the source row). xl and xr are the columns `radius` to the left and
// right of x. Every lane takes the same operations, so one lane (the wrapping ends) and many
// give the same values. The neighbourhood is computed everywhere and used where its strength
// is not zero: in deep shadows and highlights and at strong edges the factor only clips.
template <bool kOneLane, class D>
void clarity_lanes(D d, const ClarityRows& rows, bool noise_on, float strength, uint32_t x,
                   uint32_t xl, uint32_t xr, float* out) {
    using V = decltype(hn::Zero(d));
    float* f = out + 3 * size_t{x};
    V fr, fg, fb;
    if constexpr (kOneLane) {
        fr = hn::LoadU(d, f);
        fg = hn::LoadU(d, f + 1);
        fb = hn::LoadU(d, f + 2);
    } else {
        hn::LoadInterleaved3(d, f, fr, fg, fb);
    }
    const V tiny = hn::Set(d, 1e-5f), one = hn::Set(d, 1.0f);
    // luminance(r, g, b) as the scalar function computes it.
    const V luma =
        noise_on
            ? hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), fr), hn::Mul(hn::Set(d, 0.7152f), fg)),
                      hn::Mul(hn::Set(d, 0.0722f), fb))
            : hn::LoadU(d, rows.luma + x);
    const V yf = hn::Max(luma, tiny);
    const V tone = hn::Mul(
        smooth_v(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.015f)), hn::Set(d, 1.0f / 0.065f))),
        hn::Sub(one, smooth_v(d, hn::Mul(hn::Sub(yf, hn::Set(d, 0.72f)), hn::Set(d, 1.0f / 0.26f)))));
    const V plain = hn::Div(hn::Min(one, yf), yf);
    const V l0 = hn::LoadU(d, rows.luma + x), l1 = hn::LoadU(d, rows.luma + xl),
            l2 = hn::LoadU(d, rows.luma + xr), l3 = hn::LoadU(d, rows.luma_up + x),
            l4 = hn::LoadU(d, rows.luma_down + x), l5 = hn::LoadU(d, rows.luma_up + xl),
            l6 = hn::LoadU(d, rows.luma_up + xr), l7 = hn::LoadU(d, rows.luma_down + xl),
            l8 = hn::LoadU(d, rows.luma_down + xr);
    V mn = hn::Max(l0, tiny), mx = mn;
    for (const V& v : {l1, l2, l3, l4, l5, l6, l7, l8}) {
        const V vf = hn::Max(v, tiny);
        mn = hn::Min(mn, vf);
        mx = hn::Max(mx, vf);
    }
    const V spread = hn::Div(hn::Sub(mx, mn), hn::Max(mx, hn::Set(d, 0.04f)));
    const V gate =
        hn::Sub(one, smooth_v(d, hn::Mul(hn::Sub(spread, hn::Set(d, 0.1f)), hn::Set(d, 1.0f / 0.28f))));
    const V a = hn::Mul(hn::Mul(hn::Set(d, strength), gate), tone);
    V k = plain;
    if (!hn::AllTrue(d, hn::Eq(a, hn::Zero(d)))) {
        const V edges =
            hn::Add(hn::Add(hn::Add(hn::LoadU(d, rows.log + xl), hn::LoadU(d, rows.log + xr)),
                            hn::LoadU(d, rows.log_up + x)),
                    hn::LoadU(d, rows.log_down + x));
        const V corners =
            hn::Add(hn::Add(hn::Add(hn::LoadU(d, rows.log_up + xl), hn::LoadU(d, rows.log_up + xr)),
                            hn::LoadU(d, rows.log_down + xl)),
                    hn::LoadU(d, rows.log_down + xr));
        // A sixteenth by a product: exact, as the division.
        const V lb = hn::Mul(hn::Add(hn::Add(hn::Mul(hn::Set(d, 4.0f), hn::LoadU(d, rows.log + x)),
                                             hn::Mul(hn::Set(d, 2.0f), edges)),
                                     corners),
                             hn::Set(d, 0.0625f));
        const V lifted = hn::Div(
            hn::Min(one, hn::Mul(yf, hn::Exp(d, hn::Mul(hn::Sub(hn::Log(d, yf), lb), a)))), yf);
        k = hn::IfThenElse(hn::Eq(a, hn::Zero(d)), plain, lifted);
    }
    const V zero = hn::Zero(d);
    fr = hn::Min(hn::Max(hn::Mul(fr, k), zero), one);
    fg = hn::Min(hn::Max(hn::Mul(fg, k), zero), one);
    fb = hn::Min(hn::Max(hn::Mul(fb, k), zero), one);
    if constexpr (kOneLane) {
        hn::StoreU(fr, d, f);
        hn::StoreU(fg, d, f + 1);
        hn::StoreU(fb, d, f + 2);
    } else {
        hn::StoreInterleaved3(fr, fg, fb, d, f);
    }
}

// Noise reduction and clarity of one row into linear floats (3 per pixel).
void denoise_and_clarify_row(const DetailBand& b, const DetailPlan& plan, uint32_t y, float* out,
                             const DetailPairWeights* shared) {
    const uint32_t w = b.width;
    const size_t row_len = static_cast<size_t>(w);
    const size_t rc = plane_row(b, y);
    const int64_t r = plan.radius;
    const size_t rcu = plane_row(b, y - r), rcd = plane_row(b, y + r);
    if (plan.noise_on)
        noise_row(b, plan, y, out, shared);
    else
        std::memcpy(out, b.rgb + 3 * rc * row_len, 3 * row_len * sizeof(float));
    if (!plan.clarity_on) return;
    const ClarityRows rows{b.luma + rc * row_len,      b.luma + rcu * row_len,
                           b.luma + rcd * row_len,     b.log_luma + rc * row_len,
                           b.log_luma + rcu * row_len, b.log_luma + rcd * row_len};
    const float strength = (plan.clarity / 100.0f) * 0.72f;
    const hn::CappedTag<float, 1> d1;
    const auto one_pixel = [&](uint32_t x) {
        clarity_lanes<true>(d1, rows, plan.noise_on, strength, x, wrap_column(int64_t{x} - r, w),
                            wrap_column(int64_t{x} + r, w), out);
    };
    // Where the whole neighbourhood lies inside the row, several pixels at once; the wrapping
    // ends one by one through the same code, so a pixel's result does not depend on the path.
    const hn::ScalableTag<float> d;
    const uint32_t lanes = static_cast<uint32_t>(hn::Lanes(d));
    const uint32_t ru = static_cast<uint32_t>(r);
    uint32_t x = 0;
    for (; x < w && x < ru; ++x)
        one_pixel(x);
    for (; uint64_t{x} + lanes + ru <= w; x += lanes)
        clarity_lanes<false>(d, rows, plan.noise_on, strength, x, x - ru, x + ru, out);
    for (; x < w; ++x)
        one_pixel(x);
}

// The sharpening rule for one sample from its cross of five.
inline float sharpen_sample(float c0, float up, float down, float left, float right, float a,
                            float peak) {
    const float mn = std::min({c0, up, down, left, right});
    const float mx = std::max({c0, up, down, left, right});
    const float allowance = (mx - mn) * 0.08f * a;
    const float amp =
        std::sqrt(std::min(1.0f, max_zero(std::min(mn, 1.0f - mx)) / std::max(mx, 1e-5f)));
    const float wgt = peak * amp;
    // 1 + 4w is never below 0.2 (w >= -1/5); flooring it higher would scale a bright peak
    // down into a dip.
    const float v = (c0 + (up + down + left + right) * wgt) / std::max(1.0f + 4.0f * wgt, 0.2f);
    return clamp_unit(std::clamp(v, mn - allowance, mx + allowance));
}

// Sharpening of one row into linear floats. Every channel follows the same rule, so the
// interleaved row is one run of samples whose left and right neighbours lie 3 apart; away from
// the two wrapping end pixels it runs as vectors, with the same operations in the same order.
void sharpen_row(const DetailBand& b, const DetailPlan& plan, uint32_t y, float* out) {
    const uint32_t w = b.width;
    const size_t row_len = static_cast<size_t>(w) * 3;
    const float* c_row = b.rgb + plane_row(b, y) * row_len;
    const float* u_row = b.rgb + plane_row(b, int64_t{y} - 1) * row_len;
    const float* d_row = b.rgb + plane_row(b, int64_t{y} + 1) * row_len;
    const float a = std::clamp(plan.sharpening / 100.0f, 0.0f, 1.0f);
    const float peak = -1.0f / (8.0f - 3.0f * a);
    const auto scalar_pixel = [&](uint32_t x) {
        const size_t xc = 3 * static_cast<size_t>(x);
        const size_t xl = 3 * static_cast<size_t>(wrap_column(int64_t{x} - 1, w));
        const size_t xr = 3 * static_cast<size_t>(wrap_column(int64_t{x} + 1, w));
        for (int c = 0; c < 3; ++c)
            out[xc + c] = sharpen_sample(c_row[xc + c], u_row[xc + c], d_row[xc + c], c_row[xl + c],
                                         c_row[xr + c], a, peak);
    };
    if (w < 3) {
        for (uint32_t x = 0; x < w; ++x)
            scalar_pixel(x);
        return;
    }
    scalar_pixel(0);
    scalar_pixel(w - 1);
    const hn::ScalableTag<float> d;
    const size_t lanes = hn::Lanes(d);
    const auto va = hn::Set(d, a), vpeak = hn::Set(d, peak), zero = hn::Zero(d),
               one = hn::Set(d, 1.0f), tiny = hn::Set(d, 1e-5f), share = hn::Set(d, 0.08f),
               four = hn::Set(d, 4.0f), floor_den = hn::Set(d, 0.2f);
    size_t i = 3;
    const size_t end = row_len - 3;
    for (; i + lanes <= end; i += lanes) {
        const auto c0 = hn::LoadU(d, c_row + i), up = hn::LoadU(d, u_row + i),
                   down = hn::LoadU(d, d_row + i), left = hn::LoadU(d, c_row + i - 3),
                   right = hn::LoadU(d, c_row + i + 3);
        const auto mn = hn::Min(hn::Min(hn::Min(hn::Min(c0, up), down), left), right);
        const auto mx = hn::Max(hn::Max(hn::Max(hn::Max(c0, up), down), left), right);
        const auto allowance = hn::Mul(hn::Mul(hn::Sub(mx, mn), share), va);
        const auto room = hn::Max(hn::Min(mn, hn::Sub(one, mx)), zero);
        const auto amp = hn::Sqrt(hn::Min(one, hn::Div(room, hn::Max(mx, tiny))));
        const auto wgt = hn::Mul(vpeak, amp);
        const auto sum = hn::Add(hn::Add(hn::Add(up, down), left), right);
        const auto den = hn::Max(hn::Add(one, hn::Mul(four, wgt)), floor_den);
        const auto v = hn::Div(hn::Add(c0, hn::Mul(sum, wgt)), den);
        const auto held = hn::Min(hn::Max(v, hn::Sub(mn, allowance)), hn::Add(mx, allowance));
        hn::StoreU(hn::Min(hn::Max(held, zero), one), d, out + i);
    }
    for (; i < end; ++i)
        out[i] = sharpen_sample(c_row[i], u_row[i], d_row[i], c_row[i - 3], c_row[i + 3], a, peak);
}

void encode_row(const float* in, uint32_t width, uint8_t* out) {
    const SrgbByteEncoder& enc = srgb_byte_encoder();
    for (size_t i = 0; i < 3 * static_cast<size_t>(width); ++i)
        out[i] = encode_srgb_u8(enc, in[i]);
}
void encode_row(const float* in, uint32_t width, uint16_t* out) {
    quantize_u16_run(in, 3 * static_cast<size_t>(width), out);
}

// Without `luma` (the sharpening reads none) only the linear samples.
void decode_row(const uint8_t* row, uint32_t width, float* rgb, float* luma, float* log_luma) {
    if (luma) {
        decode_detail_row_rgb8(row, width, rgb, luma, log_luma);
        return;
    }
    for (uint32_t x = 0; x < width; ++x)
        srgb8_pixel_to_linear(row + 3 * size_t{x}, rgb + 3 * size_t{x});
}
void decode_row(const uint16_t* row, uint32_t width, float* rgb, float* luma, float* log_luma) {
    if (luma) {
        decode_detail_row_rgb16(row, width, rgb, luma, log_luma);
        return;
    }
    for (uint32_t x = 0; x < width; ++x)
        fetch_pixel_rgb16(row + 3 * size_t{x}, rgb + 3 * size_t{x});
}

// Band planes of one pass: the carry rows followed by the snapshot rows.
struct Planes {
    std::vector<float> rgb, luma, log_luma, planes;
    uint32_t top = 0, rows = 0; // image row of plane row 0, number of rows
};

template <class T>
void run_pass(std::span<T> buf, uint32_t width, uint32_t height, const DetailPlan& plan,
              bool first) {
    const uint32_t halo = first ? plan.radius : 1;
    const bool with_luma = first;
    const bool with_log = first && plan.clarity_on;
    const bool with_planes = first && plan.noise_on;
    const size_t w3 = static_cast<size_t>(width) * 3;
    Planes prev, cur;
    DetailPairWeights pairs;
    const uint32_t bands = (height + kDetailBandRows - 1) / kDetailBandRows;
    for (uint32_t band = 0; band < bands; ++band) {
        const uint32_t start = band * kDetailBandRows;
        const uint32_t end = std::min(height, start + kDetailBandRows);
        const uint32_t snap_end =
            static_cast<uint32_t>(std::min<uint64_t>(height, uint64_t{end} + halo));
        const uint32_t carried = first ? std::min(plan.radius, start) : (start > 0 ? 1u : 0u);
        cur.top = start - carried;
        cur.rows = carried + (snap_end - start);
        cur.rgb.resize(cur.rows * w3);
        if (with_luma) cur.luma.resize(static_cast<size_t>(cur.rows) * width);
        if (with_log) cur.log_luma.resize(static_cast<size_t>(cur.rows) * width);
        if (with_planes) cur.planes.resize(cur.rows * w3);
        // The carry: rows above the band as they were before this pass, from the last snapshot.
        for (uint32_t i = 0; i < carried; ++i) {
            const size_t from = (start - carried + i) - prev.top;
            std::memcpy(&cur.rgb[i * w3], &prev.rgb[from * w3], w3 * sizeof(float));
            if (with_luma)
                std::memcpy(&cur.luma[static_cast<size_t>(i) * width], &prev.luma[from * width],
                            width * sizeof(float));
            if (with_log)
                std::memcpy(&cur.log_luma[static_cast<size_t>(i) * width],
                            &prev.log_luma[from * width], width * sizeof(float));
            if (with_planes)
                std::memcpy(&cur.planes[i * w3], &prev.planes[from * w3], w3 * sizeof(float));
        }
        parallel_rows(start, snap_end, [&](uint32_t y) {
            const size_t i = carried + (y - start);
            decode_row(buf.data() + y * w3, width, &cur.rgb[i * w3],
                       with_luma ? &cur.luma[i * width] : nullptr,
                       with_log ? &cur.log_luma[i * width] : nullptr);
            if (with_planes) {
                const float* from = &cur.rgb[i * w3];
                float* to = &cur.planes[i * w3];
                for (size_t x = 0; x < width; ++x) {
                    to[x] = from[3 * x];
                    to[width + x] = from[3 * x + 1];
                    to[2 * size_t{width} + x] = from[3 * x + 2];
                }
            }
        });
        DetailBand view{
            cur.rgb.data(), with_luma ? cur.luma.data() : nullptr, with_log ? cur.log_luma.data() : nullptr,
            width,          height,          start,
            snap_end,       carried,         with_planes ? cur.planes.data() : nullptr};
        const bool share = first && plan.noise_on;
        if (share) {
            // Pairs of rows [start - 1, end) with the row below, where both are in the image.
            const uint32_t top = start > 0 ? start - 1 : 0;
            const uint32_t bottom = std::min(end, height - 1);
            pairs.first_row = top;
            pairs.width = width;
            pairs.rows = bottom > top ? bottom - top : 0;
            pairs.down.resize(size_t{pairs.rows} * 3 * width);
            pairs.right.resize(size_t{pairs.rows} * width);
            parallel_rows(top, bottom, [&](uint32_t y) { pair_weights_row(view, plan, y, pairs); });
            view.pairs = &pairs;
        }
        const PixelSpan<T> dst = packed_rgb(buf.data(), width, height);
        parallel_rows(start, end, [&](uint32_t y) {
            if (first)
                denoise_and_clarify_rows(dst, view, plan, RowRange{y, y + 1});
            else
                sharpen_rows(dst, view, plan, RowRange{y, y + 1});
        });
        std::swap(prev, cur);
    }
}

std::string u128_text(unsigned __int128 v) {
    std::string s;
    do {
        s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    } while (v != 0);
    return s;
}

template <class T>
WorkerResult<void> apply_detail(std::span<T> buf, uint32_t width, uint32_t height, float clarity,
                                float sharpening, float noise_reduction) {
    const unsigned __int128 expected = static_cast<unsigned __int128>(width) * height * 3;
    if (expected != buf.size())
        return std::unexpected(export_failed("Invalid detail buffer length: expected " +
                                             u128_text(expected) + ", received " +
                                             std::to_string(buf.size())));
    if (width == 0 || height == 0) return {};
    const DetailPlan plan = make_detail_plan(width, clarity, sharpening, noise_reduction);
    if (plan.denoise_and_clarify && plan.radius > kMaxClarityRadius)
        return std::unexpected(export_failed(
            "Image too wide for the detail passes: " + std::to_string(width) + " pixels"));
    if (plan.denoise_and_clarify) run_pass(buf, width, height, plan, true);
    if (plan.sharpen) run_pass(buf, width, height, plan, false);
    return {};
}

} // namespace

uint32_t detail_clarity_radius(uint32_t width) {
    const float r = std::round(static_cast<float>(width) * 0.25f / 360.0f);
    return std::max(1u, static_cast<uint32_t>(r));
}

DetailPlan make_detail_plan(uint32_t width, float clarity, float sharpening,
                            float noise_reduction) {
    DetailPlan p;
    // A NaN amount counts as off.
    p.clarity = std::isnan(clarity) ? 0.0f : std::clamp(clarity, -100.0f, 100.0f);
    p.sharpening = std::isnan(sharpening) ? 0.0f : std::clamp(sharpening, 0.0f, 100.0f);
    p.noise_reduction =
        std::isnan(noise_reduction) ? 0.0f : std::clamp(noise_reduction, 0.0f, 100.0f);
    p.clarity_on = std::fabs(p.clarity) > kOff;
    p.noise_on = p.noise_reduction > kOff;
    p.denoise_and_clarify = p.clarity_on || p.noise_on;
    p.sharpen = p.sharpening > kOff;
    p.radius = detail_clarity_radius(width);
    return p;
}

void srgb8_pixel_to_linear(const uint8_t* px, float* out) {
    const float* t = srgb_u8_decode_table();
    out[0] = t[px[0]];
    out[1] = t[px[1]];
    out[2] = t[px[2]];
}

void fetch_pixel_rgb16(const uint16_t* px, float* out) {
    out[0] = px[0] / 65535.0f;
    out[1] = px[1] / 65535.0f;
    out[2] = px[2] / 65535.0f;
}

void decode_detail_row_rgb8(const uint8_t* row, uint32_t width, float* rgb, float* luma,
                            float* log_luma) {
    for (uint32_t x = 0; x < width; ++x)
        srgb8_pixel_to_linear(row + 3 * size_t{x}, rgb + 3 * size_t{x});
    fill_luma(rgb, width, luma, log_luma);
}

void decode_detail_row_rgb16(const uint16_t* row, uint32_t width, float* rgb, float* luma,
                             float* log_luma) {
    for (uint32_t x = 0; x < width; ++x)
        fetch_pixel_rgb16(row + 3 * size_t{x}, rgb + 3 * size_t{x});
    fill_luma(rgb, width, luma, log_luma);
}

namespace {

// One row of linear results before encoding, per pool thread: grown to the widest row once, so
// the row loops allocate nothing after their first row.
float* row_scratch(uint32_t width) {
    thread_local std::vector<float> scratch;
    if (scratch.size() < 3 * size_t{width}) scratch.resize(3 * size_t{width});
    return scratch.data();
}

template <class T>
void denoise_and_clarify_band(PixelSpan<T> dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    float* scratch = row_scratch(band.width);
    for (uint32_t y = rows.begin; y < rows.end; ++y) {
        denoise_and_clarify_row(band, plan, y, scratch, band.pairs);
        encode_row(scratch, band.width, dst.row(y));
    }
}

template <class T>
void sharpen_band(PixelSpan<T> dst, const DetailBand& band, const DetailPlan& plan,
                  RowRange rows) {
    float* scratch = row_scratch(band.width);
    for (uint32_t y = rows.begin; y < rows.end; ++y) {
        sharpen_row(band, plan, y, scratch);
        encode_row(scratch, band.width, dst.row(y));
    }
}

} // namespace

void denoise_and_clarify_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    denoise_and_clarify_band(dst, band, plan, rows);
}
void denoise_and_clarify_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan,
                              RowRange rows) {
    denoise_and_clarify_band(dst, band, plan, rows);
}
void sharpen_rows(Rgb8Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows) {
    sharpen_band(dst, band, plan, rows);
}
void sharpen_rows(Rgb16Span dst, const DetailBand& band, const DetailPlan& plan, RowRange rows) {
    sharpen_band(dst, band, plan, rows);
}

WorkerResult<void> apply_detail_rgb8(std::span<uint8_t> rgb, uint32_t width, uint32_t height,
                                     float clarity, float sharpening, float noise_reduction) {
    return apply_detail(rgb, width, height, clarity, sharpening, noise_reduction);
}

WorkerResult<void> apply_detail_rgb16(std::span<uint16_t> rgb, uint32_t width, uint32_t height,
                                      float clarity, float sharpening, float noise_reduction) {
    return apply_detail(rgb, width, height, clarity, sharpening, noise_reduction);
}
