#pragma once

// The app's icon, drawn in code so every size comes from one description: a dark rounded
// square holding a sphere whose upper half is warm and lower half cool (the UP and DOWN lenses),
// with a light seam along the equator.

#include <cstdint>
#include <vector>

// size × size pixels, 8-bit RGBA (not premultiplied), rows from the top; 4 × size × size bytes.
std::vector<uint8_t> render_app_icon(uint32_t size);
