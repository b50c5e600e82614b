#pragma once

// A baseline-JPEG encoder for test fixtures over libjpeg's own interface, for the frames the
// bridge's encoder does not write: one component or four (CMYK), Huffman tables made for the data
// (libjpeg's optimize_coding, as `cjpeg -optimize` writes them) in place of the standard ones, or
// arithmetic coding, which is no longer baseline; progressive scans, restart markers. Otherwise
// libjpeg's defaults: YCbCr at 4:2:0 for colour, the standard quantisation scaled for `quality`.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

struct BaselineJpeg {
    int quality = 90;             // 1..100
    bool grey = false;            // one component: libjpeg's luma of the pixels
    bool optimize_coding = false; // Huffman tables made for the data
    bool cmyk = false;            // four components: 255 - R, 255 - G, 255 - B and 0
    bool arithmetic = false;      // arithmetic coding (SOF9) in place of Huffman tables
    bool progressive = false;     // libjpeg's progressive scans (cjpeg -progressive)
    int restart_rows = 0;         // a restart marker every so many MCU rows (0: none)
};

// rgb: width * height packed 8-bit R, G, B, top row first; width and height 1 to 65535. Failures
// are libjpeg's texts.
std::expected<std::vector<uint8_t>, std::string>
encode_baseline_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, const BaselineJpeg& how);
