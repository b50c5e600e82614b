#include "render/turn_lanes.h"

// Every instruction set Highway can target here, also its one-lane emulation: the tests run
// each one against the emulation.
#ifndef HWY_COMPILE_ALL_ATTAINABLE
#define HWY_COMPILE_ALL_ATTAINABLE
#endif
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/turn_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "color/lane_maths-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_turn {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;
using orb_lanes::HWY_NAMESPACE::asin_acos_lanes;
using orb_lanes::HWY_NAMESPACE::atan2_lanes;

// read_longitude_list at fraction u in 0 ... 1 (1 reads as 0).
HWY_INLINE VF list_lanes(DF d, const TurnList& list, VF u) {
    if (list.values.empty()) return hn::Set(d, list.empty_value);
    const DI di;
    const auto n = static_cast<int32_t>(list.values.size());
    const VF t = hn::Mul(hn::Set(d, static_cast<float>(n)), u);
    // t is not negative: truncation is the floor.
    const auto whole = hn::ConvertTo(di, t);
    const VF f = hn::Sub(t, hn::ConvertTo(d, whole));
    const auto count = hn::Set(di, n);
    const auto i0 = hn::IfThenElse(hn::Gt(count, whole), whole, hn::Sub(whole, count));
    const auto next = hn::Add(i0, hn::Set(di, 1));
    const auto i1 = hn::IfThenZeroElse(hn::Eq(next, count), next);
    const float* values = list.values.data();
    return hn::Add(hn::Mul(hn::Sub(hn::Set(d, 1.0f), f), hn::GatherIndex(d, values, i0)),
                   hn::Mul(f, hn::GatherIndex(d, values, i1)));
}

// around_axis and lens_point_at of one lens, the same operations in the same order.
HWY_INLINE void lens_lanes(DF d, const PreparedLens& l, VF dx, VF dz, VF theta, float* out_theta,
                           float* out_sin, float* out_cos, float* out_x, float* out_y) {
    const VF cos_yaw = hn::Set(d, l.cos_yaw), sin_yaw = hn::Set(d, l.sin_yaw);
    const VF rx = hn::Add(hn::Mul(dx, cos_yaw), hn::Mul(dz, sin_yaw));
    const VF rz0 = hn::Add(hn::Mul(hn::Neg(dx), sin_yaw), hn::Mul(dz, cos_yaw));
    const VF rz = l.axis_sign > 0.0f ? rz0 : hn::Neg(rz0);
    const VF norm = hn::Sqrt(hn::Add(hn::Mul(rx, rx), hn::Mul(rz, rz)));
    const auto on_axis = hn::Eq(norm, hn::Zero(d));
    const VF sa = hn::IfThenZeroElse(on_axis, hn::Div(rx, norm));
    const VF ca = hn::IfThenElse(on_axis, hn::Set(d, 1.0f), hn::Div(rz, norm));
    const VF cos_roll = hn::Set(d, l.cos_roll), sin_roll = hn::Set(d, l.sin_roll);
    const VF sin_psi = hn::Add(hn::Mul(sa, cos_roll), hn::Mul(ca, sin_roll));
    const VF cos_psi = hn::Sub(hn::Mul(ca, cos_roll), hn::Mul(sa, sin_roll));
    const VF radius = hn::Mul(hn::Mul(hn::Div(theta, hn::Set(d, l.half_fov)),
                                      hn::Set(d, l.max_radius)),
                              hn::Set(d, l.radius_scale));
    hn::StoreU(theta, d, out_theta);
    hn::StoreU(sin_psi, d, out_sin);
    hn::StoreU(cos_psi, d, out_cos);
    hn::StoreU(hn::Add(hn::Set(d, l.centre_x), hn::Mul(radius, sin_psi)), d, out_x);
    hn::StoreU(hn::Sub(hn::Set(d, l.centre_y), hn::Mul(radius, cos_psi)), d, out_y);
}

void TurnRun(const TurnTerms& t, float sin_lat, float cos_lat, const float* sin_lon,
             const float* cos_lon, uint32_t n, const TurnedRun& out) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF slat = hn::Set(d, sin_lat), clat = hn::Set(d, cos_lat);
    const VF cy = hn::Set(d, t.cy), sy = hn::Set(d, t.sy), cp = hn::Set(d, t.cp),
             sp = hn::Set(d, t.sp), cr = hn::Set(d, t.cr), sr = hn::Set(d, t.sr);
    const VF one = hn::Set(d, 1.0f);
    for (size_t i = 0; i < n; i += lanes) {
        const VF x0 = hn::Mul(clat, hn::LoadU(d, sin_lon + i));
        const VF z0 = hn::Mul(clat, hn::LoadU(d, cos_lon + i));
        // About y by -yaw, then about x by -pitch, then about z by -roll.
        const VF ax = hn::Add(hn::Mul(x0, cy), hn::Mul(z0, sy));
        const VF az = hn::Add(hn::Mul(hn::Neg(x0), sy), hn::Mul(z0, cy));
        const VF by = hn::Sub(hn::Mul(slat, cp), hn::Mul(az, sp));
        const VF bz = hn::Add(hn::Mul(slat, sp), hn::Mul(az, cp));
        const VF dx = hn::Sub(hn::Mul(ax, cr), hn::Mul(by, sr));
        const VF dy = hn::Add(hn::Mul(ax, sr), hn::Mul(by, cr));
        const VF dz = bz;
        VF latitude, acos_y, acos_neg_y;
        asin_acos_lanes(d, dy, latitude, acos_y, acos_neg_y);
        hn::StoreU(dy, d, out.d_y + i);
        hn::StoreU(latitude, d, out.latitude + i);
        const VF s = hn::Min(hn::Max(hn::Div(hn::Sub(hn::Abs(latitude), hn::Set(d, t.fade_start)),
                                             hn::Set(d, t.fade_width)),
                                     hn::Zero(d)),
                             one);
        const VF smooth = hn::Mul(hn::Mul(s, s), hn::Sub(hn::Set(d, 3.0f), hn::Mul(hn::Set(d, 2.0f), s)));
        hn::StoreU(hn::Sub(one, smooth), d, out.fade + i);
        // u = 0.5 - longitude / 2 pi, taken into 0 ... 1 as fmod and one added would.
        const VF v = hn::Sub(hn::Set(d, 0.5f),
                             hn::Div(atan2_lanes(d, dx, dz), hn::Set(d, 6.28318530717958647692f)));
        const VF u = hn::IfThenElse(hn::Ge(v, one), hn::Sub(v, one),
                                    hn::IfThenElse(hn::Lt(v, hn::Zero(d)), hn::Add(v, one), v));
        hn::StoreU(list_lanes(d, t.up_gain, u), d, out.up_gain + i);
        hn::StoreU(list_lanes(d, t.down_gain, u), d, out.down_gain + i);
        hn::StoreU(list_lanes(d, t.seam, u), d, out.seam + i);
        hn::StoreU(list_lanes(d, t.feather, u), d, out.feather + i);
        lens_lanes(d, t.up, dx, dz, t.up.axis_sign > 0.0f ? acos_y : acos_neg_y, out.up.theta + i,
                   out.up.sin_psi + i, out.up.cos_psi + i, out.up.x + i, out.up.y + i);
        lens_lanes(d, t.down, dx, dz, t.down.axis_sign > 0.0f ? acos_y : acos_neg_y,
                   out.down.theta + i, out.down.sin_psi + i, out.down.cos_psi + i,
                   out.down.x + i, out.down.y + i);
    }
}

} // namespace HWY_NAMESPACE
} // namespace orb_turn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_turn {
HWY_EXPORT(TurnRun);
} // namespace orb_turn

void turn_run(const TurnTerms& terms, float sin_lat, float cos_lat, const float* sin_lon,
              const float* cos_lon, uint32_t n, const TurnedRun& out) {
    HWY_DYNAMIC_DISPATCH(orb_turn::TurnRun)(terms, sin_lat, cos_lat, sin_lon, cos_lon, n, out);
}
#endif
