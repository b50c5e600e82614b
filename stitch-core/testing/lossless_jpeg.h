#pragma once

// A minimal lossless-JPEG encoder for test fixtures (libjpeg-turbo 2.1 only decodes lossless
// JPEG): 16-bit samples, predictor 1 (the sample of the same component to the left; the first
// column from the sample above, the first sample from 32768), one fixed Huffman table in which
// every difference category takes five bits. The stream is SOI, DHT, SOF3, SOS, the coded rows,
// EOI. With several components each row's samples are dealt to them in turn, as converters code
// a CFA tile: two components make a frame half the tile's width.

#include <cstdint>
#include <vector>

// samples: width * rows values, top row first. rows becomes the frame's height, so a frame can
// be coded from fewer rows than its tile holds; width / components its width. width and rows must
// be 1 to 65535, components 1 to 4 and a divisor of width.
std::vector<uint8_t> encode_lossless_jpeg(const uint16_t* samples, uint32_t width, uint32_t rows,
                                          uint32_t components = 1);
