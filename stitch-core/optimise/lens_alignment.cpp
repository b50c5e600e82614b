#include "optimise/lens_alignment.h"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "optimise/lens_pair.h"
#include "optimise/optimise_math.h"
#include "parallel/thread_pool.h"

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr size_t kMinOverlapSamples = 128;

// One grid point where the UP lens gave a sample, in grid order.
struct UpPoint {
    Direction d;
    float down_theta = 0.0f; // angle from the DOWN axis, the same for every candidate
    float up_luma = 0.0f;
    float up_log = 0.0f; // ln(up_luma), only for points inside the luma limits
};

bool luma_measurable(float y) {
    return 0.015f < y && y < 0.92f;
}

// The UP lens never moves during a search: read it once per grid point.
std::vector<UpPoint> up_points(const LinearImage& up, const StitchSettings& settings,
                               uint32_t analysis_width, uint32_t column_step,
                               const float* latitudes, size_t latitude_count,
                               bool measurable_only) {
    std::vector<UpPoint> points;
    const PreparedLens up_lens =
        prepare_lens(up.width, up.height, kUpAxis, settings.fovDegrees, settings.up);
    for (uint32_t c = 0; c < analysis_width; c += column_step) {
        for (size_t i = 0; i < latitude_count; ++i) {
            const Direction d = grid_direction(c, analysis_width, latitudes[i]);
            const auto u = read_lens(up, up_lens, d);
            if (!u) continue;
            const float y = luma(*u);
            if (measurable_only && !luma_measurable(y)) continue;
            points.push_back(UpPoint{d, axis_angle(d, kDownAxis), y, std::log(y)});
        }
    }
    return points;
}

std::vector<UpPoint> overlap_points(const LinearImage& up, const StitchSettings& settings,
                                    uint32_t analysis_width) {
    static constexpr float kLatitudes[] = {-6.0f, -4.0f, -2.0f, 0.0f, 2.0f, 4.0f, 6.0f};
    // A step of 0 would never leave column 0; callers keep a >= 512.
    const uint32_t step = std::max(analysis_width / 192, 1u);
    return up_points(up, settings, analysis_width, step, kLatitudes, std::size(kLatitudes), true);
}

// ln(UP luma) - ln(DOWN luma) at a point from DOWN's reading there, or NaN when DOWN gives no
// sample or its luma is out of the measurable range.
float overlap_term_of(const UpPoint& p, const std::optional<Rgb>& s) {
    if (!s) return std::numeric_limits<float>::quiet_NaN();
    const float yd = luma(*s);
    if (!luma_measurable(yd)) return std::numeric_limits<float>::quiet_NaN();
    return p.up_log - std::log(yd);
}

float overlap_term(const UpPoint& p, const LinearImage& down, const PreparedLens& lens) {
    return overlap_term_of(p, read_lens_at(down, lens, p.d, p.down_theta));
}

// The robust spread of the terms: the upper median of their distances from their upper median.
float overlap_spread(std::vector<float>& values) {
    if (values.size() < kMinOverlapSamples) return kInf;
    const float m = upper_median(values, 0.0f);
    for (float& v : values)
        v = std::abs(v - m);
    return upper_median(values, 0.0f);
}

float overlap_cost(const std::vector<UpPoint>& points, const LinearImage& down, float fov,
                   const LensTransform& candidate) {
    std::vector<float> values;
    values.reserve(points.size());
    const PreparedLens lens = prepare_lens(down.width, down.height, kDownAxis, fov, candidate);
    for (const UpPoint& p : points) {
        const float v = overlap_term(p, down, lens);
        if (!std::isnan(v)) values.push_back(v);
    }
    return overlap_spread(values);
}

// Points per task of a scan.
constexpr size_t kPointChunk = 48;

// overlap_cost of every candidate of one scan. The candidates of a scan lie a few pixels apart
// in DOWN, so a task takes a stretch of points and reads it for all of them: the pixels around
// each point come from memory once per scan instead of once per candidate.
std::vector<float> scan_costs(const std::vector<UpPoint>& points, const LinearImage& down,
                              float fov, const std::vector<LensTransform>& candidates) {
    const size_t k = candidates.size();
    const size_t n = points.size();
    std::vector<PreparedLens> lenses(k);
    for (size_t c = 0; c < k; ++c)
        lenses[c] = prepare_lens(down.width, down.height, kDownAxis, fov, candidates[c]);
    // Point-major: terms[i * k + c]. Each point's image positions for all candidates are worked
    // out, and their pixels asked for, one point ahead of the reads.
    std::vector<float> terms(n * k);
    const bool empty = down.width == 0 || down.height == 0;
    parallel_for_index((n + kPointChunk - 1) / kPointChunk, [&](size_t chunk) {
        const size_t begin = chunk * kPointChunk;
        const size_t end = std::min(n, begin + kPointChunk);
        std::vector<std::optional<ImagePoint>> spots[2];
        spots[0].resize(k);
        spots[1].resize(k);
        const auto locate = [&](size_t i, std::vector<std::optional<ImagePoint>>& out) {
            for (size_t c = 0; c < k; ++c) {
                out[c] = empty ? std::nullopt
                               : fisheye_point_at(lenses[c], points[i].d, points[i].down_theta);
                if (out[c]) prefetch_bilinear(down, out[c]->x, out[c]->y);
            }
        };
        locate(begin, spots[0]);
        for (size_t i = begin; i < end; ++i) {
            const auto& here = spots[(i - begin) % 2];
            if (i + 1 < end) locate(i + 1, spots[(i + 1 - begin) % 2]);
            for (size_t c = 0; c < k; ++c) {
                const std::optional<Rgb> s =
                    here[c] ? sample_bilinear(down, here[c]->x, here[c]->y) : std::nullopt;
                terms[i * k + c] = overlap_term_of(points[i], s);
            }
        }
    });
    std::vector<float> costs(k, kInf);
    parallel_for_index(k, [&](size_t c) {
        std::vector<float> values;
        values.reserve(n);
        for (size_t i = 0; i < n; ++i)
            if (!std::isnan(terms[i * k + c])) values.push_back(terms[i * k + c]);
        costs[c] = overlap_spread(values);
    });
    return costs;
}

struct ScanStep {
    float step;
    int count;
};

struct DescentPass {
    ScanStep angle;
    ScanStep radius;
    ScanStep centre;
};

constexpr DescentPass kSchedule[] = {
    {{0.25f, 12}, {0.002f, 6}, {0.001f, 5}},
    {{0.05f, 8}, {0.0005f, 4}, {0.00025f, 4}},
    {{0.01f, 5}, {0.0001f, 3}, {0.00005f, 3}},
};

enum class LensField : uint8_t { Yaw, Roll, Radius, CentreX, CentreY };

float& field_of(LensTransform& lens, LensField f) {
    switch (f) {
    case LensField::Yaw:
        return lens.yawDegrees;
    case LensField::Roll:
        return lens.rollDegrees;
    case LensField::Radius:
        return lens.radiusScale;
    case LensField::CentreX:
        return lens.centerX;
    case LensField::CentreY:
        return lens.centerY;
    }
    return lens.yawDegrees;
}

struct Bounds {
    float lo;
    float hi;
};

} // namespace

float sample_overlap(const LinearImage& up, const LinearImage& down, const StitchSettings& settings,
                     const LensTransform& candidate, uint32_t analysis_width) {
    if (analysis_width == 0) return kInf;
    const auto points = overlap_points(up, settings, analysis_width);
    return overlap_cost(points, down, settings.fovDegrees, candidate);
}

namespace {

// Yaw and roll offsets of 0.25 degree steps within +-2 each (289 candidates) scored by the mean
// relative luma difference on every 8th column at latitudes -4..4, after DOWN is brought to UP's
// level by the candidate's median luma ratio (so a global gain on either lens does not matter);
// a tie keeps the lower yaw offset, then the lower roll offset. Centre and radius stay. No
// scorable candidate: `down`.
LensTransform grid_search_down(const LinearImage& up, const LinearImage& down,
                               const StitchSettings& settings, uint32_t analysis_width) {
    static constexpr float kLatitudes[] = {-4.0f, -2.0f, 0.0f, 2.0f, 4.0f};
    const auto points =
        up_points(up, settings, analysis_width, 8, kLatitudes, std::size(kLatitudes), false);
    constexpr int kHalf = 8;
    constexpr int kSide = 2 * kHalf + 1;
    std::vector<float> scores(kSide * kSide, kInf);
    std::vector<uint8_t> scored(kSide * kSide, 0);
    parallel_for_index(scores.size(), [&](size_t idx) {
        const int i = static_cast<int>(idx) / kSide - kHalf;
        const int j = static_cast<int>(idx) % kSide - kHalf;
        LensTransform lens = settings.down;
        lens.yawDegrees = settings.down.yawDegrees + 0.25f * static_cast<float>(i);
        lens.rollDegrees = settings.down.rollDegrees + 0.25f * static_cast<float>(j);
        const PreparedLens prepared =
            prepare_lens(down.width, down.height, kDownAxis, settings.fovDegrees, lens);
        std::vector<float> up_lumas;
        std::vector<float> down_lumas;
        std::vector<float> log_ratios;
        up_lumas.reserve(points.size());
        down_lumas.reserve(points.size());
        log_ratios.reserve(points.size());
        for (const UpPoint& p : points) {
            const auto s = read_lens_at(down, prepared, p.d, p.down_theta);
            if (!s) continue;
            const float yd = luma(*s);
            up_lumas.push_back(p.up_luma);
            down_lumas.push_back(yd);
            if (p.up_luma > 0.0f && yd > 0.0f) log_ratios.push_back(std::log(p.up_luma / yd));
        }
        if (up_lumas.empty()) return;
        // The lenses of a DNG pair (or a camera JPEG beside its DNG) are often exposed
        // differently and alignment runs before exposure matching: bring DOWN to UP's level with
        // this candidate's median luma ratio, so a global gain on either lens does not move the
        // best spin. The median leaves out points where either lens reads no light (luma at or
        // below 0), whose ratio has no logarithm; clipped points stay in it.
        const float gain = std::exp(upper_median(log_ratios, 0.0f));
        float sum = 0.0f;
        for (size_t k = 0; k < up_lumas.size(); ++k) {
            const float yu = up_lumas[k];
            const float yd = gain * down_lumas[k];
            const float diff = std::abs(yu - yd) / std::max(yu + yd, 0.02f);
            sum += std::min(diff, 2.0f);
        }
        scores[idx] = sum / static_cast<float>(up_lumas.size());
        scored[idx] = 1;
    });

    float best = kInf;
    int best_i = 0;
    int best_j = 0;
    for (size_t idx = 0; idx < scores.size(); ++idx) {
        if (scored[idx] && scores[idx] < best) {
            best = scores[idx];
            best_i = static_cast<int>(idx) / kSide - kHalf;
            best_j = static_cast<int>(idx) % kSide - kHalf;
        }
    }
    LensTransform result = settings.down;
    result.yawDegrees = settings.down.yawDegrees + 0.25f * static_cast<float>(best_i);
    result.rollDegrees = settings.down.rollDegrees + 0.25f * static_cast<float>(best_j);
    return result;
}

} // namespace

LensTransform descend_down(const LinearImage& up, const LinearImage& down,
                           const StitchSettings& settings, uint32_t analysis_width) {
    const auto points = overlap_points(up, settings, analysis_width);
    const float fov = settings.fovDegrees;
    const LensTransform start = settings.down;
    LensTransform lens = start;
    float best = overlap_cost(points, down, fov, lens);

    const auto bounds_of = [&](LensField f) -> Bounds {
        switch (f) {
        case LensField::Yaw:
            return {start.yawDegrees - 3.5f, start.yawDegrees + 3.5f};
        case LensField::Roll:
            return {start.rollDegrees - 3.5f, start.rollDegrees + 3.5f};
        case LensField::Radius:
            return {std::max(0.8f, start.radiusScale - 0.015f),
                    std::min(1.2f, start.radiusScale + 0.015f)};
        case LensField::CentreX:
            return {start.centerX - 0.006f, start.centerX + 0.006f};
        case LensField::CentreY:
            return {start.centerY - 0.006f, start.centerY + 0.006f};
        }
        return {0.0f, 0.0f};
    };

    std::vector<LensTransform> candidates;
    std::vector<float> costs;
    for (const DescentPass& pass : kSchedule) {
        for (const LensField f : {LensField::Yaw, LensField::Roll, LensField::Radius,
                                  LensField::CentreX, LensField::CentreY}) {
            const ScanStep scan = f == LensField::Yaw || f == LensField::Roll ? pass.angle
                                  : f == LensField::Radius                    ? pass.radius
                                                                              : pass.centre;
            const Bounds b = bounds_of(f);
            const float x0 = field_of(lens, f);
            candidates.assign(static_cast<size_t>(2 * scan.count + 1), lens);
            for (int k = -scan.count; k <= scan.count; ++k) {
                LensTransform& c = candidates[static_cast<size_t>(k + scan.count)];
                field_of(c, f) = clamp_lo_hi(static_cast<float>(k) * scan.step + x0, b.lo, b.hi);
            }
            costs = scan_costs(points, down, fov, candidates);
            // Every candidate of a scan differs from the lens at the scan's start in this one
            // field only, so taking them in order reproduces the sequential scan.
            for (size_t i = 0; i < candidates.size(); ++i) {
                if (costs[i] < best) {
                    best = costs[i];
                    lens = candidates[i];
                }
            }
        }
    }
    return lens;
}

LensTransform align_down_lens(const LinearImage& up, const LinearImage& down,
                              const StitchSettings& settings, uint32_t analysis_width) {
    if (up.format == SourceFormat::Dng || down.format == SourceFormat::Dng) {
        return grid_search_down(up, down, settings, analysis_width);
    }
    return descend_down(up, down, settings, analysis_width);
}
