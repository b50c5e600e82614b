#pragma once

// The ids the worker recognises in StitchSettings and reports back, and the panorama width
// limits it accepts and advertises: one spelling for the request checks, the flows, the export
// metadata, the pair inspection and the capabilities reply.

#include <cstdint>

// The only stitch preset; its version 2 and later add the adaptive seam.
inline constexpr const char* kStitchPresetId = "dji-avata360";
// The camera-matched grade; every other profile renders neutral.
inline constexpr const char* kNaturalRenderProfileId = "dji-avata360-natural-v1";
inline constexpr const char* kNeutralRenderProfileId = "neutral-v1";

// Equirectangular output width, pixels, inclusive bounds.
inline constexpr uint32_t kMinOutputWidth = 2048;
inline constexpr uint32_t kMaxOutputWidth = 20000;
