#include "color/quantize.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "color/quantize.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace orb_quantize {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

void QuantizeU16Run(const float* in, size_t n, uint16_t* out) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const hn::Rebind<uint16_t, decltype(d)> d16;
    const size_t lanes = hn::Lanes(d);
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), scale = hn::Set(d, 65535.0f),
               half = hn::Set(d, 0.5f);
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // clamp_unit: the maximum with 0 gives 0 for NaN (the second operand wins).
        const auto v = hn::Min(hn::Max(hn::LoadU(d, in + i), zero), one);
        const auto t = hn::Mul(v, scale);
        // Truncation and the exact remainder test of round_half_up_nonneg.
        const auto whole = hn::ConvertTo(di, t);
        const auto up = hn::RebindMask(di, hn::Ge(hn::Sub(t, hn::ConvertTo(d, whole)), half));
        const auto sample = hn::Add(whole, hn::IfThenElseZero(up, hn::Set(di, 1)));
        // 0..65535: the narrowing keeps every value.
        hn::StoreU(hn::DemoteTo(d16, sample), d16, out + i);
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
