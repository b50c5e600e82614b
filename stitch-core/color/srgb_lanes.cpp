// encode_srgb_u8_run, several samples at a time on every x86 level (picked at run time). It
// looks up the same tables and compares the same floats as encode_srgb_u8, so it gives the same
// bytes on every level.

#include <bit>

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
    // The start bytes are read four at a time at byte offsets (the table keeps spare bytes past
    // its last entry for that); the low byte is the entry.
    static_assert(std::endian::native == std::endian::little);
    const auto* start = reinterpret_cast<const int32_t*>(e.start.data());
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, in + i);
        // Only 0 < v < 1 takes the tables (false for NaN); the rest is 0, or 255 from 1 up.
        const auto inside = hn::RebindMask(di, hn::And(hn::Gt(v, zero), hn::Lt(v, one)));
        const auto run = hn::BitCast(di, hn::ShiftRight<16>(hn::BitCast(du, v)));
        const auto b = hn::And(hn::GatherOffset(di, start, hn::IfThenElseZero(inside, run)),
                               hn::Set(di, 0xFF));
        const auto up1 = hn::RebindMask(di, hn::Ge(v, hn::GatherIndex(d, e.step.data() + 1, b)));
        const auto up2 = hn::RebindMask(di, hn::Ge(v, hn::GatherIndex(d, e.step.data() + 2, b)));
        const auto one_i = hn::Set(di, 1);
        const auto byte =
            hn::Add(hn::Add(b, hn::IfThenElseZero(up1, one_i)), hn::IfThenElseZero(up2, one_i));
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
