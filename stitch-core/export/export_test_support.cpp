/*
 * Computes test images from pixel positions alone, reads little-endian TIFF directories back from
 * bytes in memory, and runs shell commands. For a TIFF, ifd0_offset checks the header and gives
 * the offset for read_ifd, which copies each value out of the file so that find and u32 work
 * without it.
 */
#include "export/export_test_support.h"

#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

PixelBuffer<uint16_t> synthetic_rgb16(uint32_t width, uint32_t height) {
    PixelBuffer<uint16_t> s(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint16_t* p = &s[(static_cast<size_t>(y) * width + x) * 3];
            // Runs from 0 to exactly 65535: a width of 3 gives 0, 32767, 65535. The max avoids a
            // division by zero for a single column, and the product fits 32 bits up to x = 65537.
            p[0] = static_cast<uint16_t>((x * 65535u) / std::max(1u, width - 1));
            p[1] = static_cast<uint16_t>((y * 65535u) / std::max(1u, height - 1));
            p[2] = static_cast<uint16_t>((x * 7919u + y * 104729u) & 0xFFFF);
        }
    return s;
}

PixelBuffer<uint8_t> synthetic_rgb8(uint32_t width, uint32_t height) {
    PixelBuffer<uint8_t> s(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &s[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 255 / std::max(1u, width - 1));
            p[1] = static_cast<uint8_t>(y * 255 / std::max(1u, height - 1));
            p[2] = static_cast<uint8_t>(128);
        }
    return s;
}

PixelBuffer<uint16_t> grainy_rgb16(uint32_t width, uint32_t height) {
    PixelBuffer<uint16_t> s(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (uint32_t c = 0; c < 3; ++c) {
                const size_t i = (static_cast<size_t>(y) * width + x) * 3 + c;
                // Bits 20 to 29 of the product give 0 to 1023, the same on every run; i = 1 gives
                // 483. The ramps peak at 52760, so the sum stays below 65536.
                const uint32_t noise = static_cast<uint32_t>((i * 2654435761u) >> 20) & 0x3FF;
                const uint32_t ramp = c == 0   ? x * 50000u / std::max(1u, width)
                                      : c == 1 ? y * 50000u / std::max(1u, height)
                                               : 20000u + (x + y) % 4096 * 8;
                s[i] = static_cast<uint16_t>(ramp + noise);
            }
    return s;
}

// The high byte alone would keep just the top two noise bits, so the low six bits are added: 483
// becomes 1 + 35 = 36.
PixelBuffer<uint8_t> grainy_rgb8(uint32_t width, uint32_t height) {
    const PixelBuffer<uint16_t> wide = grainy_rgb16(width, height);
    PixelBuffer<uint8_t> s(wide.size());
    for (size_t i = 0; i < wide.size(); ++i)
        s[i] = static_cast<uint8_t>((wide[i] >> 8) + (wide[i] & 0x3F));
    return s;
}

namespace {
// at() throws past the end, so a bad offset cannot read outside the file.
uint32_t le16(const std::vector<uint8_t>& b, size_t at) {
    return b.at(at) | (b.at(at + 1) << 8);
}
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return le16(b, at) | (le16(b, at + 2) << 16);
}
// An unknown type fails the test but still returns a size, so the caller can carry on.
size_t type_size(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 7:
        return 1;
    case 3:
        return 2;
    case 4:
        return 4;
    case 5:
    case 10:
        return 8;
    }
    ADD_FAILURE() << "unexpected TIFF type " << type;
    return 1;
}
} // namespace

// Types other than SHORT are read in 4-byte steps, so a RATIONAL gives its numerator at 0 and its
// denominator at 1.
uint32_t ReadEntry::u32(size_t i) const {
    if (type == 3) return le16(value, i * 2);
    return le32(value, i * 4);
}

// The pointer refers into entries, so the ReadIfd has to outlive it.
const ReadEntry* ReadIfd::find(uint16_t tag) const {
    for (const ReadEntry& e : entries)
        if (e.tag == tag) return &e;
    return nullptr;
}

uint32_t ifd0_offset(const std::vector<uint8_t>& file) {
    EXPECT_GE(file.size(), 8u);
    EXPECT_EQ(file.at(0), 'I');
    EXPECT_EQ(file.at(1), 'I');
    EXPECT_EQ(le16(file, 2), 42u);
    return le32(file, 4);
}

ReadIfd read_ifd(const std::vector<uint8_t>& file, uint32_t offset) {
    ReadIfd ifd;
    ifd.offset = offset;
    const uint32_t count = le16(file, offset);
    for (uint32_t i = 0; i < count; ++i) {
        const size_t at = offset + 2 + 12 * size_t{i};
        ReadEntry e;
        e.tag = static_cast<uint16_t>(le16(file, at));
        e.type = static_cast<uint16_t>(le16(file, at + 2));
        e.count = le32(file, at + 4);
        // Up to 4 bytes are stored in the entry itself: two SHORTs are inline, three take 6 bytes
        // and are reached by offset.
        const size_t len = type_size(e.type) * e.count;
        size_t from = at + 8;
        if (len > 4) {
            e.value_offset = le32(file, at + 8);
            from = e.value_offset;
        }
        // The iterator copy below has no bounds check of its own, unlike at().
        if (from + len > file.size()) {
            ADD_FAILURE() << "tag " << e.tag << " value past the end of the file";
            break;
        }
        e.value.assign(file.begin() + from, file.begin() + from + len);
        ifd.entries.push_back(std::move(e));
    }
    ifd.next = le32(file, offset + 2 + 12 * size_t{count});
    return ifd;
}

// Apart from -1 when popen fails, *status is what pclose returns: a wait status, where 0 means
// success but other values are not the plain exit code.
std::string run_command(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    // Reads to the end before pclose, so a command with much output is not cut off.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    *status = ::pclose(pipe);
    return out;
}

// The shell's own "command -v" succeeds only if it can resolve the name; the program itself is not
// run.
bool have_program(const std::string& name) {
    int status = 0;
    run_command("command -v " + name + " >/dev/null 2>&1", &status);
    return status == 0;
}
