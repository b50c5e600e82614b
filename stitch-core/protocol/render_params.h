#pragma once

// The render profile's values: what the colour stage, the detail passes, the colour suggestion
// and the XMP packet read. Filled by the stitch optimiser from the render profile and sources.
struct RenderParams {
    float base_exposure_ev = 0.0f; // EV added by the colour stage, within -5..5
    float iso = 0.0f;              // the sources' ISO, at least 0
    float saturation_offset = 0.0f;
    float vibrance_offset = 0.0f;
    float clarity = 0.0f;
    float sharpening = 0.0f;
    float noise_reduction = 0.0f;
    bool natural = false; // the natural profile is applied
};
