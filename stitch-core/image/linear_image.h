#pragma once

// The engine's image record: one fisheye source, or one pyramid level of it, as linear-light
// float RGB. The decoder fills it; the lens model, the optimiser and the projections only read
// it, so none of them needs the decoder.

#include <cstdint>
#include <optional>
#include <string>

#include "image/pixel_buffer.h"
#include "protocol/records.h"

// One decoded source, owned by the flow that decoded it.
struct LinearImage {
    // Linear RGB in sRGB primaries, width * height * 3 values, interleaved, top row first;
    // nominal range 0..1.
    PixelBuffer<float> pixels;
    std::optional<std::string> camera;         // DNG only: make and model, trimmed, never empty
    std::optional<float> iso;                  // DNG only: present when > 0 and finite
    std::optional<float> baseline_exposure_ev; // DNG only: finite, clamped to -5..+5
    uint32_t width = 0;
    uint32_t height = 0;
    SourceFormat format = SourceFormat::Jpeg;
};

// Frees the pixels and the camera text; calling it twice is harmless.
void drop_linear_image(LinearImage& image);
