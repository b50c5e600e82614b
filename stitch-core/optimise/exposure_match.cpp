/*
 * Turns readings of the same directions through both lenses into brightness gains that bring the
 * two images together. One pass yields a gain per colour channel; a second measures what luma
 * ratio is left in each column after those gains, so it needs the first pass's result as input.
 * The column ratios then go through circular filters and become one UP and one DOWN curve.
 */
#include "optimise/exposure_match.h"

#include <cmath>

#include "optimise/lens_pair.h"
#include "optimise/optimise_math.h"
#include "parallel/thread_pool.h"

namespace {

float channel(const Rgb& c, int k) {
    return k == 0 ? c.r : k == 1 ? c.g : c.b;
}

Rgb scaled(const Rgb& c, const std::array<float, 3>& g) {
    return Rgb{c.r * g[0], c.g * g[1], c.b * g[2]};
}

} // namespace

ColourGains measure_colour_gains(const LinearImage& up, const LinearImage& down,
                                 const StitchSettings& settings, uint32_t analysis_width) {
    static constexpr float kLatitudes[] = {-3.0f, -1.0f, 1.0f, 3.0f};
    const LensPair pair = make_lens_pair(up, down, settings.fovDegrees, settings.up, settings.down);
    std::array<std::vector<float>, 3> ratios;
    for (uint32_t c = 0; c < analysis_width; c += 4) {
        for (const float lat : kLatitudes) {
            const auto s = sample_both(pair, grid_direction(c, analysis_width, lat));
            if (!s) continue;
            for (int k = 0; k < 3; ++k) {
                const float u = channel(s->up, k);
                const float d = channel(s->down, k);
                // Each channel is judged alone, so a clipped red drops only its own ratio and
                // green and blue at that point still count. The lower limit also keeps the divisor
                // away from zero.
                if (u > 0.01f && d > 0.01f && u < 0.98f && d < 0.98f) {
                    ratios[k].push_back(clamp_lo_hi(u / d, 0.67f, 1.5f));
                }
            }
        }
    }
    const bool both_jpeg = up.format == SourceFormat::Jpeg && down.format == SourceFormat::Jpeg;
    ColourGains gains;
    for (int k = 0; k < 3; ++k) {
        const float m = upper_median(ratios[k], 1.0f);
        if (both_jpeg) {
            // Splitting by the square root makes both lenses meet halfway: for m = 1.25, UP takes
            // about 0.894 and DOWN about 1.118, whose quotient 0.8 cancels the ratio.
            gains.up[k] = 1.0f / std::sqrt(std::max(m, 0.01f));
            gains.down[k] = std::sqrt(std::max(m, 0.01f));
        } else {
            gains.up[k] = 1.0f;
            gains.down[k] = m;
        }
    }
    return gains;
}

LocalGainCurves neutral_gain_curves(uint32_t analysis_width) {
    return LocalGainCurves{std::vector<float>(analysis_width, 1.0f),
                           std::vector<float>(analysis_width, 1.0f)};
}

LocalGainCurves measure_local_gain_curves(const LinearImage& up, const LinearImage& down,
                                          const StitchSettings& settings, const ColourGains& gains,
                                          uint32_t analysis_width) {
    static constexpr float kLatitudes[] = {-5.0f, -3.0f, -1.0f, 1.0f, 3.0f, 5.0f};
    const LensPair pair = make_lens_pair(up, down, settings.fovDegrees, settings.up, settings.down);
    std::vector<float> column_ratio(analysis_width, 1.0f);
    // Columns can run in parallel because each task writes only its own element and keeps its
    // records local.
    parallel_for_index(analysis_width, [&](size_t c) {
        std::vector<float> records;
        records.reserve(std::size(kLatitudes));
        for (const float lat : kLatitudes) {
            const auto s =
                sample_both(pair, grid_direction(static_cast<uint32_t>(c), analysis_width, lat));
            if (!s) continue;
            // The gains go in before luma is taken, so the limits below test corrected values, not
            // raw ones.
            const float yu = luma(scaled(s->up, gains.up));
            const float yd = luma(scaled(s->down, gains.down));
            if (0.015f < yu && yu < 0.92f && 0.015f < yd && yd < 0.92f) {
                records.push_back(clamp_lo_hi(yu / yd, 0.78f, 1.28f));
            }
        }
        column_ratio[c] = upper_median(records, 1.0f);
    });
    return gain_curves_from_ratios(column_ratio);
}

LocalGainCurves gain_curves_from_ratios(const std::vector<float>& r) {
    const uint32_t n = static_cast<uint32_t>(r.size());
    if (n == 0) return {};
    // About one degree of longitude for the median, 3 degrees for the mean at n = 1024.
    const int rho = static_cast<int>(std::clamp<uint32_t>(n / 180, 2, 8));
    const int w = static_cast<int>(std::clamp<uint32_t>(n / 120, 3, 10));

    std::vector<float> med(n);
    std::vector<float> window;
    for (uint32_t c = 0; c < n; ++c) {
        window.clear();
        for (int k = -rho; k <= rho; ++k)
            window.push_back(r[wrap_column(int64_t{c} + k, n)]);
        // The median runs before the mean so that a lone outlier is dropped instead of smeared
        // over its neighbours.
        med[c] = upper_median(window, 1.0f);
    }
    LocalGainCurves curves{std::vector<float>(n), std::vector<float>(n)};
    for (uint32_t c = 0; c < n; ++c) {
        float sum = 0.0f;
        for (int k = -w; k <= w; ++k)
            sum += med[wrap_column(int64_t{c} + k, n)];
        const float mean = clamp_lo_hi(sum / static_cast<float>(2 * w + 1), 0.82f, 1.22f);
        curves.up[c] = 1.0f / std::sqrt(std::max(mean, 0.01f));
        curves.down[c] = std::sqrt(std::max(mean, 0.01f));
    }
    return curves;
}
