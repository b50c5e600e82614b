#pragma once

// The render profile: the camera maker's "natural" look for raw files of the drone camera, or
// neutral values for everything else.

#include <optional>
#include <string>

#include "image/linear_image.h"
#include "protocol/records.h"
#include "protocol/render_params.h"

// True when the camera text, with ASCII letters upper-cased, contains "FCA188"; false when
// absent or empty.
bool is_fca188_camera(const std::optional<std::string>& camera);

// Noise reduction percent for an ISO: 0 up to ISO 100 (and for non-finite ISO), rising
// piecewise linearly through 10 at 400, 25 at 1600 and 40 at 3200, 40 above.
float noise_reduction_for_iso(float iso);

// The natural profile only when both sources are DNG from an FCA188 camera and the settings
// ask for "dji-avata360-natural-v1"; otherwise every value 0 and `natural` false.
RenderParams resolve_render_params(const LinearImage& up, const LinearImage& down,
                                   const StitchSettings& settings);
