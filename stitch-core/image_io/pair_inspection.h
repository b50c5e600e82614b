#pragma once

// Pair inspection: facts of both source files from their headers only (no pixel decoding), the
// warnings for the user, the recommended panorama width, DNG eligibility and a sphere orientation
// suggested by the drone's gimbal angles.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dji_metadata/gimbal_angles.h"
#include "protocol/records.h"
#include "protocol/worker_error.h"

// The role a file name suggests: its last component, ASCII lower-cased, containing "_up." or
// "_up_" or ending in "_up" is Up; otherwise the same markers with "down" give Down; otherwise
// Unknown. A name that is not valid UTF-8 counts as empty.
SourceRole role_from_file_name(std::string_view path);

// Header facts of one file, chosen by extension. JPEG: Io when unreadable, Image when the header
// cannot be read; DNG: DngDecode with LibRaw's text. role is the file name's suggestion.
WorkerResult<SourceInfo> probe_source(const std::string& path);

// Probes both sources and builds the inspection reply: facts of both files, warnings, the
// recommended width, DNG eligibility, the suggested sphere orientation and a fresh pair id. The
// UP file is probed first and its error wins. Missing gimbal metadata is never an error.
WorkerResult<PairInfo> inspect_source_pair(const std::string& up_path,
                                           const std::string& down_path);

// From the smallest source side k: 20000 above 9999, else max(2k, 2048) rounded to the nearest
// multiple of 256 (halves up).
uint32_t recommended_width(uint32_t k);

// Null unless both files have angles agreeing within 1 degree on each axis; then yaw 0, pitch the
// negated circular mean pitch clamped to +-89, roll the wrapped negated circular mean roll.
std::optional<SphereRotation> suggested_sphere(const std::optional<DjiAngles>& up,
                                               const std::optional<DjiAngles>& down);
