/*
 * Grades three colour planes in place, a vector of pixels at a time. The code between the Highway
 * namespace macros is compiled once per target; color_lanes then enters the build that suits the
 * running CPU. ColorLanes loads pixels and passes them to grade, which applies gains, the optional
 * filmic curve, tone, saturation and a final scale into 0..1. That order matters, since each step
 * measures luminance or chroma on the previous step's output.
 */
#include "color/color_lanes.h"

#undef HWY_TARGET_INCLUDE
// Must name this very file: foreach_target.h includes it again for each further target.
#define HWY_TARGET_INCLUDE "color/color_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "lanes/lane_maths-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_color_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;
using FloatTag = hn::ScalableTag<float>;
using Vec = hn::Vec<FloatTag>;
using orb_lanes::HWY_NAMESPACE::exp_lanes;
using orb_lanes::HWY_NAMESPACE::log_lanes;

// Below this luminance a pixel counts as black: no filmic curve and no tone step.
constexpr float kBlackLuminance = 1e-7f;

Vec luminance_v(FloatTag d, Vec r, Vec g, Vec b) {
    return hn::Add(hn::Add(hn::Mul(hn::Set(d, 0.2126f), r), hn::Mul(hn::Set(d, 0.7152f), g)),
                   hn::Mul(hn::Set(d, 0.0722f), b));
}

Vec smoothstep_v(FloatTag d, Vec t) {
    return hn::Mul(hn::Mul(t, t), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), t)));
}

// x^p for x > 0 as e^(p ln x); x = 0 gives 0.
Vec pow_v(FloatTag d, Vec x, float p) {
    const Vec v = exp_lanes(d, hn::Mul(hn::Set(d, p), log_lanes(d, x)));
    return hn::IfThenZeroElse(hn::Le(x, hn::Zero(d)), v);
}

// Forced into the pixel loop: with the exponential inlined, the compiler would call it out of
// line, at about a fifth more instructions per pixel.
HWY_INLINE void grade(const ColorPlan& p, FloatTag d, Vec& r, Vec& g, Vec& b) {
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
        // Unlit lanes may divide by zero here; the lit mask discards their quotients. For y =
        // 0.18, f is about 0.267, so all three channels scale by about 1.48.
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
            // Shadow weight: 1 at black, falling to 0 at luminance 0.55. The highlight weight
            // below rises from 0 at 0.45 to 1 at white, so both act slightly in between.
            const Vec ws =
                hn::Sub(one, smoothstep_v(d, hn::Min(hn::Div(yc, hn::Set(d, 0.55f)), one)));
            const Vec wh = smoothstep_v(
                d,
                hn::Min(hn::Max(hn::Div(hn::Sub(yc, hn::Set(d, 0.45f)), hn::Set(d, 0.55f)), zero),
                        one));
            const Vec e =
                hn::Add(hn::Mul(hn::Set(d, p.highlights), wh), hn::Mul(hn::Set(d, p.shadows), ws));
            // Multiplies by 2^e, using ln 2, so e counts stops: e = 1 doubles the luminance.
            y1 = hn::Mul(y, exp_lanes(d, hn::Mul(e, hn::Set(d, 0.69314718f))));
        }
        const Vec y1p = hn::Max(y1, zero);
        const Vec y2 = p.brightness_on ? pow_v(d, y1p, p.brightness_power) : y1p;
        // Contrast pivots on 0.18, where base is 1 and any power leaves it alone. With power 1.5,
        // y2 = 0.36 gives base 2, then 2.83, hence y3 of about 0.51.
        const Vec base = hn::Div(hn::Max(y2, black), hn::Set(d, 0.18f));
        const Vec y3 =
            hn::Mul(hn::Set(d, 0.18f), p.contrast_on ? pow_v(d, base, p.contrast_power) : base);
        // One shared ratio moves the luminance while keeping the proportions between channels.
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
    // Negative vibrance mutes all pixels equally; positive vibrance fades as s grows. At 0.5, a
    // pixel with s = 0.2 gets 1.4 and one with s = 1 gets 1.
    const Vec vib = p.vibrance < 0.0f
                        ? hn::Set(d, 1.0f + p.vibrance)
                        : hn::Add(one, hn::Mul(hn::Set(d, p.vibrance), hn::Sub(one, s)));
    // The floor stops at grey; a negative factor would push colours past it to their opposites.
    const Vec f = hn::Max(hn::Mul(hn::Set(d, 1.0f + p.saturation), vib), zero);
    r = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(r, y5))), zero);
    g = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(g, y5))), zero);
    b = hn::Max(hn::Add(y5, hn::Mul(f, hn::Sub(b, y5))), zero);
    // Dividing by the largest channel, unlike clipping each, keeps the ratios: (2, 1, 0.5) becomes
    // (1, 0.5, 0.25).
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
    // Unaligned loads let the planes start at any float. With 8 lanes and n = 10, one pass runs
    // here and two pixels remain.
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
        // Unfilled lanes stay zero and are never copied back, so nothing beyond n is read or
        // written.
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
// Builds the table of per-target functions, once only, despite the repeated inclusion.
HWY_EXPORT(ColorLanes);
} // namespace orb_color_lanes

void color_lanes(const ColorPlan& plan, float* r, float* g, float* b, size_t n) {
    HWY_DYNAMIC_DISPATCH(orb_color_lanes::ColorLanes)(plan, r, g, b, n);
}
#endif
