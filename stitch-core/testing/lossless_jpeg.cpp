#include "testing/lossless_jpeg.h"

#include <algorithm>
#include <array>
#include <cstddef>

namespace {

constexpr unsigned kCategories = 17; // differences of 0 to 16 bits
constexpr unsigned kCodeBits = 5;    // the fixed table: 17 codes fit five bits, none all ones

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

unsigned category_of(int diff) {
    unsigned category = 0;
    for (unsigned magnitude = diff < 0 ? -diff : diff; magnitude != 0; magnitude >>= 1)
        ++category;
    return category;
}

// A Huffman table: code lengths 1 to 16 (index 0 unused) and each category's code and length.
struct HuffmanTable {
    std::array<uint8_t, 17> counts{};
    std::vector<uint8_t> symbols; // in code order
    std::array<uint32_t, kCategories> code{};
    std::array<unsigned, kCategories> length{};
};

// Codes in order of length, then of the symbols' order in the table, as the decoder assigns them.
void assign_codes(HuffmanTable& table) {
    uint32_t code = 0;
    size_t k = 0;
    for (unsigned len = 1; len <= 16; ++len) {
        for (unsigned i = 0; i < table.counts[len]; ++i, ++k) {
            table.code[table.symbols[k]] = code++;
            table.length[table.symbols[k]] = len;
        }
        code <<= 1;
    }
}

HuffmanTable fixed_table() {
    HuffmanTable table;
    table.counts[kCodeBits] = kCategories;
    for (unsigned s = 0; s < kCategories; ++s)
        table.symbols.push_back(static_cast<uint8_t>(s));
    assign_codes(table);
    return table;
}

// The table for these category counts as the JPEG standard's annex K makes it (libjpeg's
// optimize_coding): a reserved symbol of the least weight keeps the all-ones code unused, and
// codes longer than 16 bits are folded back.
HuffmanTable optimal_table(const std::array<uint64_t, kCategories>& used) {
    constexpr unsigned kReserved = kCategories;
    std::array<uint64_t, kCategories + 1> weight{};
    std::copy(used.begin(), used.end(), weight.begin());
    weight[kReserved] = 1;
    std::array<unsigned, kCategories + 1> size{};
    std::array<int, kCategories + 1> next{};
    next.fill(-1);
    for (;;) {
        // The two least weights, the later symbol first among equals.
        int c1 = -1, c2 = -1;
        for (unsigned i = 0; i <= kReserved; ++i)
            if (weight[i] != 0 && (c1 < 0 || weight[i] <= weight[c1])) c1 = static_cast<int>(i);
        for (unsigned i = 0; i <= kReserved; ++i)
            if (weight[i] != 0 && static_cast<int>(i) != c1 && (c2 < 0 || weight[i] <= weight[c2]))
                c2 = static_cast<int>(i);
        if (c2 < 0) break;
        weight[c1] += weight[c2];
        weight[c2] = 0;
        for (int c = c1;; c = next[c]) {
            ++size[c];
            if (next[c] < 0) {
                next[c] = c2;
                break;
            }
        }
        for (int c = c2; c >= 0; c = next[c])
            ++size[c];
    }
    std::array<unsigned, 40> bits{};
    for (unsigned i = 0; i <= kReserved; ++i)
        if (size[i] != 0) ++bits[size[i]];
    for (unsigned i = bits.size() - 1; i > 16; --i) {
        while (bits[i] > 0) {
            unsigned j = i - 2;
            while (bits[j] == 0)
                --j;
            bits[i] -= 2;
            bits[i - 1] += 1;
            bits[j + 1] += 2;
            bits[j] -= 1;
        }
    }
    unsigned longest = 16;
    while (bits[longest] == 0)
        --longest;
    --bits[longest]; // the reserved symbol's code
    HuffmanTable table;
    for (unsigned len = 1; len <= 16; ++len)
        table.counts[len] = static_cast<uint8_t>(bits[len]);
    for (unsigned len = 1; len <= 32; ++len)
        for (unsigned s = 0; s < kCategories; ++s)
            if (size[s] == len) table.symbols.push_back(static_cast<uint8_t>(s));
    assign_codes(table);
    return table;
}

void put_difference(BitWriter& writer, const HuffmanTable& table, int diff) {
    const unsigned category = category_of(diff);
    writer.put(table.code[category], table.length[category]);
    // A difference of -32768 is category 16 and carries no further bits.
    if (category == 0 || category == 16) return;
    const int coded = diff > 0 ? diff : diff + (1 << category) - 1;
    writer.put(static_cast<uint32_t>(coded), category);
}

} // namespace

std::vector<uint8_t> encode_lossless_jpeg(const uint16_t* samples, uint32_t width, uint32_t rows,
                                          uint32_t components, const LosslessJpeg& how) {
    const uint32_t interval = how.restart_rows != 0 ? how.restart_rows : rows;
    std::vector<int> diffs(size_t{width} * rows);
    std::array<uint64_t, kCategories> used{};
    for (uint32_t y = 0; y < rows; ++y) {
        const uint16_t* row = samples + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x) {
            // Sample x belongs to component x % components.
            const uint32_t c = x % components;
            const int predicted = x >= components     ? row[x - components]
                                  : y % interval != 0 ? samples[size_t{y - 1} * width + c]
                                                      : 32768;
            // Differences are taken modulo 2^16, into [-32768, 32767].
            int diff = (row[x] - predicted) & 0xFFFF;
            if (diff >= 32768) diff -= 65536;
            diffs[size_t{y} * width + x] = diff;
            ++used[category_of(diff)];
        }
    }
    const HuffmanTable table = how.optimal_table ? optimal_table(used) : fixed_table();

    std::vector<uint8_t> out{0xFF, 0xD8};
    std::vector<uint8_t> dht{0x00}; // Tc/Th, 16 counts by length, the symbols
    dht.insert(dht.end(), table.counts.begin() + 1, table.counts.end());
    dht.insert(dht.end(), table.symbols.begin(), table.symbols.end());
    put_segment(out, 0xC4, dht);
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
    if (how.restart_rows != 0) {
        const uint32_t mcus = how.restart_rows * frame_width; // one sample of each component
        put_segment(out, 0xDD, {static_cast<uint8_t>(mcus >> 8), static_cast<uint8_t>(mcus)});
    }
    put_segment(out, 0xDA, scan);

    BitWriter writer{out};
    for (uint32_t y = 0; y < rows; ++y) {
        if (y > 0 && y % interval == 0) {
            writer.finish();
            out.insert(out.end(), {0xFF, static_cast<uint8_t>(0xD0 + (y / interval - 1) % 8)});
        }
        for (uint32_t x = 0; x < width; ++x)
            put_difference(writer, table, diffs[size_t{y} * width + x]);
    }
    writer.finish();
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}
