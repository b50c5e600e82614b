/*
 * Builds the chain of halved images by averaging, each level made from the one before, so a level
 * must be finished before the next starts. The result borrows the source, which must outlive it,
 * and owns the smaller levels its pointer list refers to.
 */
#include "render/source_pyramid.h"

#include <algorithm>

#include "parallel/parallel_rows.h"

namespace {

// Fills row y of `dst` (half the size of `src`) from rows 2y and 2y + 1 of `src`.
void downsample_row_half(const LinearImage& src, LinearImage& dst, uint32_t y) {
    const size_t sw = src.width;
    const uint32_t y0 = 2 * y, y1 = std::min(2 * y + 1, src.height - 1);
    const float* r0 = &src.pixels[size_t{y0} * sw * 3];
    const float* r1 = &src.pixels[size_t{y1} * sw * 3];
    float* out = &dst.pixels[size_t{y} * dst.width * 3];
    for (uint32_t x = 0; x < dst.width; ++x) {
        const size_t a = size_t{2 * x} * 3;
        const size_t b = size_t{std::min(2 * x + 1, src.width - 1)} * 3;
        // Float addition is not associative: the brackets fix the order of the sum, and regrouping
        // could change the last bits.
        for (int c = 0; c < 3; ++c)
            out[size_t{x} * 3 + c] = 0.25f * (((r0[a + c] + r0[b + c]) + r1[a + c]) + r1[b + c]);
    }
}

} // namespace

SourcePyramid build_pyramid(const LinearImage& source, uint8_t multiband_levels) {
    SourcePyramid pyr;
    pyr.source = &source;
    // Raising 0 to 1 first keeps wanted - 1 below from wrapping round.
    const size_t wanted = std::min<size_t>(std::max<uint8_t>(multiband_levels, 1), kMaxLensLevels);
    pyr.coarser.reserve(wanted - 1); // the level list points into this vector
    const LinearImage* prev = &source;
    for (size_t k = 1; k < wanted; ++k) {
        // A 10 x 6 source gives 5 x 3, then stops because 3 is below 4.
        if (prev->width < 4 || prev->height < 4) break;
        LinearImage level;
        level.width = prev->width / 2;
        level.height = prev->height / 2;
        level.camera = source.camera;
        level.iso = source.iso;
        level.baseline_exposure_ev = source.baseline_exposure_ev;
        level.format = source.format;
        level.pixels.resize(size_t{level.width} * level.height * 3);
        parallel_rows(0, level.height, [&](uint32_t y) { downsample_row_half(*prev, level, y); });
        pyr.coarser.push_back(std::move(level));
        // The local level has been moved from, so the next pass must read the stored one.
        prev = &pyr.coarser.back();
    }
    pyr.levels.push_back(&source);
    for (const LinearImage& level : pyr.coarser)
        pyr.levels.push_back(&level);
    return pyr;
}
