/*
 * Converts a run of floats to 16-bit samples a vector at a time, with the instruction set picked
 * at run time. Whole vectors go through quantize_u16_lanes and the leftover samples through
 * quantize_u16, which the two forms' equal results allow.
 */
#include "color/quantize.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color/quantize.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "color/sample_lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_quantize {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void QuantizeU16Run(const float* in, size_t n, uint16_t* out) {
    const hn::ScalableTag<float> d;
    const hn::Rebind<uint16_t, decltype(d)> d16;
    const size_t lanes = hn::Lanes(d);
    size_t i = 0;
    // With n = 10 and 4 lanes, the vectors cover 0..7 and the scalar loop finishes 8 and 9.
    for (; i + lanes <= n; i += lanes) {
        // 0..65535: the narrowing keeps every value.
        const auto samples = orb_lanes::HWY_NAMESPACE::quantize_u16_lanes(d, hn::LoadU(d, in + i));
        hn::StoreU(hn::DemoteTo(d16, samples), d16, out + i);
    }
    for (; i < n; ++i)
        out[i] = quantize_u16(in[i]);
}

} // namespace HWY_NAMESPACE
} // namespace orb_quantize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_quantize {
HWY_EXPORT(QuantizeU16Run);
} // namespace orb_quantize

void quantize_u16_run(const float* in, size_t n, uint16_t* out) {
    HWY_DYNAMIC_DISPATCH(orb_quantize::QuantizeU16Run)(in, n, out);
}
#endif
