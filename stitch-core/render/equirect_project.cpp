#include "render/equirect_project.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "color/color_tone.h"
#include "color/quantize.h"
#include "color/srgb.h"
#include "lens/fisheye_lens.h"
#include "parallel/thread_pool.h"

namespace {

// Feathers above half a degree widen the coarse bands to twice the feather.
constexpr float kWideFeather = 0.008726646f;
// Local gains act fully up to 10 degrees of latitude and fade out by 28.
constexpr float kGainFadeStart = 0.17453292f;
constexpr float kGainFadeWidth = 0.31415927f;
// Output columns per task inside a band.
constexpr uint32_t kColumnBlock = 128;

float smoothstep_unit(float t) {
    return t * t * (3.0f - 2.0f * t);
}

float row_latitude(uint32_t y, uint32_t height) {
    return kPi * (static_cast<float>(height - 1 - y) / static_cast<float>(height) - 0.5f);
}

float column_longitude(uint32_t x, uint32_t width) {
    return kTwoPi * (1.0f - static_cast<float>(x) / static_cast<float>(width) - 0.5f);
}

LensPlan make_lens_plan(const SourcePyramid& pyr, float axis, float fov_degrees,
                        const LensTransform& lens) {
    LensPlan l;
    l.pyramid = &pyr;
    const LinearImage& base = *pyr.levels[0];
    l.empty = base.width == 0 || base.height == 0;
    if (l.empty) return l;
    l.lens = prepare_lens(base.width, base.height, axis, fov_degrees, lens);
    // Level k starts about 2^(k-1) base pixels in from the left and top rims and ends up to
    // about 2^k in from the right and bottom ones; 2^levels + 2 leaves room for rounding.
    const float margin = std::ldexp(1.0f, static_cast<int>(pyr.levels.size())) + 2.0f;
    l.safe_x0 = margin;
    l.safe_y0 = margin;
    l.safe_x1 = static_cast<float>(base.width) - 1.0f - margin;
    l.safe_y1 = static_cast<float>(base.height) - 1.0f - margin;
    return l;
}

} // namespace

uint32_t blend_levels_needed(const StitchSolution& solution) {
    // Coarse bands blend over twice a wide feather, and every level from 1 on over the same
    // width: their weights are equal, and their terms telescope to level 1's. With no wide
    // feather every level weighs as level 0, and the sum telescopes to level 0 alone. Between
    // two list entries the feather is their mix, so the largest entry decides.
    float widest = solution.seam_feathers.empty()
                       ? fallback_feather_radians(solution.settings.seamFeatherDegrees)
                       : 0.0f;
    for (float f : solution.seam_feathers)
        if (f > widest) widest = f;
    return widest > kWideFeather ? 2 : 1;
}

namespace {

TurnLens turn_lens(const LensPlan& l) {
    return TurnLens{.lens = l.lens,
                    .safe_x0 = l.safe_x0,
                    .safe_y0 = l.safe_y0,
                    .safe_x1 = l.safe_x1,
                    .safe_y1 = l.safe_y1,
                    .empty = l.empty};
}

bool all_finite(const std::vector<float>& list) {
    return std::all_of(list.begin(), list.end(), [](float v) { return std::isfinite(v); });
}

// What the turned runs read of a plan whose turn, lenses and fallback feather are set.
TurnTerms make_turn_terms(const ProjectionPlan& p, const StitchSolution& solution) {
    return TurnTerms{
        .cy = p.cy,
        .sy = p.sy,
        .cp = p.cp,
        .sp = p.sp,
        .cr = p.cr,
        .sr = p.sr,
        .up = turn_lens(p.up_lens),
        .down = turn_lens(p.down_lens),
        .up_gain = {.values = solution.up_local_gains, .empty_value = 1.0f},
        .down_gain = {.values = solution.down_local_gains, .empty_value = 1.0f},
        .seam = {.values = solution.seam_latitudes, .empty_value = 0.0f},
        .feather = {.values = solution.seam_feathers, .empty_value = p.fallback_feather},
        .fade_start = kGainFadeStart,
        .fade_width = kGainFadeWidth,
        .gains_finite =
            all_finite(solution.up_local_gains) && all_finite(solution.down_local_gains),
    };
}

// The per-column lookups and angles around the lens axes of a plan unturned or turned by a yaw
// alone, whose column sines and cosines, turn, lenses and fallback feather are set.
void fill_column_lists(ProjectionPlan& p, const StitchSolution& solution) {
    const uint32_t width = p.width;
    p.col_up_gain.resize(width);
    p.col_down_gain.resize(width);
    p.col_seam.resize(width);
    p.col_feather.resize(width);
    p.col_up_around.resize(width);
    p.col_down_around.resize(width);
    for (uint32_t x = 0; x < width; ++x) {
        // pixel_at's turn about y, on the column's unit horizontal part.
        const float sx = p.sin_lon[x] * p.cy + p.cos_lon[x] * p.sy;
        const float sz = -p.sin_lon[x] * p.sy + p.cos_lon[x] * p.cy;
        p.col_up_around[x] = p.yaw_only ? around_axis(p.up_lens.lens, sx, sz)
                                        : around_axis(p.up_lens.lens, p.sin_lon[x], p.cos_lon[x]);
        p.col_down_around[x] = p.yaw_only
                                   ? around_axis(p.down_lens.lens, sx, sz)
                                   : around_axis(p.down_lens.lens, p.sin_lon[x], p.cos_lon[x]);
        float u = static_cast<float>(x) / static_cast<float>(width);
        if (p.yaw_only) {
            u = std::fmod(0.5f - std::atan2(sx, sz) / kTwoPi, 1.0f);
            if (u < 0.0f) u += 1.0f;
        }
        p.col_up_gain[x] = read_longitude_list(solution.up_local_gains, u, 1.0f);
        p.col_down_gain[x] = read_longitude_list(solution.down_local_gains, u, 1.0f);
        p.col_seam[x] = read_longitude_list(solution.seam_latitudes, u, 0.0f);
        p.col_feather[x] = read_longitude_list(solution.seam_feathers, u, p.fallback_feather);
    }
}

ProjectionPlan make_plan(const SourcePyramid& up, const SourcePyramid& down,
                         const StitchSolution& solution, uint32_t width, uint32_t height,
                         bool with_columns) {
    ProjectionPlan p;
    p.up = &up;
    p.down = &down;
    const StitchSettings& set = solution.settings;
    p.up_lens = make_lens_plan(up, kUpAxis, set.fovDegrees, set.up);
    p.down_lens = make_lens_plan(down, kDownAxis, set.fovDegrees, set.down);
    p.solution = &solution;
    p.width = width;
    p.height = height;
    const SphereRotation& s = solution.settings.sphere;
    // A zero orientation maps every direction to itself; skipping it keeps u = x / W exact.
    p.rotate = !(s.yawDegrees == 0.0f && s.pitchDegrees == 0.0f && s.rollDegrees == 0.0f);
    const float a = -s.yawDegrees * kDegToRad, b = -s.pitchDegrees * kDegToRad,
                c = -s.rollDegrees * kDegToRad;
    p.cy = std::cos(a), p.sy = std::sin(a);
    p.cp = std::cos(b), p.sp = std::sin(b);
    p.cr = std::cos(c), p.sr = std::sin(c);
    p.fallback_feather = fallback_feather_radians(solution.settings.seamFeatherDegrees);
    p.blend_levels = blend_levels_needed(solution);
    p.color = make_color_plan(solution.settings.color, solution.render_params);
    if (with_columns) {
        p.sin_lon.assign(size_t{width} + kTurnLaneSlack, 0.0f);
        p.cos_lon.assign(size_t{width} + kTurnLaneSlack, 1.0f);
        for (uint32_t x = 0; x < width; ++x) {
            const float lon = column_longitude(x, width);
            p.sin_lon[x] = std::sin(lon);
            p.cos_lon[x] = std::cos(lon);
        }
        // Angles too large for their sine and cosine leave every pixel black, as pixel_at finds.
        p.turn_runs = p.rotate && std::isfinite(p.cy) && std::isfinite(p.sy) &&
                      std::isfinite(p.cp) && std::isfinite(p.sp) && std::isfinite(p.cr) &&
                      std::isfinite(p.sr);
        if (p.turn_runs) p.turn = make_turn_terms(p, solution);
        // Yaw alone shifts the longitudes: each column keeps one direction around the axis and
        // one longitude fraction on every row, and the rows stay separable.
        p.yaw_only = p.turn_runs && s.pitchDegrees == 0.0f && s.rollDegrees == 0.0f;
        if (!p.rotate || p.yaw_only) fill_column_lists(p, solution);
    }
    return p;
}

// Where one lens sees a direction: the base-level point and the number of levels; count 0 when
// it does not see it. A point outside any level means no sample at all, so every level's
// position is checked before any is read.
struct LensSpot {
    ImagePoint p;
    uint32_t count = 0;
};

// Four floats, one per lane, each lane's arithmetic correctly rounded on its own. A level's
// triple is held in lanes 0 to 2. No initialisers: a LensRead is made per pixel, and only the
// levels read are ever looked at, so zeroing all eight first would be wasted work.
using Lanes4 = float __attribute__((vector_size(16)));

// bilinear_inside, all three channels at once: lanes 0 to 2 hold its r, g and b, bit for bit
// (the same products, summed in the same order). Away from the right and bottom rims each
// corner's triple is read as four floats (the fourth, the next pixel's red, is ignored); at
// the rims bilinear_inside itself reads.
inline Lanes4 bilinear_lanes(const LinearImage& image, float x, float y) {
    const uint32_t x0 = static_cast<uint32_t>(x);
    const uint32_t y0 = static_cast<uint32_t>(y);
    if (!(x0 + 2 < image.width && y0 + 1 < image.height)) {
        const Rgb v = bilinear_inside(image, x, y);
        return Lanes4{v.r, v.g, v.b, 0.0f};
    }
    const float fx = x - static_cast<float>(x0);
    const float fy = y - static_cast<float>(y0);
    const size_t stride = size_t{image.width} * 3;
    const float* p00 = image.pixels.data() + size_t{y0} * stride + size_t{x0} * 3;
    const float* p01 = p00 + stride;
    Lanes4 c00, c10, c01, c11;
    std::memcpy(&c00, p00, sizeof(Lanes4));
    std::memcpy(&c10, p00 + 3, sizeof(Lanes4));
    std::memcpy(&c01, p01, sizeof(Lanes4));
    std::memcpy(&c11, p01 + 3, sizeof(Lanes4));
    const float w00 = (1.0f - fx) * (1.0f - fy);
    const float w10 = fx * (1.0f - fy);
    const float w01 = (1.0f - fx) * fy;
    const float w11 = fx * fy;
    return c00 * w00 + c10 * w10 + c01 * w01 + c11 * w11;
}

// The lens's triples at the first `levels` levels, gains applied channel by channel.
struct LensRead {
    std::array<Lanes4, kMaxLensLevels> level;
    uint32_t count = 0;
};

// Level k's reading position of base point p (sample_fisheye's rule).
inline ImagePoint level_point(const SourcePyramid& pyr, size_t k, ImagePoint p) {
    if (k == 0) return p;
    const LinearImage& base = *pyr.levels[0];
    const LinearImage& level = *pyr.levels[k];
    return ImagePoint{
        (p.x + 0.5f) * static_cast<float>(level.width) / static_cast<float>(base.width) - 0.5f,
        (p.y + 0.5f) * static_cast<float>(level.height) / static_cast<float>(base.height) - 0.5f};
}

// The angle of one lens for a whole row: without a sphere turn every pixel of a row has the
// same latitude, so the same angle to both axes.
struct RowAngle {
    bool sees = false;
    float theta = 0.0f;
};

RowAngle row_angle(const LensPlan& l, float d_y) {
    RowAngle a;
    if (l.empty) return a;
    const std::optional<float> theta = lens_angle(l.lens, d_y);
    a.sees = theta.has_value();
    a.theta = theta.value_or(0.0f);
    return a;
}

LensSpot locate(const LensPlan& l, const RowAngle& angle, AroundAxis around) {
    LensSpot out;
    if (!angle.sees) return out;
    out.p = lens_point_at(l.lens, angle.theta, around);
    const SourcePyramid& pyr = *l.pyramid;
    const size_t n = pyr.levels.size();
    // Well inside the base level every coarser level's position is inside too: each loses
    // less than 2^k pixels at the rims. Only points near the rims are checked level by level.
    const bool inside = out.p.x >= l.safe_x0 && out.p.y >= l.safe_y0 && out.p.x <= l.safe_x1 &&
                        out.p.y <= l.safe_y1;
    if (!inside) {
        for (size_t k = 0; k < n; ++k) {
            const LinearImage& level = *pyr.levels[k];
            const ImagePoint q = level_point(pyr, k, out.p);
            if (!(q.x >= 0.0f && q.y >= 0.0f && q.x <= static_cast<float>(level.width - 1) &&
                  q.y <= static_cast<float>(level.height - 1)))
                return out;
        }
    }
    out.count = static_cast<uint32_t>(n);
    return out;
}

LensRead read_levels(const SourcePyramid& pyr, const LensSpot& spot, uint32_t levels,
                     const std::array<float, 3>& gain) {
    LensRead out;
    out.count = spot.count;
    const Lanes4 g{gain[0], gain[1], gain[2], 0.0f};
    for (uint32_t k = 0; k < levels; ++k) {
        const ImagePoint q = level_point(pyr, k, spot.p);
        out.level[k] = bilinear_lanes(*pyr.levels[k], q.x, q.y) * g;
    }
    return out;
}

// 2^k for level k, without a library call per pixel.
constexpr std::array<float, kMaxLensLevels> kLevelScale{1, 2, 4, 8, 16, 32, 64, 128};

// The blend's up weight at each of the levels it uses (the first `levels`); returns that count.
uint32_t blend_weights(uint32_t n, float delta, float f, std::array<float, kMaxLensLevels>& s) {
    if (n < 2) {
        s[0] = smoothstep_unit(std::clamp((delta + f) / (2.0f * f), 0.0f, 1.0f));
        return 1;
    }
    const float wide = f > kWideFeather ? 2.0f : 1.0f;
    for (uint32_t k = 0; k < n; ++k) {
        const float m = std::min(kLevelScale[k], wide);
        s[k] = smoothstep_unit(std::clamp((delta + f * m) / (2.0f * f * m), 0.0f, 1.0f));
    }
    return n;
}

std::array<float, 3> blend(const LensRead& up, const LensRead& down,
                           const std::array<float, kMaxLensLevels>& s, uint32_t n) {
    if (n < 2) {
        const Lanes4 v = s[0] * up.level[0] + (1.0f - s[0]) * down.level[0];
        return {v[0], v[1], v[2]};
    }
    Lanes4 sum{0.0f, 0.0f, 0.0f, 0.0f};
    for (uint32_t k = 0; k + 1 < n; ++k)
        sum += s[k] * (up.level[k] - up.level[k + 1]) +
               (1.0f - s[k]) * (down.level[k] - down.level[k + 1]);
    const float last = s[n - 1];
    sum += last * up.level[n - 1] + (1.0f - last) * down.level[n - 1];
    return {sum[0], sum[1], sum[2]};
}

// The pixel whose unrotated direction has the given latitude and trigonometry; column_u is
// x / W, the longitude fraction when the sphere is not turned, and column x's list lookups are
// taken from the plan's tables when it has them.
std::array<float, 3> pixel_at(const ProjectionPlan& p, float lat, float sin_lat, float cos_lat,
                              float sin_lon, float cos_lon, float column_u, uint32_t x,
                              const RowAngle* row_up, const RowAngle* row_down) {
    Direction d{cos_lat * sin_lon, sin_lat, cos_lat * cos_lon};
    float src_lat = lat;
    float u = column_u;
    if (p.rotate) {
        // About y by -yaw, then about x by -pitch, then about z by -roll.
        Direction a{d.x * p.cy + d.z * p.sy, d.y, -d.x * p.sy + d.z * p.cy};
        Direction b{a.x, a.y * p.cp - a.z * p.sp, a.y * p.sp + a.z * p.cp};
        d = Direction{b.x * p.cr - b.y * p.sr, b.x * p.sr + b.y * p.cr, b.z};
        src_lat = std::asin(std::clamp(d.y, -1.0f, 1.0f));
        const float lon = std::atan2(d.x, d.z);
        u = std::fmod(0.5f - lon / kTwoPi, 1.0f);
        if (u < 0.0f) u += 1.0f;
    }
    const StitchSolution& s = *p.solution;
    const bool tables = !p.col_seam.empty();
    // The rows give the angles when the sphere is not turned.
    const RowAngle up_angle = row_up && !p.rotate ? *row_up : row_angle(p.up_lens, d.y);
    const RowAngle down_angle = row_down && !p.rotate ? *row_down : row_angle(p.down_lens, d.y);
    // Unturned, a direction's horizontal part is the column's unit one times cos(latitude),
    // which is positive on every row but the last (whose point lies on the axis).
    const bool by_column = !p.rotate && cos_lat > 0.0f;
    const bool column_tables = by_column && !p.col_up_around.empty();
    const auto around = [&](const LensPlan& l, const std::vector<AroundAxis>& table) {
        if (column_tables) return table[x];
        return by_column ? around_axis(l.lens, sin_lon, cos_lon) : around_axis(l.lens, d.x, d.z);
    };
    const LensSpot up_at = up_angle.sees
                               ? locate(p.up_lens, up_angle, around(p.up_lens, p.col_up_around))
                               : LensSpot{};
    const LensSpot down_at =
        down_angle.sees ? locate(p.down_lens, down_angle, around(p.down_lens, p.col_down_around))
                        : LensSpot{};
    if (up_at.count == 0 && down_at.count == 0) return {0.0f, 0.0f, 0.0f};
    const float t = std::clamp((std::fabs(src_lat) - kGainFadeStart) / kGainFadeWidth, 0.0f, 1.0f);
    const float fade = 1.0f - smoothstep_unit(t);
    const float lu = tables ? p.col_up_gain[x] : read_longitude_list(s.up_local_gains, u, 1.0f);
    const float ld = tables ? p.col_down_gain[x] : read_longitude_list(s.down_local_gains, u, 1.0f);
    const float gu = 1.0f + (lu - 1.0f) * fade;
    const float gd = 1.0f + (ld - 1.0f) * fade;
    const std::array<float, 3> up_gain{gu * s.up_gains[0], gu * s.up_gains[1], gu * s.up_gains[2]};
    const std::array<float, 3> down_gain{gd * s.down_gains[0], gd * s.down_gains[1],
                                         gd * s.down_gains[2]};
    if (down_at.count == 0 || up_at.count == 0) {
        // One lens alone: its level-0 triple, whatever the seam says.
        const bool is_up = down_at.count == 0;
        const LensRead one = read_levels(is_up ? *p.up : *p.down, is_up ? up_at : down_at, 1,
                                         is_up ? up_gain : down_gain);
        return {one.level[0][0], one.level[0][1], one.level[0][2]};
    }
    const float seam = tables ? p.col_seam[x] : read_longitude_list(s.seam_latitudes, u, 0.0f);
    const float feather =
        tables ? p.col_feather[x] : read_longitude_list(s.seam_feathers, u, p.fallback_feather);
    std::array<float, kMaxLensLevels> weight;
    const uint32_t n =
        blend_weights(std::min({up_at.count, down_at.count, p.blend_levels}), src_lat - seam,
                      feather, weight);
    // Away from the seam one lens weighs exactly 0 at every level: its terms are 0 whatever
    // it holds, so it is not read.
    bool any_up = false, any_down = false;
    for (uint32_t k = 0; k < n; ++k) {
        any_up = any_up || weight[k] != 0.0f;
        any_down = any_down || weight[k] != 1.0f;
    }
    // Where one lens weighs exactly 1 at every level its terms telescope to its level-0
    // triple: read that alone, as outside the field of the other lens.
    if (!any_up || !any_down) {
        const LensRead one = any_up ? read_levels(*p.up, up_at, 1, up_gain)
                                    : read_levels(*p.down, down_at, 1, down_gain);
        return {one.level[0][0], one.level[0][1], one.level[0][2]};
    }
    const LensRead up = read_levels(*p.up, up_at, n, up_gain);
    const LensRead down = read_levels(*p.down, down_at, n, down_gain);
    return blend(up, down, weight, n);
}

// Base-level points of columns [x0, x0 + n) of an unturned row in one lens, from the column
// table `around`, and whether the lens gives each a sample (locate's rule, in passes over the
// block so the arithmetic runs several columns at a time).
void block_points(const LensPlan& l, const RowAngle& angle, const AroundAxis* around, uint32_t n,
                  float* px, float* py, uint8_t* ok) {
    if (!angle.sees) {
        std::fill(ok, ok + n, uint8_t{0});
        return;
    }
    // lens_point_at's radius, which depends on the row alone.
    const float radius = angle.theta / l.lens.half_fov * l.lens.max_radius * l.lens.radius_scale;
    const float cx = l.lens.centre_x, cy = l.lens.centre_y;
    for (uint32_t i = 0; i < n; ++i) {
        px[i] = cx + radius * around[i].sin_psi;
        py[i] = cy - radius * around[i].cos_psi;
    }
    // Whole-block tests without branches; only blocks reaching near a rim check level by level.
    uint32_t near_rim = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const bool safe = (px[i] >= l.safe_x0) & (py[i] >= l.safe_y0) & (px[i] <= l.safe_x1) &
                          (py[i] <= l.safe_y1);
        ok[i] = safe ? 1 : 0;
        near_rim += safe ? 0 : 1;
    }
    if (near_rim == 0) return;
    for (uint32_t i = 0; i < n; ++i)
        if (ok[i] == 0) ok[i] = locate(l, angle, around[i]).count != 0 ? 1 : 0;
}

// Asks the caches for the base-level pixels the points read. The reads follow a curve through
// the fisheye that the hardware cannot predict; issued together ahead of the pixel work, the
// loads overlap instead of stalling one by one.
void prefetch_points(const LensPlan& l, const float* px, const float* py, const uint8_t* ok,
                     uint32_t n) {
    const LinearImage& image = *l.pyramid->levels[0];
    const float* base = image.pixels.data();
    const size_t w = image.width;
    for (uint32_t i = 0; i < n; ++i) {
        if (ok[i] == 0) continue;
        const auto x = static_cast<size_t>(px[i]);
        const auto y = static_cast<size_t>(py[i]);
        const size_t y1 = std::min(y + 1, size_t{image.height - 1});
        const float* top = base + (y * w + x) * 3;
        const float* bottom = base + (y1 * w + x) * 3;
        __builtin_prefetch(top);
        __builtin_prefetch(top + 5);
        __builtin_prefetch(bottom);
        __builtin_prefetch(bottom + 5);
    }
}

// Level 0 of one lens at (x, y), gained by the column's local gain faded for the row times
// the lens gains: read_levels with one level.
inline void read_base(const LensPlan& l, float x, float y, float local, float fade,
                      const std::array<float, 3>& lens_gain, float& r, float& g, float& b) {
    const float k = 1.0f + (local - 1.0f) * fade;
    const Lanes4 v = bilinear_lanes(*l.pyramid->levels[0], x, y) *
                     Lanes4{k * lens_gain[0], k * lens_gain[1], k * lens_gain[2], 0.0f};
    r = v[0];
    g = v[1];
    b = v[2];
}

// What a block's pixels read: their latitude and local gain fade, the per-longitude lists'
// values, and each lens's base-level point and whether it gives a sample there. Unturned, the
// latitude and fade are the row's (one value); turned, each pixel has its own.
struct BlockPoints {
    const float *latitude, *fade;
    const float *up_gain, *down_gain, *seam, *feather;
    const float *ux, *uy, *dx, *dy;
    const uint8_t *up_ok, *down_ok;
};

// The linear pixels of a block from its points: pixel_at's rules and arithmetic, bit for bit.
template <bool kPerPixel>
void shade_block(const ProjectionPlan& p, const BlockPoints& b, uint32_t n, float* r, float* g,
                 float* bl) {
    const StitchSolution& s = *p.solution;
    const uint32_t up_levels = static_cast<uint32_t>(p.up->levels.size());
    const uint32_t down_levels = static_cast<uint32_t>(p.down->levels.size());
    const uint32_t levels = std::min({up_levels, down_levels, p.blend_levels});
    const float* ux = b.ux;
    const float* uy = b.uy;
    const float* dx = b.dx;
    const float* dy = b.dy;
    for (uint32_t i = 0; i < n; ++i) {
        const float lat = b.latitude[kPerPixel ? i : 0];
        const float fade = b.fade[kPerPixel ? i : 0];
        const bool up = b.up_ok[i] != 0, down = b.down_ok[i] != 0;
        if (up && down) {
            std::array<float, kMaxLensLevels> weight;
            const uint32_t used = blend_weights(levels, lat - b.seam[i], b.feather[i], weight);
            bool any_up = false, any_down = false;
            for (uint32_t k = 0; k < used; ++k) {
                any_up = any_up || weight[k] != 0.0f;
                any_down = any_down || weight[k] != 1.0f;
            }
            if (any_up && any_down) {
                const float gu = 1.0f + (b.up_gain[i] - 1.0f) * fade;
                const float gd = 1.0f + (b.down_gain[i] - 1.0f) * fade;
                const std::array<float, 3> up_gain{gu * s.up_gains[0], gu * s.up_gains[1],
                                                   gu * s.up_gains[2]};
                const std::array<float, 3> down_gain{gd * s.down_gains[0], gd * s.down_gains[1],
                                                     gd * s.down_gains[2]};
                const LensRead ur =
                    read_levels(*p.up, LensSpot{{ux[i], uy[i]}, up_levels}, used, up_gain);
                const LensRead dr =
                    read_levels(*p.down, LensSpot{{dx[i], dy[i]}, down_levels}, used, down_gain);
                const auto rgb = blend(ur, dr, weight, used);
                r[i] = rgb[0];
                g[i] = rgb[1];
                bl[i] = rgb[2];
                continue;
            }
            // One lens weighs 1 at every level: its level-0 triple alone.
            if (any_up)
                read_base(p.up_lens, ux[i], uy[i], b.up_gain[i], fade, s.up_gains, r[i], g[i],
                          bl[i]);
            else
                read_base(p.down_lens, dx[i], dy[i], b.down_gain[i], fade, s.down_gains, r[i],
                          g[i], bl[i]);
        } else if (up) {
            read_base(p.up_lens, ux[i], uy[i], b.up_gain[i], fade, s.up_gains, r[i], g[i], bl[i]);
        } else if (down) {
            read_base(p.down_lens, dx[i], dy[i], b.down_gain[i], fade, s.down_gains, r[i], g[i],
                      bl[i]);
        } else {
            r[i] = g[i] = bl[i] = 0.0f;
        }
    }
}

// The linear pixels of columns [x0, x0 + n) of an unturned row (above the last) whose plan
// has column tables: pixel_at's values, bit for bit, with the row's terms worked out once.
void unturned_block(const ProjectionPlan& p, float lat, const RowAngle& up_angle,
                    const RowAngle& down_angle, uint32_t x0, uint32_t n, float* r, float* g,
                    float* b) {
    float ux[kColumnBlock], uy[kColumnBlock], dx[kColumnBlock], dy[kColumnBlock];
    uint8_t up_ok[kColumnBlock], down_ok[kColumnBlock];
    block_points(p.up_lens, up_angle, p.col_up_around.data() + x0, n, ux, uy, up_ok);
    block_points(p.down_lens, down_angle, p.col_down_around.data() + x0, n, dx, dy, down_ok);
    if (up_angle.sees) prefetch_points(p.up_lens, ux, uy, up_ok, n);
    if (down_angle.sees) prefetch_points(p.down_lens, dx, dy, down_ok, n);
    const float t = std::clamp((std::fabs(lat) - kGainFadeStart) / kGainFadeWidth, 0.0f, 1.0f);
    const float fade = 1.0f - smoothstep_unit(t);
    const BlockPoints points{&lat,
                             &fade,
                             p.col_up_gain.data() + x0,
                             p.col_down_gain.data() + x0,
                             p.col_seam.data() + x0,
                             p.col_feather.data() + x0,
                             ux,
                             uy,
                             dx,
                             dy,
                             up_ok,
                             down_ok};
    shade_block<false>(p, points, n, r, g, b);
}

// Decides the views a turned run left Unsure as pixel_at does, from the same direction (the C
// library's angle, the rim tests level by level). The run's own point stays the one read, so a
// pixel does not depend on whether it needed the closer look.
void decide_unsure_views(const LensPlan& l, const TurnedRun& run, TurnView* view, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (view[i] != TurnView::Unsure) continue;
        const LensSpot spot = locate(l, row_angle(l, run.d_y[i]),
                                     around_axis(l.lens, run.d_x[i], run.d_z[i]));
        view[i] = spot.count != 0 ? TurnView::Sees : TurnView::None;
    }
}

// The linear pixels of columns [x0, x0 + n) of a turned row: the directions, angles, lists,
// lens points and views in vector runs, then the same shading as unturned blocks.
void turned_block(const ProjectionPlan& p, float sin_lat, float cos_lat, uint32_t x0, uint32_t n,
                  float* r, float* g, float* b) {
    constexpr uint32_t kRun = kColumnBlock + kTurnLaneSlack;
    float d_x[kRun], d_y[kRun], d_z[kRun], lat[kRun], fade[kRun], up_gain[kRun],
        down_gain[kRun], seam[kRun], feather[kRun];
    float ux[kRun], uy[kRun], dx[kRun], dy[kRun];
    TurnView up_view[kRun], down_view[kRun];
    const TurnedRun run{d_x,
                        d_y,
                        d_z,
                        lat,
                        fade,
                        up_gain,
                        down_gain,
                        seam,
                        feather,
                        TurnedLensRun{ux, uy, up_view},
                        TurnedLensRun{dx, dy, down_view}};
    const TurnedRunUnsure unsure =
        turn_run(p.turn, sin_lat, cos_lat, p.sin_lon.data() + x0, p.cos_lon.data() + x0, n, run);
    if (unsure.up) decide_unsure_views(p.up_lens, run, up_view, n);
    if (unsure.down) decide_unsure_views(p.down_lens, run, down_view, n);
    // TurnView::Sees is 1 and None 0: the views are the blocks' sample flags.
    const auto* up_ok = reinterpret_cast<const uint8_t*>(up_view);
    const auto* down_ok = reinterpret_cast<const uint8_t*>(down_view);
    if (!p.up_lens.empty) prefetch_points(p.up_lens, ux, uy, up_ok, n);
    if (!p.down_lens.empty) prefetch_points(p.down_lens, dx, dy, down_ok, n);
    const BlockPoints points{lat, fade, up_gain, down_gain, seam, feather, ux, uy, dx, dy,
                             up_ok, down_ok};
    shade_block<true>(p, points, n, r, g, b);
}

// Columns [x0, x1) of output row y (at most kColumnBlock); `row` is the whole row. The block's
// linear pixels are graded together, as planes, then encoded.
template <class T>
void project_row(const ProjectionPlan& p, uint32_t y, uint32_t x0, uint32_t x1, T* row) {
    const float lat = row_latitude(y, p.height);
    const float sin_lat = std::sin(lat), cos_lat = std::cos(lat);
    const RowAngle up_angle = row_angle(p.up_lens, sin_lat);
    const RowAngle down_angle = row_angle(p.down_lens, sin_lat);
    float r[kColumnBlock], g[kColumnBlock], b[kColumnBlock];
    const uint32_t n = x1 - x0;
    if ((!p.rotate || p.yaw_only) && !p.col_up_around.empty() && cos_lat > 0.0f) {
        // A yaw leaves the direction's y alone; its latitude is pixel_at's.
        const float src_lat = p.rotate ? std::asin(std::clamp(sin_lat, -1.0f, 1.0f)) : lat;
        unturned_block(p, src_lat, up_angle, down_angle, x0, n, r, g, b);
    } else if (p.turn_runs) {
        turned_block(p, sin_lat, cos_lat, x0, n, r, g, b);
    } else {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t x = x0 + i;
            const float u = static_cast<float>(x) / static_cast<float>(p.width);
            const auto rgb = pixel_at(p, lat, sin_lat, cos_lat, p.sin_lon[x], p.cos_lon[x], u, x,
                                      &up_angle, &down_angle);
            r[i] = rgb[0];
            g[i] = rgb[1];
            b[i] = rgb[2];
        }
    }
    color_pixels(p.color, r, g, b, n);
    // Interleaved first, then one run through the vector encoder.
    float mixed[3 * kColumnBlock];
    for (uint32_t i = 0; i < n; ++i) {
        mixed[3 * i] = r[i];
        mixed[3 * i + 1] = g[i];
        mixed[3 * i + 2] = b[i];
    }
    T* out = row + 3 * size_t{x0};
    if constexpr (sizeof(T) == 2)
        quantize_u16_run(mixed, 3 * size_t{n}, out);
    else
        encode_srgb_u8_run(mixed, 3 * size_t{n}, out);
}

template <class T> void project_band(PixelSpan<T> dst, const ProjectionPlan& plan, RowRange rows) {
    // The rows of a band are computed in short column blocks: a row sweeps a whole circle of
    // each fisheye, and neighbouring rows sweep nearly the same one, so walking a few rows over
    // a short arc keeps the source pixels in the caches.
    parallel_column_blocks(plan.width, kColumnBlock, [&](uint32_t x0, uint32_t x1) {
        for (uint32_t y = rows.begin; y < rows.end; ++y)
            project_row(plan, y, x0, x1, dst.row(y));
    });
}

template <class T>
WorkerResult<PixelBuffer<T>> project(const LinearImage& up_image, const LinearImage& down_image,
                                     const StitchSolution& solution, uint32_t width,
                                     uint32_t height, uint32_t rows_per_band,
                                     const CancelFlag& cancel, const BandDone& band_done,
                                     LinearImage* drop_up) {
    const unsigned __int128 samples = static_cast<unsigned __int128>(width) * height * 3;
    if (samples > static_cast<unsigned __int128>(SIZE_MAX / sizeof(T)))
        return std::unexpected(image_error("panorama of " + std::to_string(width) + " x " +
                                           std::to_string(height) + " pixels is too large"));
    // Levels past the blend's depth change nothing: they are not built.
    const auto levels = static_cast<uint8_t>(
        std::min<uint32_t>(solution.settings.multibandLevels, blend_levels_needed(solution)));
    const SourcePyramid up = build_pyramid(up_image, levels);
    const SourcePyramid down = build_pyramid(down_image, levels);
    const ProjectionPlan plan = make_projection_plan(up, down, solution, width, height);
    // Every sample is written by the bands below: no fill first.
    PixelBuffer<T> out(static_cast<size_t>(samples));
    const PixelSpan<T> dst = packed_rgb(out.data(), width, height);
    for (uint32_t start = 0; start < height; start += rows_per_band) {
        if (cancel.load()) return std::unexpected(cancelled());
        const uint32_t end = std::min(height, start + rows_per_band);
        project_band(dst, plan, RowRange{start, end});
        // Unturned or turned by a yaw alone, the UP lens's angle depends on the row alone and
        // grows down the panorama:
        // once row `end` lies outside its field, with a margin far above rounding, no later
        // row reads it, and its memory can go before the rest of the panorama is touched.
        if (drop_up != nullptr && (!plan.rotate || plan.yaw_only) && end < height &&
            !row_angle(plan.up_lens, std::sin(row_latitude(end, height)) + 1e-3f).sees) {
            drop_linear_image(*drop_up);
            drop_up = nullptr;
        }
        if (band_done) band_done(end);
    }
    return out;
}

} // namespace

ProjectionPlan make_projection_plan(const SourcePyramid& up, const SourcePyramid& down,
                                    const StitchSolution& solution, uint32_t width,
                                    uint32_t height) {
    return make_plan(up, down, solution, width, height, true);
}

std::array<float, 3> project_pixel(const SourcePyramid& up, const SourcePyramid& down,
                                   const StitchSolution& solution, uint32_t x, uint32_t y,
                                   uint32_t width, uint32_t height) {
    const ProjectionPlan plan = make_plan(up, down, solution, width, height, false);
    const float lat = row_latitude(y, height);
    const float lon = column_longitude(x, width);
    return pixel_at(plan, lat, std::sin(lat), std::cos(lat), std::sin(lon), std::cos(lon),
                    static_cast<float>(x) / static_cast<float>(width), x, nullptr, nullptr);
}

void project_rows(Rgb8Span dst, const ProjectionPlan& plan, RowRange rows) {
    project_band(dst, plan, rows);
}

void project_rows(Rgb16Span dst, const ProjectionPlan& plan, RowRange rows) {
    project_band(dst, plan, rows);
}

WorkerResult<PixelBuffer<uint8_t>> project_rgb8(const LinearImage& up, const LinearImage& down,
                                                const StitchSolution& solution, uint32_t width,
                                                uint32_t height, const CancelFlag& cancel,
                                                const BandDone& band_done) {
    return project<uint8_t>(up, down, solution, width, height, kRgb8BandRows, cancel, band_done,
                            nullptr);
}

WorkerResult<PixelBuffer<uint16_t>> project_rgb16(const LinearImage& up, const LinearImage& down,
                                                  const StitchSolution& solution, uint32_t width,
                                                  uint32_t height, const CancelFlag& cancel,
                                                  const BandDone& band_done) {
    return project<uint16_t>(up, down, solution, width, height, kRgb16BandRows, cancel,
                             band_done, nullptr);
}

namespace {

template <class T>
WorkerResult<PixelBuffer<T>> project_dropping(LinearImage& up, LinearImage& down,
                                              const StitchSolution& solution, uint32_t width,
                                              uint32_t height, uint32_t rows_per_band,
                                              const CancelFlag& cancel,
                                              const BandDone& band_done) {
    auto out = project<T>(up, down, solution, width, height, rows_per_band, cancel, band_done, &up);
    drop_linear_image(up);
    drop_linear_image(down);
    return out;
}

} // namespace

WorkerResult<PixelBuffer<uint8_t>>
project_rgb8_dropping_sources(LinearImage& up, LinearImage& down, const StitchSolution& solution,
                              uint32_t width, uint32_t height, const CancelFlag& cancel,
                              const BandDone& band_done) {
    return project_dropping<uint8_t>(up, down, solution, width, height, kRgb8BandRows, cancel,
                                     band_done);
}

WorkerResult<PixelBuffer<uint16_t>>
project_rgb16_dropping_sources(LinearImage& up, LinearImage& down, const StitchSolution& solution,
                               uint32_t width, uint32_t height, const CancelFlag& cancel,
                               const BandDone& band_done) {
    return project_dropping<uint16_t>(up, down, solution, width, height, kRgb16BandRows, cancel,
                                      band_done);
}
