#include "render/turn_lanes.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "render/turn_lanes.cpp"
#include <hwy/foreach_target.h> // IWYU pragma: keep
#include <hwy/highway.h>

#include "lanes/lane_maths-inl.h"

HWY_BEFORE_NAMESPACE();
namespace orb_turn {
namespace HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;
using DI = hn::RebindToSigned<DF>;
using MF = hn::Mask<DF>;
using orb_lanes::HWY_NAMESPACE::asin_acos_lanes;
using orb_lanes::HWY_NAMESPACE::atan2_lanes;

// A run stores whole vectors, up to one less than a vector past its end.
static_assert(hn::MaxLanes(DF()) <= kTurnLaneSlack, "a run's spare entries hold no whole vector");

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

// One lens's point and view of directions with horizontal parts (dx, dz) at angle theta from
// its axis (around_axis and lens_point_at, with one division for the angle around it); returns
// where it may see them.
HWY_INLINE MF lens_lanes(DF d, const TurnLens& l, VF dx, VF dz, VF theta, const TurnedLensRun& out,
                         size_t i, MF& unsure) {
    const hn::Rebind<uint8_t, DF> d8;
    const DI di;
    // TurnView::None is 0.
    if (l.empty) {
        hn::StoreU(hn::Zero(d8), d8, reinterpret_cast<uint8_t*>(out.view + i));
        return hn::FirstN(d, 0);
    }
    const PreparedLens& p = l.lens;
    const MF maybe = hn::Le(theta, hn::Set(d, p.half_fov + kTurnAngleSlack));
    // Most rows lie wholly outside one lens's field: no point to find there.
    if (hn::AllFalse(d, maybe)) {
        hn::StoreU(hn::Zero(d8), d8, reinterpret_cast<uint8_t*>(out.view + i));
        return maybe;
    }
    const VF one = hn::Set(d, 1.0f);
    const VF cos_yaw = hn::Set(d, p.cos_yaw), sin_yaw = hn::Set(d, p.sin_yaw);
    const VF rx = hn::Add(hn::Mul(dx, cos_yaw), hn::Mul(dz, sin_yaw));
    const VF rz0 = hn::Add(hn::Mul(hn::Neg(dx), sin_yaw), hn::Mul(dz, cos_yaw));
    const VF rz = p.axis_sign > 0.0f ? rz0 : hn::Neg(rz0);
    const VF norm = hn::Sqrt(hn::Add(hn::Mul(rx, rx), hn::Mul(rz, rz)));
    // Straight along the axis the angle is 0 before the roll.
    const auto on_axis = hn::Eq(norm, hn::Zero(d));
    const VF inverse = hn::Div(one, norm);
    const VF sa = hn::IfThenZeroElse(on_axis, hn::Mul(rx, inverse));
    const VF ca = hn::IfThenElse(on_axis, one, hn::Mul(rz, inverse));
    const VF cos_roll = hn::Set(d, p.cos_roll), sin_roll = hn::Set(d, p.sin_roll);
    const VF sin_psi = hn::Add(hn::Mul(sa, cos_roll), hn::Mul(ca, sin_roll));
    const VF cos_psi = hn::Sub(hn::Mul(ca, cos_roll), hn::Mul(sa, sin_roll));
    const VF radius = hn::Mul(theta, hn::Set(d, p.max_radius * p.radius_scale / p.half_fov));
    const VF x = hn::Add(hn::Set(d, p.centre_x), hn::Mul(radius, sin_psi));
    const VF y = hn::Sub(hn::Set(d, p.centre_y), hn::Mul(radius, cos_psi));
    hn::StoreU(x, d, out.x + i);
    hn::StoreU(y, d, out.y + i);
    const MF inside = hn::And(
        hn::And(hn::Le(theta, hn::Set(d, p.half_fov - kTurnAngleSlack)),
                hn::And(hn::Ge(x, hn::Set(d, l.safe_x0)), hn::Ge(y, hn::Set(d, l.safe_y0)))),
        hn::And(hn::Le(x, hn::Set(d, l.safe_x1)), hn::Le(y, hn::Set(d, l.safe_y1))));
    const auto sees = hn::Set(di, static_cast<int32_t>(TurnView::Sees));
    const auto unsure_view = hn::Set(di, static_cast<int32_t>(TurnView::Unsure));
    const auto view = hn::IfThenElse(hn::RebindMask(di, inside), sees,
                                     hn::IfThenElseZero(hn::RebindMask(di, maybe), unsure_view));
    hn::StoreU(hn::DemoteTo(d8, view), d8, reinterpret_cast<uint8_t*>(out.view + i));
    unsure = hn::Or(unsure, hn::AndNot(inside, maybe));
    return maybe;
}

TurnedRunUnsure TurnRun(const TurnTerms& t, float sin_lat, float cos_lat, const float* sin_lon,
                        const float* cos_lon, uint32_t n, const TurnedRun& out) {
    const DF d;
    const size_t lanes = hn::Lanes(d);
    const VF slat = hn::Set(d, sin_lat), clat = hn::Set(d, cos_lat);
    const VF cy = hn::Set(d, t.cy), sy = hn::Set(d, t.sy), cp = hn::Set(d, t.cp),
             sp = hn::Set(d, t.sp), cr = hn::Set(d, t.cr), sr = hn::Set(d, t.sr);
    const VF one = hn::Set(d, 1.0f);
    MF up_unsure = hn::FirstN(d, 0), down_unsure = hn::FirstN(d, 0);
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
        hn::StoreU(dx, d, out.d_x + i);
        hn::StoreU(dy, d, out.d_y + i);
        hn::StoreU(dz, d, out.d_z + i);
        hn::StoreU(latitude, d, out.latitude + i);
        const VF s = hn::Min(
            hn::Max(hn::Mul(hn::Sub(hn::Abs(latitude), hn::Set(d, t.fade_start)),
                            hn::Set(d, 1.0f / t.fade_width)),
                    hn::Zero(d)),
            one);
        const VF fade =
            hn::Sub(one, hn::Mul(hn::Mul(s, s), hn::Sub(hn::Set(d, 3.0f), hn::Add(s, s))));
        hn::StoreU(fade, d, out.fade + i);
        const MF up_may =
            lens_lanes(d, t.up, dx, dz, t.up.lens.axis_sign > 0.0f ? acos_y : acos_neg_y, out.up, i,
                       up_unsure);
        const MF down_may =
            lens_lanes(d, t.down, dx, dz, t.down.lens.axis_sign > 0.0f ? acos_y : acos_neg_y,
                       out.down, i, down_unsure);
        // The longitude and the lists' gathers cost as much as the rest of the run: lists that
        // change nothing are not read. Away from the equator the gains fade to nothing, and
        // only near it can both lenses see a direction.
        const bool gains = !t.gains_finite || !hn::AllTrue(d, hn::Eq(fade, hn::Zero(d)));
        const bool seam = !hn::AllFalse(d, hn::And(up_may, down_may));
        if (!gains) {
            hn::StoreU(one, d, out.up_gain + i);
            hn::StoreU(one, d, out.down_gain + i);
        }
        if (!gains && !seam) continue;
        // u = 0.5 - longitude / 2 pi, taken into 0 ... 1 as fmod and one added would.
        const VF v = hn::Sub(hn::Set(d, 0.5f),
                             hn::Mul(atan2_lanes(d, dx, dz), hn::Set(d, 0.159154943091895336f)));
        const VF u = hn::IfThenElse(hn::Ge(v, one), hn::Sub(v, one),
                                    hn::IfThenElse(hn::Lt(v, hn::Zero(d)), hn::Add(v, one), v));
        if (gains) {
            hn::StoreU(list_lanes(d, t.up_gain, u), d, out.up_gain + i);
            hn::StoreU(list_lanes(d, t.down_gain, u), d, out.down_gain + i);
        }
        if (seam) {
            hn::StoreU(list_lanes(d, t.seam, u), d, out.seam + i);
            hn::StoreU(list_lanes(d, t.feather, u), d, out.feather + i);
        }
    }
    return TurnedRunUnsure{!hn::AllFalse(d, up_unsure), !hn::AllFalse(d, down_unsure)};
}

} // namespace HWY_NAMESPACE
} // namespace orb_turn
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace orb_turn {
HWY_EXPORT(TurnRun);
} // namespace orb_turn

TurnedRunUnsure turn_run(const TurnTerms& terms, float sin_lat, float cos_lat,
                         const float* sin_lon, const float* cos_lon, uint32_t n,
                         const TurnedRun& out) {
    return HWY_DYNAMIC_DISPATCH(orb_turn::TurnRun)(terms, sin_lat, cos_lat, sin_lon, cos_lon, n,
                                                   out);
}
#endif
