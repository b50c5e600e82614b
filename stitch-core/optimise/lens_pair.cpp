#include "optimise/lens_pair.h"

Direction grid_direction(uint32_t column, uint32_t analysis_width, float latitude_degrees) {
    const float longitude =
        kTwoPi * (0.5f - static_cast<float>(column) / static_cast<float>(analysis_width));
    return direction_from_lat_lon(latitude_degrees * kDegToRad, longitude);
}

LensPair make_lens_pair(const LinearImage& up, const LinearImage& down, float fov_degrees,
                        const LensTransform& up_lens, const LensTransform& down_lens) {
    return LensPair{up, down, prepare_lens(up.width, up.height, kUpAxis, fov_degrees, up_lens),
                    prepare_lens(down.width, down.height, kDownAxis, fov_degrees, down_lens)};
}

std::optional<Rgb> read_lens_at(const LinearImage& image, const PreparedLens& lens, Direction d,
                                float theta) {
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
