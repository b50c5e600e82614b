// e^x and ln x on vectors, for every lane kernel that needs them (colour grading, the detail
// passes), and the inverse sine, cosine and tangent (the turned projection). One fixed polynomial
// evaluation, each product and sum rounded on its own: no fused multiply-add, so every
// instruction set, also the one-lane emulation, gives the same bits.
//
// Included by each foreach_target source after <hwy/highway.h>, once per target.

#if defined(ORB_LANES_LANE_MATHS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORB_LANES_LANE_MATHS_INL_H_
#undef ORB_LANES_LANE_MATHS_INL_H_
#else
#define ORB_LANES_LANE_MATHS_INL_H_
#endif

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// e^x: the Cephes reduction by ln 2 and polynomial (as in Highway's vector maths), which the
// pixels were first made with; at most 4 ULPs from the exact value. Below -104 it is 0.
template <class D, class V = hn::Vec<D>> HWY_INLINE V exp_lanes(D d, V x) {
    const hn::RebindToSigned<D> di;
    const V one = hn::Set(d, 1.0f);
    // q = trunc(x / ln 2 + (x < 0 ? -0.5 : 0.5)): the nearest multiple of ln 2.
    const auto q =
        hn::ConvertTo(di, hn::Add(hn::Mul(x, hn::Set(d, 1.442695040888963407359924681f)),
                                  hn::Or(hn::Set(d, 0.5f), hn::And(x, hn::Set(d, -0.0f)))));
    const V qf = hn::ConvertTo(d, q);
    // x - q ln 2 with ln 2 in two parts, so the reduction keeps its precision.
    V r = hn::Add(hn::Mul(qf, hn::Set(d, -0.693145751953125f)), x);
    r = hn::Add(hn::Mul(qf, hn::Set(d, -1.428606765330187045e-6f)), r);
    const V r2 = hn::Mul(r, r), r4 = hn::Mul(r2, r2);
    const auto term = [&](float hi, float lo) {
        return hn::Add(hn::Mul(hn::Set(d, hi), r), hn::Set(d, lo));
    };
    const V poly = hn::Add(
        hn::Mul(r4, term(0.000198527617612853646278381f, 0.00139304355252534151077271f)),
        hn::Add(hn::Mul(r2, term(0.00833336077630519866943359f, 0.0416664853692054748535156f)),
                term(0.166666671633720397949219f, 0.5f)));
    const V m = hn::Add(hn::Add(hn::Mul(poly, r2), r), one);
    // m * 2^q in two steps, so q near the ends of the exponent range does not overflow 2^q.
    const auto pow2 = [&](decltype(q) k) {
        return hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(k, hn::Set(di, 0x7F))));
    };
    const auto q_half = hn::ShiftRight<1>(q);
    const V scaled = hn::Mul(hn::Mul(m, pow2(q_half)), pow2(hn::Sub(q, q_half)));
    return hn::IfThenElseZero(hn::Ge(x, hn::Set(d, -104.0f)), scaled);
}

// ln x for normal x > 0 whose exponent lies `exponent_bias` below the one its bits hold: the
// musl reduction to [sqrt(2)/2, sqrt(2)] and polynomial (as in Highway's vector maths); at most
// 4 ULPs from the exact value.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V log_biased_lanes(D d, V x, hn::Vec<hn::RebindToSigned<D>> exponent_bias) {
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    const auto magic = hn::Set(di, 0x3F3504F3);
    const auto exp_bits = hn::Add(hn::BitCast(di, x), hn::Set(di, 0x3F800000 - 0x3F3504F3));
    const auto exponent =
        hn::Sub(hn::BitCast(di, hn::ShiftRight<23>(hn::BitCast(du, exp_bits))), hn::Set(di, 0x7F));
    const V e = hn::ConvertTo(d, hn::Add(exponent_bias, exponent));
    // The mantissa renormalised to [sqrt(2) / 2, sqrt(2)).
    const V m = hn::BitCast(d, hn::Add(hn::And(exp_bits, hn::Set(di, 0x7FFFFF)), magic));
    const V one = hn::Set(d, 1.0f);
    const V m1 = hn::Sub(m, one);
    const V z = hn::Div(m1, hn::Add(m, one));
    const V z2 = hn::Mul(z, z), z4 = hn::Mul(z2, z2);
    const V poly = hn::Add(
        hn::Mul(hn::Add(hn::Mul(hn::Set(d, 0.28498786688f), z4), hn::Set(d, 0.66666662693f)), z2),
        hn::Mul(hn::Add(hn::Mul(hn::Set(d, 0.24279078841f), z4), hn::Set(d, 0.40000972152f)), z4));
    // e ln2_hi - ((z (m1 - poly) - e ln2_lo) - m1)
    const V inner = hn::Sub(
        hn::Sub(hn::Mul(z, hn::Sub(m1, poly)), hn::Mul(e, hn::Set(d, 9.0580006145e-6f))), m1);
    return hn::Sub(hn::Mul(e, hn::Set(d, 0.69313812256f)), inner);
}

// ln x for normal x > 0; the caller keeps x away from subnormals (the detail passes floor it),
// which spares the rescaling below.
template <class D, class V = hn::Vec<D>> HWY_INLINE V log_normal_lanes(D d, V x) {
    return log_biased_lanes(d, x, hn::Zero(hn::RebindToSigned<D>()));
}

// ln x for any x > 0: subnormals are scaled by 2^25 first and their exponent taken back.
template <class D, class V = hn::Vec<D>> HWY_INLINE V log_lanes(D d, V x) {
    const hn::RebindToSigned<D> di;
    const auto subnormal = hn::Lt(x, hn::Set(d, 1.175494351e-38f));
    x = hn::IfThenElse(subnormal, hn::Mul(x, hn::Set(d, 3.355443200e+7f)), x);
    const auto bias = hn::IfThenElseZero(hn::RebindMask(di, subnormal), hn::Set(di, -25));
    return log_biased_lanes(d, x, bias);
}

// asin y, acos y and acos -y of one inverse sine: the Cephes reduction and polynomial (as in
// Highway's vector maths), at most about 2 ULPs of pi / 2 from the exact values. y beyond
// +-1 counts as +-1; y must not be NaN.
template <class D, class V = hn::Vec<D>>
HWY_INLINE void asin_acos_lanes(D d, V y, V& asin_y, V& acos_y, V& acos_neg_y) {
    const V one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f);
    const V half_pi = hn::Set(d, 1.57079632679489661923f), pi = hn::Set(d, 3.14159265358979323846f);
    const V a = hn::Min(hn::Abs(y), one);
    // Above 1/2 the sine of the half angle from the pole, asin a = pi / 2 - 2 asin(sqrt z).
    const auto far = hn::Gt(a, half);
    const V z = hn::IfThenElse(far, hn::Mul(half, hn::Sub(one, a)), hn::Mul(a, a));
    const V s = hn::IfThenElse(far, hn::Sqrt(z), a);
    V poly = hn::Add(hn::Mul(hn::Set(d, 4.2163199048e-2f), z), hn::Set(d, 2.4181311049e-2f));
    poly = hn::Add(hn::Mul(poly, z), hn::Set(d, 4.5470025998e-2f));
    poly = hn::Add(hn::Mul(poly, z), hn::Set(d, 7.4953002686e-2f));
    poly = hn::Add(hn::Mul(poly, z), hn::Set(d, 1.6666752422e-1f));
    const V q = hn::Add(hn::Mul(hn::Mul(poly, z), s), s); // asin s
    const V q2 = hn::Add(q, q);
    const V asin_a = hn::IfThenElse(far, hn::Sub(half_pi, q2), q);
    const V acos_a = hn::IfThenElse(far, q2, hn::Sub(half_pi, q));
    const V acos_neg_a = hn::IfThenElse(far, hn::Sub(pi, q2), hn::Add(half_pi, q));
    const auto negative = hn::Lt(y, hn::Zero(d));
    asin_y = hn::CopySign(asin_a, y);
    acos_y = hn::IfThenElse(negative, acos_neg_a, acos_a);
    acos_neg_y = hn::IfThenElse(negative, acos_a, acos_neg_a);
}

// atan2(y, x) for finite lanes, in -pi ... pi: the Cephes arctangent polynomial (as in
// Highway's vector maths) on the ratio of the smaller magnitude to the larger, reduced below
// tan(pi / 8), then carried to the octant; at most about 2 ULPs of pi from the exact value. 0
// where x and y are 0.
template <class D, class V = hn::Vec<D>> HWY_INLINE V atan2_lanes(D d, V y, V x) {
    const V ax = hn::Abs(x), ay = hn::Abs(y);
    const V hi = hn::Max(ax, ay), lo = hn::Min(ax, ay);
    // atan(lo / hi), and above tan(pi / 8) pi / 4 + atan((lo - hi) / (lo + hi)): one division.
    const auto upper = hn::Gt(lo, hn::Mul(hi, hn::Set(d, 0.414213562373095f)));
    const V num = hn::IfThenElse(upper, hn::Sub(lo, hi), lo);
    const V den = hn::IfThenElse(upper, hn::Add(lo, hi), hi);
    const V r = hn::IfThenElseZero(hn::Gt(hi, hn::Zero(d)), hn::Div(num, den));
    const V z = hn::Mul(r, r);
    V poly = hn::Sub(hn::Mul(hn::Set(d, 8.05374449538e-2f), z), hn::Set(d, 1.38776856032e-1f));
    poly = hn::Add(hn::Mul(poly, z), hn::Set(d, 1.99777106478e-1f));
    poly = hn::Sub(hn::Mul(poly, z), hn::Set(d, 3.33329491539e-1f));
    const V p = hn::Add(hn::Mul(hn::Mul(poly, z), r), r);
    V a = hn::IfThenElse(upper, hn::Add(p, hn::Set(d, 0.785398163397448309616f)), p);
    a = hn::IfThenElse(hn::Gt(ay, ax), hn::Sub(hn::Set(d, 1.57079632679489661923f), a), a);
    a = hn::IfThenElse(hn::Lt(x, hn::Zero(d)), hn::Sub(hn::Set(d, 3.14159265358979323846f), a), a);
    return hn::CopySign(a, y);
}

} // namespace HWY_NAMESPACE
} // namespace orb_lanes
HWY_AFTER_NAMESPACE();

#endif
