// encode_srgb_u8_run, several samples at a time on every x86 level (picked at run time). Its
// run table is made from the same steps as encode_srgb_u8's, so it gives the same bytes on
// every level.

#include "color/srgb.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color/srgb_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "color/sample_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_srgb_lanes {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void EncodeSrgbU8Run(const SrgbByteEncoder& e, const float* in, size_t n, uint8_t* out) {
    const hn::ScalableTag<float> d;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // Bytes 0..255: the narrowing keeps every value.
        const auto bytes =
            orb_lanes::HWY_NAMESPACE::srgb_byte_lanes(d, hn::LoadU(d, in + i), e.run.data());
        hn::StoreU(hn::DemoteTo(d8, bytes), d8, out + i);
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
