/*
 * Turns grid positions into directions and reads the up and down images where both lenses see the
 * same direction. A direction and its angle from a lens axis go through fisheye_point_at to an
 * image point, and sample_bilinear reads the colour there. The single and batched paths share
 * these steps, so they must stay in line; the batch only splits them into a point pass and a read
 * pass.
 */
#include "optimise/lens_pair.h"

#include <algorithm>
#include <vector>

Direction grid_direction(uint32_t column, uint32_t analysis_width, float latitude_degrees) {
    // Longitude falls as the column grows: column 0 gives pi, the middle column 0, and the last
    // column stops one step short of -pi.
    const float longitude =
        kTwoPi * (0.5f - static_cast<float>(column) / static_cast<float>(analysis_width));
    return direction_from_lat_lon(latitude_degrees * kDegToRad, longitude);
}

LensPair make_lens_pair(const LinearImage& up, const LinearImage& down, float fov_degrees,
                        const LensTransform& up_lens, const LensTransform& down_lens) {
    // The pair keeps references to both images, so they must outlive it.
    return LensPair{up, down, prepare_lens(up.width, up.height, kUpAxis, fov_degrees, up_lens),
                    prepare_lens(down.width, down.height, kDownAxis, fov_degrees, down_lens)};
}

std::optional<Rgb> read_lens_at(const LinearImage& image, const PreparedLens& lens, Direction d,
                                float theta) {
    // An image without pixels counts as seeing nothing; the batch applies the same test through
    // up_empty and down_empty.
    if (image.width == 0 || image.height == 0) return std::nullopt;
    const auto p = fisheye_point_at(lens, d, theta);
    if (!p) return std::nullopt;
    return sample_bilinear(image, p->x, p->y);
}

std::optional<Rgb> read_lens(const LinearImage& image, const PreparedLens& lens, Direction d) {
    return read_lens_at(image, lens, d, axis_angle(d, lens.axis_sign));
}

std::optional<RgbPair> sample_both(const LensPair& pair, Direction d) {
    const auto up = read_lens(pair.up, pair.up_lens, d);
    if (!up) return std::nullopt;
    const auto down = read_lens(pair.down, pair.down_lens, d);
    if (!down) return std::nullopt;
    return RgbPair{*up, *down};
}

void sample_both_batch(const LensPair& pair, std::span<const Direction> directions,
                       std::span<const float> up_thetas, std::span<const float> down_thetas,
                       std::span<std::optional<RgbPair>> out) {
    constexpr size_t kChunk = 64;
    std::optional<ImagePoint> up_points[kChunk];
    std::optional<ImagePoint> down_points[kChunk];
    const bool up_empty = pair.up.width == 0 || pair.up.height == 0;
    const bool down_empty = pair.down.width == 0 || pair.down.height == 0;
    for (size_t begin = 0; begin < directions.size(); begin += kChunk) {
        const size_t count = std::min(kChunk, directions.size() - begin);
        for (size_t i = 0; i < count; ++i) {
            const Direction d = directions[begin + i];
            // Both arrays are reused by every chunk, so each slot below count is rewritten here,
            // even when a lens sees nothing. 300 directions make four chunks of 64 and a last one
            // of 44.
            up_points[i] =
                up_empty ? std::nullopt : fisheye_point_at(pair.up_lens, d, up_thetas[begin + i]);
            down_points[i] = down_empty
                                 ? std::nullopt
                                 : fisheye_point_at(pair.down_lens, d, down_thetas[begin + i]);
            // A direction only one lens sees yields no pair, so its pixels are not worth fetching.
            if (up_points[i] && down_points[i]) {
                prefetch_bilinear(pair.up, up_points[i]->x, up_points[i]->y);
                prefetch_bilinear(pair.down, down_points[i]->x, down_points[i]->y);
            }
        }
        for (size_t i = 0; i < count; ++i) {
            std::optional<RgbPair>& o = out[begin + i];
            // The caller's entry may hold an older result, which would survive the continue below.
            o.reset();
            if (!up_points[i] || !down_points[i]) continue;
            const auto u = sample_bilinear(pair.up, up_points[i]->x, up_points[i]->y);
            const auto v = sample_bilinear(pair.down, down_points[i]->x, down_points[i]->y);
            if (u && v) o = RgbPair{*u, *v};
        }
    }
}

void sample_both_batch(const LensPair& pair, std::span<const Direction> directions,
                       std::span<std::optional<RgbPair>> out) {
    std::vector<float> up_thetas(directions.size());
    std::vector<float> down_thetas(directions.size());
    for (size_t i = 0; i < directions.size(); ++i) {
        // These are the axes make_lens_pair gives to prepare_lens, so the angles fit the prepared
        // lenses.
        up_thetas[i] = axis_angle(directions[i], kUpAxis);
        down_thetas[i] = axis_angle(directions[i], kDownAxis);
    }
    sample_both_batch(pair, directions, up_thetas, down_thetas, out);
}
