#pragma once

#include "protocol/records.h"

// Adjustments that put every colour step to work at once (each power and exponential of the
// grading is in use), for tests that compare two ways of grading.
inline ColorAdjustments busy_color_adjustments() {
    ColorAdjustments busy;
    busy.exposureEv = -1.2f;
    busy.brightness = -45.0f;
    busy.contrast = 60.0f;
    busy.highlights = 35.0f;
    busy.shadows = -50.0f;
    busy.saturation = -30.0f;
    busy.vibrance = 70.0f;
    busy.warmth = -25.0f;
    busy.tint = 40.0f;
    return busy;
}
