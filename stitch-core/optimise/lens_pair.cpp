#include "optimise/lens_pair.h"

Direction grid_direction(uint32_t column, uint32_t analysis_width, float latitude_degrees) {
    const float longitude =
        kTwoPi * (0.5f - static_cast<float>(column) / static_cast<float>(analysis_width));
    return direction_from_lat_lon(latitude_degrees * kDegToRad, longitude);
}

std::optional<RgbPair> sample_both(const LensPair& pair, Direction d) {
    const auto up = sample_fisheye_base(pair.up, d, kUpAxis, pair.fov_degrees, pair.up_lens);
    if (!up) return std::nullopt;
    const auto down =
        sample_fisheye_base(pair.down, d, kDownAxis, pair.fov_degrees, pair.down_lens);
    if (!down) return std::nullopt;
    return RgbPair{*up, *down};
}
