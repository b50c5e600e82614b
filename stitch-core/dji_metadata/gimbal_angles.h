#pragma once

// The gimbal orientation that the drone camera writes into the XMP packet of every photograph
// (prefix drone-dji). Only headers are read: IFD0 tag 700 of a TIFF-structured file (DNG), or the
// APP1 segments of a JPEG before its image data. Nothing here reports an error: an unreadable
// file, a foreign format, a damaged structure or a missing property all give no value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Degrees. Only produced complete: all three present, finite and within +-360.
struct DjiAngles {
    float yaw = 0.0f;
    float pitch = 0.0f;
    float roll = 0.0f;
};

// The "Gimbal" yaw, pitch and roll of a file: the TIFF packet first, then the JPEG walk; the
// extension plays no part.
std::optional<DjiAngles> read_gimbal_angles(const std::string& path);

// The bytes of IFD0 tag 700 (type BYTE, ASCII or UNDEFINED, 1 byte .. 2 MiB) of a classic TIFF,
// either byte order; whether or not they hold DJI properties.
std::optional<std::vector<uint8_t>> find_xmp_in_tiff(const std::string& path);

// The whole payload (namespace signature included) of the first APP1 segment before SOS that
// contains the gimbal pitch marker.
std::optional<std::vector<uint8_t>> find_xmp_in_jpeg(const std::string& path);

// Whether bytes contain "drone-dji:GimbalPitchDegree".
bool contains_gimbal_marker(std::string_view bytes);

// prefix + "YawDegree", "PitchDegree", "RollDegree" in that order; the first one missing gives
// nothing. No range test.
std::optional<DjiAngles> read_dji_angle_triple(std::string_view packet, std::string_view prefix);

// drone-dji:<name>="<value>" (the value between the quotes, untrimmed), or, only when that form
// is absent, <drone-dji:name> value </drone-dji:name> (trimmed). The value is a decimal float with
// an optional sign ("+12.30"); infinity and NaN words parse too.
std::optional<float> read_dji_xmp_number(std::string_view packet, std::string_view name);
