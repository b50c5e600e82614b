#pragma once

// Reading both lenses at the sample grids of the optimiser: columns c of the analysis width a
// stand for longitude 2 pi (0.5 - c / a), latitudes are given in degrees, and both lenses are
// read at full resolution through the level-0 lens mapping.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "image/linear_image.h"
#include "lens/fisheye_lens.h"
#include "protocol/records.h"

// The direction of grid point (column c of a, latitude in degrees).
Direction grid_direction(uint32_t column, uint32_t analysis_width, float latitude_degrees);

struct RgbPair {
    Rgb up;
    Rgb down;
};

// Both sources with their lenses worked out once.
struct LensPair {
    const LinearImage& up;
    const LinearImage& down;
    PreparedLens up_lens;
    PreparedLens down_lens;
};
LensPair make_lens_pair(const LinearImage& up, const LinearImage& down, float fov_degrees,
                        const LensTransform& up_lens, const LensTransform& down_lens);

// One lens's level-0 sample: the same value as sample_fisheye_base.
std::optional<Rgb> read_lens(const LinearImage& image, const PreparedLens& lens, Direction d);
// The same with the axis angle of d already known.
std::optional<Rgb> read_lens_at(const LinearImage& image, const PreparedLens& lens, Direction d,
                                float theta);

// Both raw triples, or nothing unless both lenses see d.
std::optional<RgbPair> sample_both(const LensPair& pair, Direction d);

// sample_both for a batch of directions: every image point is worked out first and the reads
// follow, so the cache misses of the reads overlap instead of queueing behind the arithmetic.
// `out` must hold as many entries as `directions`.
void sample_both_batch(const LensPair& pair, std::span<const Direction> directions,
                       std::span<std::optional<RgbPair>> out);
// The same with each direction's angle from the UP and from the DOWN axis already known
// (axis_angle), as when many directions share a latitude.
void sample_both_batch(const LensPair& pair, std::span<const Direction> directions,
                       std::span<const float> up_thetas, std::span<const float> down_thetas,
                       std::span<std::optional<RgbPair>> out);

// Asks the caches for the pixels a bilinear read at (x, y) takes, so that reads issued a little
// later find them there. A point outside the image asks for nothing.
inline void prefetch_bilinear(const LinearImage& image, float x, float y) {
    if (!(x >= 0.0f && y >= 0.0f && x <= static_cast<float>(image.width) - 1.0f &&
          y <= static_cast<float>(image.height) - 1.0f))
        return;
    const auto x0 = static_cast<size_t>(x);
    const auto y0 = static_cast<size_t>(y);
    const size_t y1 = std::min<size_t>(y0 + 1, image.height - 1);
    const size_t x1 = std::min<size_t>(x0 + 1, image.width - 1);
    const float* px = image.pixels.data();
    const size_t w = image.width;
    __builtin_prefetch(px + (y0 * w + x0) * 3);
    __builtin_prefetch(px + (y0 * w + x1) * 3 + 2);
    __builtin_prefetch(px + (y1 * w + x0) * 3);
    __builtin_prefetch(px + (y1 * w + x1) * 3 + 2);
}

// Rec. 709 luma.
inline float luma(const Rgb& c) {
    return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}
