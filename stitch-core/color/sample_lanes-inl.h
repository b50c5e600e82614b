// Linear floats to 8-bit sRGB and 16-bit samples on vectors, for every lane kernel that writes
// samples (the projection's runs, the detail passes' rows). Each gives exactly the bytes and
// values of its scalar form (encode_srgb_u8, quantize_u16) on every instruction set. The
// samples come back as 32-bit lanes; the caller narrows them or looks them up.
//
// Included by each foreach_target source after <hwy/highway.h>, once per target.

#if defined(ORB_COLOR_SAMPLE_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef ORB_COLOR_SAMPLE_LANES_INL_H_
#undef ORB_COLOR_SAMPLE_LANES_INL_H_
#else
#define ORB_COLOR_SAMPLE_LANES_INL_H_
#endif

#include <cstdint>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// encode_srgb_u8 by one lookup in SrgbByteEncoder::run (passed as run.data()) and one test.
template <class D, class V = hn::Vec<D>>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> srgb_byte_lanes(D d, V v, const uint32_t* runs) {
    const hn::RebindToSigned<D> di;
    const hn::RebindToUnsigned<D> du;
    const auto bits = hn::BitCast(di, v);
    // Only 0 < v < 1 takes the table (false for NaN); the rest is 0, or 255 from 1 up.
    const auto inside =
        hn::RebindMask(di, hn::And(hn::Gt(v, hn::Zero(d)), hn::Lt(v, hn::Set(d, 1.0f))));
    const auto index = hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du, v)));
    const auto word = hn::GatherIndex(di, reinterpret_cast<const int32_t*>(runs),
                                      hn::IfThenElseZero(inside, index));
    // A float below the step has low bits below the step's: both share the run's high bits.
    const auto below = hn::Gt(hn::ShiftRight<8>(word), hn::And(bits, hn::Set(di, 0xFFFF)));
    const auto byte =
        hn::Add(hn::And(word, hn::Set(di, 0xFF)), hn::IfThenZeroElse(below, hn::Set(di, 1)));
    const auto top =
        hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(v, hn::Set(d, 1.0f))), hn::Set(di, 255));
    return hn::IfThenElse(inside, byte, top);
}

// quantize_u16: clamp (NaN to 0), scale, round half away from zero.
template <class D, class V = hn::Vec<D>>
HWY_INLINE hn::Vec<hn::RebindToSigned<D>> quantize_u16_lanes(D d, V v) {
    const hn::RebindToSigned<D> di;
    // The maximum with 0 gives 0 for NaN (the second operand wins).
    const V t = hn::Mul(hn::Min(hn::Max(v, hn::Zero(d)), hn::Set(d, 1.0f)), hn::Set(d, 65535.0f));
    // Truncation and the exact remainder test of round_half_up_nonneg.
    const auto whole = hn::ConvertTo(di, t);
    const auto up =
        hn::RebindMask(di, hn::Ge(hn::Sub(t, hn::ConvertTo(d, whole)), hn::Set(d, 0.5f)));
    return hn::Add(whole, hn::IfThenElseZero(up, hn::Set(di, 1)));
}

} // namespace HWY_NAMESPACE
} // namespace orb_lanes
HWY_AFTER_NAMESPACE();

#endif
