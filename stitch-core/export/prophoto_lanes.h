#pragma once

// The TIFF writer's ProPhoto conversion on whole vectors of pixels, compiled for several
// instruction sets and picked at run time for the CPU at hand.

#include <cstddef>
#include <cstdint>

// Converts the first pixels of `pixels` interleaved linear sRGB-primary triples from src into
// ProPhoto gamma 1.8 triples in dst, as prophoto_from_linear_srgb does one pixel, bit for bit,
// and returns how many it did (a whole number of vectors; the caller does the rest). `nodes`
// is the gamma table: 256 nodes per octave from the biased float exponent `lowest_exponent`.
size_t prophoto_lanes(const uint16_t* src, size_t pixels, uint16_t* dst, const float* nodes,
                      uint32_t lowest_exponent);
