#include "color/quantize.h"

#include <hwy/highway.h>

namespace hn = hwy::HWY_NAMESPACE;

void quantize_u16_run(const float* in, size_t n, uint16_t* out) {
    const hn::ScalableTag<float> d;
    const hn::RebindToSigned<decltype(d)> di;
    const size_t lanes = hn::Lanes(d);
    const auto zero = hn::Zero(d), one = hn::Set(d, 1.0f), scale = hn::Set(d, 65535.0f),
               half = hn::Set(d, 0.5f);
    HWY_ALIGN int32_t held[hn::MaxLanes(di)];
    size_t i = 0;
    for (; i + lanes <= n; i += lanes) {
        // clamp_unit: the maximum with 0 gives 0 for NaN (the second operand wins).
        const auto v = hn::Min(hn::Max(hn::LoadU(d, in + i), zero), one);
        const auto t = hn::Mul(v, scale);
        // Truncation and the exact remainder test of round_half_up_nonneg.
        const auto whole = hn::ConvertTo(di, t);
        const auto up = hn::RebindMask(di, hn::Ge(hn::Sub(t, hn::ConvertTo(d, whole)), half));
        hn::Store(hn::Add(whole, hn::IfThenElseZero(up, hn::Set(di, 1))), di, held);
        for (size_t k = 0; k < lanes; ++k)
            out[i + k] = static_cast<uint16_t>(held[k]);
    }
    for (; i < n; ++i)
        out[i] = quantize_u16(in[i]);
}
