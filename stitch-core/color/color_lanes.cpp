#include "color/color_lanes.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color/color_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_color_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using FloatTag = hn::ScalableTag<float>;
using Vec = hn::Vec<FloatTag>;
using IntTag = hn::RebindToSigned<FloatTag>;
using IntVec = hn::Vec<IntTag>;

// Below this luminance a pixel counts as black: no filmic curve and no tone step.
constexpr float kBlackLuminance = 1e-7f;

// a * b + c in two roundings. A fused multiply-add rounds once and would give other bits on
// machines that have it.
Vec mul_add(Vec a, Vec b, Vec c) {
    return hn::Add(hn::Mul(a, b), c);
}

// e^x: the Cephes reduction by ln 2 and polynomial (as in Highway's vector maths), which the
// pixels were first made with; at most 4 ULPs from the exact value. Below -104 it is 0.
Vec exp_v(FloatTag d, Vec x) {
    const IntTag di;
    const Vec sign_half = hn::Or(hn::Set(d, 0.5f), hn::And(x, hn::Set(d, -0.0f)));
    const IntVec q =
        hn::ConvertTo(di, mul_add(x, hn::Set(d, 1.442695040888963407359924681f), sign_half));
    const Vec qf = hn::ConvertTo(d, q);
    // x - q ln 2 with ln 2 in two parts, so the reduction keeps its precision.
    Vec r = mul_add(qf, hn::Set(d, -0.693145751953125f), x);
    r = mul_add(qf, hn::Set(d, -1.428606765330187045e-6f), r);
    const Vec r2 = hn::Mul(r, r);
    const Vec r4 = hn::Mul(r2, r2);
    const Vec poly =
        mul_add(r4,
                mul_add(hn::Set(d, 0.000198527617612853646278381f), r,
                        hn::Set(d, 0.00139304355252534151077271f)),
                mul_add(r2,
                        mul_add(hn::Set(d, 0.00833336077630519866943359f), r,
                                hn::Set(d, 0.0416664853692054748535156f)),
                        mul_add(hn::Set(d, 0.166666671633720397949219f), r, hn::Set(d, 0.5f))));
    const Vec m = hn::Add(mul_add(poly, r2, r), hn::Set(d, 1.0f));
    // m * 2^q in two steps, so q near the ends of the exponent range does not overflow 2^q.
    const IntVec half_q = hn::ShiftRight<1>(q);
    const auto pow2 = [&](IntVec e) {
        return hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(e, hn::Set(di, 0x7F))));
    };
    const Vec y = hn::Mul(hn::Mul(m, pow2(half_q)), pow2(hn::Sub(q, half_q)));
    return hn::IfThenElseZero(hn::Ge(x, hn::Set(d, -104.0f)), y);
}

// ln x for x > 0: the musl reduction to [sqrt(2)/2, sqrt(2)] and polynomial (as in Highway's
// vector maths); at most 4 ULPs from the exact value.
Vec log_v(FloatTag d, Vec x) {
    const IntTag di;
    const hn::RebindToUnsigned<FloatTag> du;
    const IntVec magic = hn::Set(di, 0x3F3504F3);
    // Subnormals are scaled by 2^25 first.
    const auto denormal = hn::Lt(x, hn::Set(d, 1.175494351e-38f));
    x = hn::IfThenElse(denormal, hn::Mul(x, hn::Set(d, 3.355443200e+7f)), x);
    const IntVec exp_bits = hn::Add(hn::BitCast(di, x), hn::Sub(hn::Set(di, 0x3F800000), magic));
    const IntVec exp_scale =
        hn::BitCast(di, hn::IfThenElseZero(denormal, hn::BitCast(d, hn::Set(di, -25))));
    const IntVec exponent =
        hn::Sub(hn::BitCast(di, hn::ShiftRight<23>(hn::BitCast(du, exp_bits))), hn::Set(di, 0x7F));
    const Vec e = hn::ConvertTo(d, hn::Add(exp_scale, exponent));
    const Vec y = hn::BitCast(d, hn::Add(hn::And(exp_bits, hn::Set(di, 0x7FFFFF)), magic));
    const Vec ym1 = hn::Sub(y, hn::Set(d, 1.0f));
    const Vec z = hn::Div(ym1, hn::Add(y, hn::Set(d, 1.0f)));
    const Vec z2 = hn::Mul(z, z);
    const Vec z4 = hn::Mul(z2, z2);
    const Vec poly =
        mul_add(mul_add(hn::Set(d, 0.28498786688f), z4, hn::Set(d, 0.66666662693f)), z2,
                hn::Mul(mul_add(hn::Set(d, 0.24279078841f), z4, hn::Set(d, 0.40000972152f)), z4));
    // e ln2_hi - ((z (ym1 - poly) - e ln2_lo) - ym1)
    const Vec inner =
        hn::Sub(hn::Mul(z, hn::Sub(ym1, poly)), hn::Mul(e, hn::Set(d, 9.0580006145e-6f)));
    return hn::Sub(hn::Mul(e, hn::Set(d, 0.69313812256f)), hn::Sub(inner, ym1));
}

Vec luminance_v(FloatTag d, Vec r, Vec g, Vec b) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                   hn::Mul(hn::Set(d, 0.0722f), b));
}

Vec smoothstep_v(FloatTag d, Vec t) {
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

// x^p for x > 0 as e^(p ln x); x = 0 gives 0.
Vec pow_v(FloatTag d, Vec x, float p) {
    const Vec v = exp_v(d, hn::Mul(hn::Set(d, p), log_v(d, x)));
    return hn::IfThenZeroElse(hn::Le(x, hn::Zero(d)), v);
}

void grade(const ColorPlan& p, FloatTag d, Vec& r, Vec& g, Vec& b) {
    const Vec zero = hn::Zero(d), one = hn::Set(d, 1.0f), black = hn::Set(d, kBlackLuminance);
    r = hn::Mul(hn::Mul(hn::Max(r, zero), hn::Set(d, p.wb_r)), hn::Set(d, p.exposure_gain));
    g = hn::Mul(hn::Mul(hn::Max(g, zero), hn::Set(d, p.wb_g)), hn::Set(d, p.exposure_gain));
    b = hn::Mul(hn::Mul(hn::Max(b, zero), hn::Set(d, p.wb_b)), hn::Set(d, p.exposure_gain));
    if (p.natural) {
        const Vec y = luminance_v(d, r, g, b);
        const auto lit = hn::Gt(y, black);
        const Vec f =
            hn::Div(hn::Mul(y, hn::Add(hn::Mul(hn::Set(d, 2.51f), y), hn::Set(d, 0.03f))),
                    hn::Add(hn::Mul(y, hn::Add(hn::Mul(hn::Set(d, 2.43f), y), hn::Set(d, 0.59f))),
                            hn::Set(d, 0.14f)));
        const Vec k = hn::Div(hn::Min(f, one), y);
        r = hn::IfThenElse(lit, hn::Max(hn::Mul(r, k), zero), r);
        g = hn::IfThenElse(lit, hn::Max(hn::Mul(g, k), zero), g);
        b = hn::IfThenElse(lit, hn::Max(hn::Mul(b, k), zero), b);
    }
    {
        const Vec y = luminance_v(d, r, g, b);
        const auto lit = hn::Gt(y, black);
        Vec y1 = y;
        if (p.tone_on) {
            const Vec yc = hn::Min(y, one);
            const Vec ws =
                hn::Sub(one, smoothstep_v(d, hn::Min(hn::Div(yc, hn::Set(d, 0.55f)), one)));
            const Vec wh = smoothstep_v(
                d,
                hn::Min(hn::Max(hn::Div(hn::Sub(yc, hn::Set(d, 0.45f)), hn::Set(d, 0.55f)), zero),
                        one));
            const Vec e =
                hn::Add(hn::Mul(hn::Set(d, p.highlights), wh), hn::Mul(hn::Set(d, p.shadows), ws));
            y1 = hn::Mul(y, exp_v(d, hn::Mul(e, hn::Set(d, 0.69314718f))));
        }
        const Vec y1p = hn::Max(y1, zero);
        const Vec y2 = p.brightness_on ? pow_v(d, y1p, p.brightness_power) : y1p;
        const Vec base = hn::Div(hn::Max(y2, black), hn::Set(d, 0.18f));
        const Vec y3 =
            hn::Mul(hn::Set(d, 0.18f), p.contrast_on ? pow_v(d, base, p.contrast_power) : base);
        const Vec k = hn::Div(y3, y);
        r = hn::IfThenElse(lit, hn::Mul(r, k), r);
        g = hn::IfThenElse(lit, hn::Mul(g, k), g);
        b = hn::IfThenElse(lit, hn::Mul(b, k), b);
    }
    const Vec y5 = luminance_v(d, r, g, b);
    const Vec mx = hn::Max(hn::Max(hn::Max(r, g), b), zero);
    const Vec mn = hn::Min(hn::Min(r, g), b);
    const Vec s = hn::IfThenElseZero(hn::Gt(mx, black),
                                     hn::Min(hn::Max(hn::Div(hn::Sub(mx, mn), mx), zero), one));
    const Vec vib = p.vibrance < 0.0f
                        ? hn::Set(d, 1.0f + p.vibrance)
                        : hn::Add(one, hn::Mul(hn::Set(d, p.vibrance), hn::Sub(one, s)));
    const Vec f = hn::Max(hn::Mul(hn::Set(d, 1.0f + p.saturation), vib), zero);
    r = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(r, y5))), zero);
    g = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(g, y5))), zero);
    b = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(b, y5))), zero);
    const Vec m = hn::Max(hn::Max(r, g), b);
    const auto over = hn::Gt(m, one);
    r = hn::IfThenElse(over, hn::Div(r, m), r);
    g = hn::IfThenElse(over, hn::Div(g, m), g);
    b = hn::IfThenElse(over, hn::Div(b, m), b);
}

void ColorLanes(const ColorPlan& plan, float* r, float* g, float* b, size_t n) {
    const FloatTag d;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        Vec vr = hn::LoadU(d, r + i), vg = hn::LoadU(d, g + i), vb = hn::LoadU(d, b + i);
        grade(plan, d, vr, vg, vb);
        hn::StoreU(vr, d, r + i);
        hn::StoreU(vg, d, g + i);
        hn::StoreU(vb, d, b + i);
    }
    if (i < n) {
        // The tail goes through the same vector code, padded.
        HWY_ALIGN float tr[hn::MaxLanes(d)] = {}, tg[hn::MaxLanes(d)] = {},
                        tb[hn::MaxLanes(d)] = {};
        for (size_t k = i; k < n; ++k)
            tr[k - i] = r[k], tg[k - i] = g[k], tb[k - i] = b[k];
        Vec vr = hn::Load(d, tr), vg = hn::Load(d, tg), vb = hn::Load(d, tb);
        grade(plan, d, vr, vg, vb);
        hn::Store(vr, d, tr);
        hn::Store(vg, d, tg);
        hn::Store(vb, d, tb);
        for (size_t k = i; k < n; ++k)
            r[k] = tr[k - i], g[k] = tg[k - i], b[k] = tb[k - i];
    }
}

} // namespace HWY_NAMESPACE
} // namespace orb_color_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_color_lanes {
HWY_EXPORT(ColorLanes);
} // namespace orb_color_lanes

void color_lanes(const ColorPlan& plan, float* r, float* g, float* b, size_t n) {
    HWY_DYNAMIC_DISPATCH(orb_color_lanes::ColorLanes)(plan, r, g, b, n);
}
#endif
