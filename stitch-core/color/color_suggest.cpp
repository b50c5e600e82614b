#include "color/color_suggest.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "color/srgb.h"
#include "parallel/thread_pool.h"

namespace {

constexpr int kLumaBins = 384;
constexpr int kChromaBins = 128;

// The natural profile's filmic curve (the colour stage's ACES approximation), capped at 1.
double filmic(double x) {
    const double v = std::max(x, 0.0);
    return std::min(1.0, v * (2.51 * v + 0.03) / (v * (2.43 * v + 0.59) + 0.14));
}

double inverse_filmic(double target) {
    double lo = 0.0, hi = 64.0;
    for (int i = 0; i < 24; ++i) {
        const double mid = (lo + hi) / 2.0;
        if (filmic(mid) < target)
            lo = mid;
        else
            hi = mid;
    }
    return (lo + hi) / 2.0;
}

// The render profile's noise-reduction curve over ISO.
double iso_noise_curve(double iso) {
    if (!(iso > 100.0)) return 0.0;
    if (iso <= 400.0) return (iso - 100.0) / 300.0 * 10.0;
    if (iso <= 1600.0) return 10.0 + (iso - 400.0) / 1200.0 * 15.0;
    if (iso <= 3200.0) return 25.0 + (iso - 1600.0) / 1600.0 * 15.0;
    return 40.0;
}

// Adding 0 turns a rounded -0 into 0.
float tenths(double v) {
    return static_cast<float>(std::round(10.0 * v) / 10.0) + 0.0f;
}

// What one row of the rendering adds to the measures. The weight is the row's own, so the
// histograms keep plain counts and take it once per bin.
struct RowMeasures {
    std::array<uint32_t, kLumaBins> luma{};
    std::array<uint32_t, kChromaBins> chroma{};
    double neutral[3] = {0.0, 0.0, 0.0};
    uint32_t neutral_count = 0;
    double grad = 0.0;
    uint32_t grad_count = 0;
    uint32_t count = 0;
};

// Cosine of the latitude: the poles count little.
double row_weight(uint32_t y, uint32_t height) {
    const float pi = std::numbers::pi_v<float>;
    return std::max(
        std::cos((0.5f - (static_cast<float>(y) + 0.5f) / static_cast<float>(height)) * pi), 0.0f);
}

void measure_row(const uint8_t* row, uint32_t width, double w, RowMeasures& m) {
    const float* decode = srgb_u8_decode_table();
    for (uint32_t x = 0; x < width; ++x) {
        const uint8_t* p = row + size_t{x} * 3;
        const float r = decode[p[0]], g = decode[p[1]], b = decode[p[2]];
        const float lum = luminance(r, g, b);
        if (!(lum > 1e-5f) || !std::isfinite(lum)) continue;
        const float lt =
            std::clamp((std::log2(std::max(lum, 0.00024414062f)) + 12.0f) / 12.0f, 0.0f, 1.0f);
        ++m.luma[std::min(383, static_cast<int>(std::round(lt * 383.0f)))];
        const float mx = std::max({r, g, b, 0.0f});
        const float s = mx > 1e-7f ? std::clamp((mx - std::min({r, g, b})) / mx, 0.0f, 1.0f) : 0.0f;
        ++m.chroma[std::min(127, static_cast<int>(std::round(s * 127.0f)))];
        if (lum >= 0.06f && lum <= 0.8f && s <= 0.18f) {
            m.neutral[0] += w * r / lum;
            m.neutral[1] += w * g / lum;
            m.neutral[2] += w * b / lum;
            ++m.neutral_count;
        }
        if (x > 0) {
            const uint8_t* q = p - 3;
            const float left = luminance(decode[q[0]], decode[q[1]], decode[q[2]]);
            m.grad += w * std::fabs(lum - left);
            ++m.grad_count;
        }
        ++m.count;
    }
}

} // namespace

std::optional<ColorAdjustments> suggest_color(std::span<const uint8_t> rgb, uint32_t width,
                                              uint32_t height, std::optional<float> iso,
                                              bool natural) {
    if (width == 0 || height == 0 ||
        static_cast<unsigned __int128>(width) * height * 3 != rgb.size())
        return std::nullopt;
    // Rows are measured side by side and summed in row order, whatever the thread count. A
    // weight is a float and a count small, so a weighted count is exact in double, and at the
    // preview's size so is every sum of them: the histograms and weight totals come out as one
    // pixel at a time would give them. The mean colour and the step sum are grouped by row.
    std::vector<RowMeasures> rows(height);
    parallel_for_index(height, [&](size_t y) {
        measure_row(rgb.data() + y * width * 3, width, row_weight(static_cast<uint32_t>(y), height),
                    rows[y]);
    });
    std::array<double, kLumaBins> luma_hist{};
    std::array<double, kChromaBins> chroma_hist{};
    double total = 0.0, neutral_w = 0.0, grad = 0.0, grad_w = 0.0;
    double neutral[3] = {0.0, 0.0, 0.0};
    uint64_t count = 0;
    for (uint32_t y = 0; y < height; ++y) {
        const RowMeasures& m = rows[y];
        const double w = row_weight(y, height);
        for (int i = 0; i < kLumaBins; ++i)
            luma_hist[i] += w * m.luma[i];
        for (int i = 0; i < kChromaBins; ++i)
            chroma_hist[i] += w * m.chroma[i];
        for (int c = 0; c < 3; ++c)
            neutral[c] += m.neutral[c];
        neutral_w += w * m.neutral_count;
        grad += m.grad;
        grad_w += w * m.grad_count;
        count += m.count;
        total += w * m.count;
    }
    if (count < 1024 || total < 100.0) return std::nullopt;

    const auto luma_percentile = [&](double p) {
        double cum = 0.0;
        int k = kLumaBins - 1;
        for (int i = 0; i < kLumaBins; ++i) {
            cum += luma_hist[i];
            if (cum >= p * total) {
                k = i;
                break;
            }
        }
        return std::exp2(k / 383.0 * 12.0 - 12.0);
    };
    const double p10 = luma_percentile(0.10), p50 = luma_percentile(0.50),
                 p90 = luma_percentile(0.90), p95 = luma_percentile(0.95),
                 p98 = luma_percentile(0.98);
    double median_chroma = 1.0;
    double chroma_cum = 0.0;
    for (int i = 0; i < kChromaBins; ++i) {
        chroma_cum += chroma_hist[i];
        if (chroma_cum >= 0.5 * total) {
            median_chroma = i / 127.0;
            break;
        }
    }

    double exposure;
    if (!natural) {
        exposure =
            std::min(std::log2(0.18 / std::max(p50, 1e-5)), std::log2(0.95 / std::max(p98, 1e-5)));
        exposure = std::clamp(exposure, -1.5, 1.5);
    } else {
        // The same aims, taken back through the filmic curve the profile applies.
        const double x18 = inverse_filmic(0.18), xm = inverse_filmic(std::min(p50, 0.999));
        const double x98 = inverse_filmic(0.98), xp = inverse_filmic(std::min(p98, 0.999));
        exposure =
            std::min(std::log2(x18 / std::max(xm, 1e-5)), std::log2(x98 / std::max(xp, 1e-5)));
        exposure = std::clamp(exposure, -1.5, 1.5);
        if (exposure >= -0.75 && exposure <= 0.25) exposure = 0.0;
    }
    const double span = std::log2(p90 / std::max(p10, 1e-5));
    const double contrast =
        std::clamp(200.0 * std::log2(std::max(4.5 / std::max(span, 0.25), 0.05)), -25.0, 25.0);
    const double shadows = std::clamp(35.0 * std::log2(0.04 / std::max(p10, 1e-5)), -20.0, 40.0);
    const double highlights = std::clamp(40.0 * std::log2(0.88 / std::max(p95, 1e-5)), -40.0, 20.0);
    const double vibrance = std::clamp(80.0 * (0.38 - median_chroma), 0.0, 28.0);
    double saturation = std::clamp(35.0 * (0.3 - median_chroma), -8.0, 8.0);
    if (natural) saturation = std::max(saturation, 0.0);

    double warmth = 0.0, tint = 0.0;
    if (neutral_w / total >= 0.015) {
        const double mr = std::max(neutral[0] / neutral_w, 1e-5);
        const double mg = std::max(neutral[1] / neutral_w, 1e-5);
        const double mb = std::max(neutral[2] / neutral_w, 1e-5);
        const double gm = std::cbrt(mr * mg * mb);
        const double lr = std::log2(gm / mr), lg = std::log2(gm / mg), lb = std::log2(gm / mb);
        // The white balance whose gains make the mean neutral colour grey.
        warmth = std::clamp(100.0 * (lr - lb), -20.0, 20.0);
        tint = std::clamp(100.0 * ((lr + lb) / 2.0 - lg) / 0.375, -20.0, 20.0);
    }
    const double step = grad_w > 0.0 ? grad / grad_w : 0.0;
    const double sharpening = std::clamp(650.0 * (0.028 - step), -5.0, 12.0);
    const double clarity = std::clamp(500.0 * (0.02 - step), -5.0, 10.0);
    double noise = 0.0;
    if (iso && std::isfinite(*iso)) noise = std::clamp(iso_noise_curve(*iso) * 0.15, 0.0, 6.0);

    ColorAdjustments out;
    out.exposureEv = tenths(exposure);
    out.brightness = 0.0f;
    out.contrast = tenths(contrast);
    out.highlights = tenths(highlights);
    out.shadows = tenths(shadows);
    out.saturation = tenths(saturation);
    out.vibrance = tenths(vibrance);
    out.warmth = tenths(warmth);
    out.tint = tenths(tint);
    out.clarity = tenths(clarity);
    out.sharpening = tenths(sharpening);
    out.noiseReduction = tenths(noise);
    return out;
}
