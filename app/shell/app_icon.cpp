/*
 * Draws the icon by asking a resolution-independent colour function about points of the unit
 * square and averaging the answers for each pixel. Shape and colours live in icon_colour alone,
 * while render_app_icon handles sampling, edge smoothing and conversion to bytes. No state is kept
 * between calls, and a size of 0 gives an empty vector.
 */
#include "shell/app_icon.h"

#include <algorithm>
#include <cmath>

namespace {

struct Rgba {
    float r, g, b, a;
};

// Colour of the icon at a point of the unit square (0..1, y down).
Rgba icon_colour(float x, float y) {
    const float margin = 0.04f, radius = 0.2f;
    // Rounded square: distance outside the inner rectangle.
    const float qx = std::max(std::abs(x - 0.5f) - (0.5f - margin - radius), 0.0f);
    const float qy = std::max(std::abs(y - 0.5f) - (0.5f - margin - radius), 0.0f);
    // At the corner (0, 0) both distances are 0.5 - 0.26 = 0.24, giving about 0.34 > 0.2, so it is
    // clear. Along a straight side one distance is 0 and the edge falls at the margin.
    if (std::hypot(qx, qy) > radius) return {0, 0, 0, 0};

    const float dx = x - 0.5f, dy = y - 0.5f, r = std::hypot(dx, dy);
    if (r > 0.33f) return {0.09f, 0.11f, 0.15f, 1};                      // frame
    // Tested after the frame, so the seam stops at the rim of the disc.
    if (std::abs(dy) < 0.025f) return {0.95f, 0.95f, 0.92f, 1};          // seam
    const float shade = 1.0f - 0.45f * (r / 0.33f) * (r / 0.33f);        // a little depth
    if (dy < 0) return {0.98f * shade, 0.55f * shade, 0.16f * shade, 1}; // UP
    return {0.16f * shade, 0.52f * shade, 0.92f * shade, 1};             // DOWN
}

} // namespace

std::vector<uint8_t> render_app_icon(uint32_t size) {
    constexpr int kSamples = 4; // 4 × 4 samples per pixel smooth the edges
    std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
    for (uint32_t py = 0; py < size; ++py) {
        for (uint32_t px = 0; px < size; ++px) {
            float r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    // Samples sit at 0.125, 0.375, 0.625 and 0.875 of the pixel in each direction.
                    const Rgba c = icon_colour((px + (sx + 0.5f) / kSamples) / size,
                                               (py + (sy + 0.5f) / kSamples) / size);
                    // Colour is weighted by alpha and later divided by the alpha sum, so clear
                    // samples do not darken an edge. With 8 of 16 samples on the frame, red stays
                    // 0.09 (byte 23) and alpha becomes 128.
                    r += c.r * c.a;
                    g += c.g * c.a;
                    b += c.b * c.a;
                    a += c.a;
                }
            }
            uint8_t* out = &pixels[(static_cast<size_t>(py) * size + px) * 4];
            const auto byte = [](float v) {
                return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
            };
            // A fully clear pixel has an alpha sum of 0, which must not be divided by.
            out[0] = a > 0 ? byte(r / a) : 0;
            out[1] = a > 0 ? byte(g / a) : 0;
            out[2] = a > 0 ? byte(b / a) : 0;
            out[3] = byte(a / (kSamples * kSamples));
        }
    }
    return pixels;
}
