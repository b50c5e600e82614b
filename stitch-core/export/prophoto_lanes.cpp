#include "export/prophoto_lanes.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "export/prophoto_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_prophoto {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

constexpr uint32_t kNodesPerOctave = 256;

// The scalar gamma encoding on a vector of values: the same table, the same operations in the
// same order, so every lane gives the scalar result bit for bit.
template <class DF>
hn::Vec<hn::RebindToSigned<DF>> encode_gamma18_lanes(DF df, hn::Vec<DF> v, const float* nodes,
                                                     uint32_t lowest_exponent) {
    const hn::RebindToSigned<DF> di;
    const hn::RebindToUnsigned<DF> du;
    const auto bits = hn::BitCast(du, v);
    const auto exponent = hn::ShiftRight<23>(bits);
    // Lanes at or below 0, at or above 1, or under the lowest octave take no table node: their
    // index is set to 0 so the gather stays inside the table.
    const auto inside =
        hn::And(hn::And(hn::Gt(v, hn::Zero(df)), hn::Lt(v, hn::Set(df, 1.0f))),
                hn::RebindMask(df, hn::Gt(hn::BitCast(di, exponent),
                                           hn::Set(di, static_cast<int32_t>(lowest_exponent) - 1))));
    const auto index_all =
        hn::Add(hn::Mul(hn::Sub(exponent, hn::Set(du, lowest_exponent)),
                        hn::Set(du, kNodesPerOctave)),
                hn::And(hn::ShiftRight<15>(bits), hn::Set(du, kNodesPerOctave - 1)));
    const auto index = hn::IfThenElseZero(hn::RebindMask(di, inside), hn::BitCast(di, index_all));
    const auto frac =
        hn::Mul(hn::ConvertTo(df, hn::BitCast(di, hn::And(bits, hn::Set(du, 0x7FFF)))),
                hn::Set(df, 1.0f / 32768.0f));
    const auto lo = hn::GatherIndex(df, nodes, index);
    const auto hi = hn::GatherIndex(df, nodes + 1, index);
    const auto e = hn::Add(lo, hn::Mul(hn::Sub(hi, lo), frac));
    const auto encoded =
        hn::ConvertTo(di, hn::Min(hn::Add(e, hn::Set(df, 0.5f)), hn::Set(df, 65535.0f)));
    const auto top =
        hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(v, hn::Set(df, 1.0f))), hn::Set(di, 65535));
    return hn::IfThenElse(hn::RebindMask(di, inside), encoded, top);
}

size_t ProphotoLanes(const uint16_t* src, size_t pixels, uint16_t* dst, const float* nodes,
                     uint32_t lowest_exponent) {
    const hn::ScalableTag<float> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::RebindToUnsigned<decltype(df)> du;
    const hn::Rebind<uint16_t, decltype(df)> d16;
    using VF = hn::Vec<decltype(df)>;
    const size_t lanes = hn::Lanes(df);
    const auto unit = hn::Set(df, 65535.0f);
    const auto zero = hn::Zero(df), one = hn::Set(df, 1.0f);
    const auto to_float = [&](hn::Vec<decltype(d16)> c) {
        return hn::Div(hn::ConvertTo(df, hn::BitCast(di, hn::PromoteTo(du, c))), unit);
    };
    const auto mul = [&](float k, VF c) { return hn::Mul(hn::Set(df, k), c); };
    const auto out = [&](VF c) {
        return hn::DemoteTo(d16, encode_gamma18_lanes(df, c, nodes, lowest_exponent));
    };
    size_t i = 0;
    for (; i + lanes <= pixels; i += lanes) {
        hn::Vec<decltype(d16)> r16, g16, b16;
        hn::LoadInterleaved3(d16, src + i * 3, r16, g16, b16);
        const VF r = to_float(r16), g = to_float(g16), b = to_float(b16);
        // Linear sRGB (D65) to XYZ with the D50 white, then XYZ to ProPhoto: the scalar
        // function's products, summed left to right.
        const VF x = hn::Add(hn::Add(mul(0.4360747f, r), mul(0.3850649f, g)), mul(0.1430804f, b));
        const VF y = hn::Add(hn::Add(mul(0.2225045f, r), mul(0.7168786f, g)), mul(0.0606169f, b));
        const VF z = hn::Add(hn::Add(mul(0.0139322f, r), mul(0.0971045f, g)), mul(0.7141733f, b));
        const VF rp = hn::Min(
            hn::Max(hn::Sub(hn::Sub(mul(1.3459433f, x), mul(0.2556075f, y)), mul(0.0511118f, z)),
                    zero),
            one);
        const VF gp = hn::Min(
            hn::Max(hn::Add(hn::Add(mul(-0.5445989f, x), mul(1.5081673f, y)), mul(0.0205351f, z)),
                    zero),
            one);
        const VF bp = hn::Min(mul(1.2118129f, z), one);
        hn::StoreInterleaved3(out(rp), out(gp), out(bp), d16, dst + i * 3);
    }
    return i;
}

} // namespace HWY_NAMESPACE
} // namespace orb_prophoto
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_prophoto {
HWY_EXPORT(ProphotoLanes);
} // namespace orb_prophoto

size_t prophoto_lanes(const uint16_t* src, size_t pixels, uint16_t* dst, const float* nodes,
                      uint32_t lowest_exponent) {
    return HWY_DYNAMIC_DISPATCH(orb_prophoto::ProphotoLanes)(src, pixels, dst, nodes,
                                                             lowest_exponent);
}
#endif
