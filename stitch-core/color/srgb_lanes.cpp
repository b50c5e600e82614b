// encode_srgb_u8_run, several samples at a time on every x86 level (picked at run time). Its
// run table is made from the same steps as encode_srgb_u8's, so it gives the same bytes on
// every level.

#include "color/srgb.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color/srgb_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_srgb_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void EncodeSrgbU8Run(const SrgbByteEncoder& e, const float* in, size_t n, uint8_t* out) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const size_t lanes = hn::Lanes(d);
    const auto* runs = reinterpret_cast<const int32_t*>(e.run.data());
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, in + i);
        const auto bits = hn::BitCast(di, v);
        // Only 0 < v < 1 takes the table (false for NaN); the rest is 0, or 255 from 1 up.
        const auto inside = hn::RebindMask(di, hn::And(hn::Gt(v, zero), hn::Lt(v, one)));
        const auto index = hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du, v)));
        const auto word = hn::GatherIndex(di, runs, hn::IfThenElseZero(inside, index));
        // A float below the step has low bits below the step's: both share the run's high
        // bits.
        const auto below = hn::Gt(hn::ShiftRight<8>(word), hn::And(bits, hn::Set(di, 0xFFFF)));
        const auto byte =
            hn::Add(hn::And(word, hn::Set(di, 0xFF)), hn::IfThenZeroElse(below, hn::Set(di, 1)));
        const auto top = hn::IfThenElseZero(hn::RebindMask(di, hn::Ge(v, one)), hn::Set(di, 255));
        hn::StoreU(hn::DemoteTo(d8, hn::IfThenElse(inside, byte, top)), d8, out + i);
    }
    for (; i < n; ++i)
        out[i] = encode_srgb_u8(e, in[i]);
}

} // namespace HWY_NAMESPACE
} // namespace orb_srgb_lanes
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_srgb_lanes {
HWY_EXPORT(EncodeSrgbU8Run);
} // namespace orb_srgb_lanes

void encode_srgb_u8_run(const float* in, size_t n, uint8_t* out) {
    HWY_DYNAMIC_DISPATCH(orb_srgb_lanes::EncodeSrgbU8Run)(srgb_byte_encoder(), in, n, out);
}
#endif
