#pragma once

// Fixtures shared by the export tests: small synthetic panoramas and a minimal reader of the
// classic TIFF layout our writer produces; the scratch folder and file helpers come along.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "image/pixel_buffer.h"
#include "testing/scratch_files.h"

// Deterministic linear RGB gradients with every channel distinct, width * height * 3 samples.
PixelBuffer<uint16_t> synthetic_rgb16(uint32_t width, uint32_t height);
PixelBuffer<uint8_t> synthetic_rgb8(uint32_t width, uint32_t height);
// Gradients under hashed noise in the low bits: compresses about as poorly as a real panorama's
// 16-bit data, so a file of a few megapixels is a few megabytes on disk too. The 8-bit form is
// the 16-bit one's high byte plus noise from its low byte, for the same reason.
PixelBuffer<uint16_t> grainy_rgb16(uint32_t width, uint32_t height);
PixelBuffer<uint8_t> grainy_rgb8(uint32_t width, uint32_t height);

// One directory entry as stored, with its value bytes resolved (inline or at its offset).
struct ReadEntry {
    uint16_t tag = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t value_offset = 0; // 0 for inline values
    std::vector<uint8_t> value;
    uint32_t u32(size_t i) const; // LONG or SHORT element i
};
struct ReadIfd {
    uint32_t offset = 0;
    std::vector<ReadEntry> entries; // in file order
    uint32_t next = 0;
    const ReadEntry* find(uint16_t tag) const;
};
// Reads the IFD at offset of a little-endian classic TIFF; fails the current test on bad data.
ReadIfd read_ifd(const std::vector<uint8_t>& file, uint32_t offset);
uint32_t ifd0_offset(const std::vector<uint8_t>& file);

// Runs a shell command and returns its standard output; exit status in *status.
std::string run_command(const std::string& command, int* status);
bool have_program(const std::string& name);
