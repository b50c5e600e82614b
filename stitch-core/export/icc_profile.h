#pragma once

// The ICC profile that TIFF exports carry in tag 34675: a 556-byte ICC 4.3 matrix/TRC display
// profile for ProPhoto RGB primaries (adapted to D50) with a 1.8 power curve per channel, which
// is exactly the encoding the TIFF writer applies. Built in memory, byte-identical on every call.

#include <cstdint>
#include <vector>

std::vector<uint8_t> build_icc_profile();
