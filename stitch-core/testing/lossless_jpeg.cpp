#include "testing/lossless_jpeg.h"

#include <cstddef>

namespace {

constexpr unsigned kCategories = 17; // differences of 0 to 16 bits
constexpr unsigned kCodeBits = 5;    // 17 codes fit five bits; none of them is all ones

// Most significant bit first, a zero byte stuffed after every 0xFF.
struct BitWriter {
    std::vector<uint8_t>& out;
    uint32_t bits = 0;
    unsigned count = 0;

    void put(uint32_t value, unsigned n) {
        for (unsigned i = n; i-- > 0;) {
            bits = bits << 1 | ((value >> i) & 1u);
            if (++count == 8) flush_byte();
        }
    }
    void flush_byte() {
        out.push_back(static_cast<uint8_t>(bits));
        if (bits == 0xFF) out.push_back(0);
        bits = 0;
        count = 0;
    }
    // The last byte is padded with ones, as the standard asks.
    void finish() {
        if (count > 0) put(0xFF, 8 - count);
    }
};

void put_segment(std::vector<uint8_t>& out, uint8_t marker, const std::vector<uint8_t>& body) {
    const auto len = static_cast<uint32_t>(body.size() + 2);
    out.insert(out.end(),
               {0xFF, marker, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    out.insert(out.end(), body.begin(), body.end());
}

void put_difference(BitWriter& writer, int diff) {
    unsigned category = 0;
    for (unsigned magnitude = diff < 0 ? -diff : diff; magnitude != 0; magnitude >>= 1)
        ++category;
    writer.put(category, kCodeBits);
    // A difference of -32768 is category 16 and carries no further bits.
    if (category == 0 || category == 16) return;
    const int coded = diff > 0 ? diff : diff + (1 << category) - 1;
    writer.put(static_cast<uint32_t>(coded), category);
}

} // namespace

std::vector<uint8_t> encode_lossless_jpeg(const uint16_t* samples, uint32_t width, uint32_t rows,
                                          uint32_t components) {
    std::vector<uint8_t> out{0xFF, 0xD8};
    std::vector<uint8_t> table(17 + kCategories, 0); // Tc/Th, 16 counts by length, the symbols
    table[kCodeBits] = kCategories;
    for (unsigned s = 0; s < kCategories; ++s)
        table[17 + s] = static_cast<uint8_t>(s);
    put_segment(out, 0xC4, table);
    const uint32_t frame_width = width / components;
    std::vector<uint8_t> frame{16,
                               static_cast<uint8_t>(rows >> 8),
                               static_cast<uint8_t>(rows),
                               static_cast<uint8_t>(frame_width >> 8),
                               static_cast<uint8_t>(frame_width),
                               static_cast<uint8_t>(components)};
    std::vector<uint8_t> scan{static_cast<uint8_t>(components)};
    for (uint32_t c = 1; c <= components; ++c) {
        frame.insert(frame.end(), {static_cast<uint8_t>(c), 0x11, 0});
        scan.insert(scan.end(), {static_cast<uint8_t>(c), 0x00});
    }
    scan.insert(scan.end(), {1, 0, 0}); // predictor 1, no point transform
    put_segment(out, 0xC3, frame);
    put_segment(out, 0xDA, scan);

    BitWriter writer{out};
    for (uint32_t y = 0; y < rows; ++y) {
        const uint16_t* row = samples + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) {
            // Sample x belongs to component x % components.
            const uint32_t c = x % components;
            const int predicted = x >= components ? row[x - components]
                                  : y > 0         ? samples[size_t{y - 1} * width + c]
                                                  : 32768;
            // Differences are taken modulo 2^16, into [-32768, 32767].
            int diff = (row[x] - predicted) & 0xFFFF;
            if (diff >= 32768) diff -= 65536;
            put_difference(writer, diff);
        }
    }
    writer.finish();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}
