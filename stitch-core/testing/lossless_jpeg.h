#pragma once

// A minimal lossless-JPEG encoder for test fixtures (libjpeg-turbo 2.1 only decodes lossless
// JPEG): 16-bit samples, predictor 1 (the sample of the same component to the left; the first
// column from the sample above, the first sample from 32768), one Huffman table. The stream is
// SOI, DHT, SOF3, SOS, the coded rows, EOI; with restart intervals a DRI before the SOS, and a
// restart marker (RST0 to RST7 in turn) after every interval but the last. With several
// components each row's samples are dealt to them in turn, as converters code a CFA tile: two
// components make a frame half the tile's width.

#include <cstdint>
#include <vector>

struct LosslessJpeg {
    // Rows of each restart interval (0: none), as LibRaw reads them: whole rows. The first sample
    // of each component in each interval is predicted from 32768, as the frame's first ones.
    uint32_t restart_rows = 0;
    // false: every difference category takes five bits (17 of the 32 codes are defined). true: a
    // table made for the data, as encoders that optimise their tables write it: every code but
    // the all-ones one defined, lengths from how often each category occurs.
    bool optimal_table = false;
};

// samples: width * rows values, top row first. rows becomes the frame's height, so a frame can
// be coded from fewer rows than its tile holds; width / components its width. width and rows must
// be 1 to 65535, components 1 to 4 and a divisor of width, and restart_rows * width / components
// at most 65535.
std::vector<uint8_t> encode_lossless_jpeg(const uint16_t* samples, uint32_t width, uint32_t rows,
                                          uint32_t components = 1, const LosslessJpeg& how = {});
