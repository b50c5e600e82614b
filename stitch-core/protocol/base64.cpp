/*
 * Turns base64 text into bytes, strictly, and bytes into padded base64 text. Decoding runs full
 * groups of four symbols through a lookup table and leaves the last group to a separate pass, the
 * only place where padding, a wrong length and leftover bits are dealt with. The first fault ends
 * the decoding with a text, and the bytes decoded so far are dropped.
 */
#include "protocol/base64.h"

#include <array>

namespace {

// Symbol values end at 63, so this marker cannot be mistaken for one.
constexpr uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

// '=' stays invalid in the table too, so padding before the last group is refused like a foreign
// symbol.
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    table.fill(kInvalid);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
    return table;
}

constexpr std::array<uint8_t, 256> kDecodeTable = make_decode_table();

// The cast keeps bytes from 0x80 up from becoming negative table indices where char is signed.
uint8_t byte_at(std::string_view text, size_t index) { return static_cast<uint8_t>(text[index]); }

// The symbol is given as its decimal byte value: a line break at offset 4 reads "Invalid symbol
// 10, offset 4."
std::string invalid_symbol(uint8_t byte, size_t offset) {
    return "Invalid symbol " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

} // namespace

std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text) {
    const size_t remainder = text.size() % 4;
    // A single dangling symbol that is not even in the alphabet (often a line break) is the more
    // useful report.
    if (remainder == 1) {
        const uint8_t last = byte_at(text, text.size() - 1);
        // A dangling '=' is left to the last-group pass, which refuses it by its place.
        if (last != kPad && kDecodeTable[last] == kInvalid)
            return std::unexpected(invalid_symbol(last, text.size() - 1));
    }
    // Every complete group but the last holds four data symbols; the last may carry padding.
    const size_t whole = text.size() - remainder;
    // Length 8 gives 4 and length 10 gives 8, so the last group, whole or partial, is left over.
    const size_t body_length = remainder == 0 ? (whole >= 4 ? whole - 4 : 0) : whole;

    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (size_t group = 0; group < body_length; group += 4) {
        uint32_t bits = 0;
        for (size_t k = 0; k < 4; ++k) {
            const uint8_t byte = byte_at(text, group + k);
            const uint8_t morsel = kDecodeTable[byte];
            if (morsel == kInvalid) return std::unexpected(invalid_symbol(byte, group + k));
            bits = (bits << 6) | morsel;
        }
        out.push_back(static_cast<uint8_t>(bits >> 16));
        out.push_back(static_cast<uint8_t>(bits >> 8));
        out.push_back(static_cast<uint8_t>(bits));
    }

    // The last group: up to four symbols, padding only in its third and fourth place.
    std::array<uint8_t, 4> morsels{};
    size_t morsel_count = 0;
    size_t padding_count = 0;
    size_t first_padding = 0;
    uint8_t last_symbol = 0;
    for (size_t index = body_length; index < text.size(); ++index) {
        const uint8_t byte = byte_at(text, index);
        const size_t place = index - body_length;
        if (byte == kPad) {
            // One symbol carries 6 bits, less than a byte, so at least two must come before
            // padding.
            if (place < 2) return std::unexpected(invalid_symbol(byte, index));
            if (padding_count == 0) first_padding = index;
            ++padding_count;
            continue;
        }
        // Data after padding blames the first '=': "QQ=Q" reports offset 2.
        if (padding_count > 0) return std::unexpected(invalid_symbol(kPad, first_padding));
        const uint8_t morsel = kDecodeTable[byte];
        if (morsel == kInvalid) return std::unexpected(invalid_symbol(byte, index));
        last_symbol = byte;
        morsels[morsel_count++] = morsel;
    }
    // Reached with a single dangling data symbol: "QUJDR" reports length 5.
    if (!text.empty() && morsel_count < 2)
        return std::unexpected("Invalid input length: " + std::to_string(body_length + morsel_count));
    // Padding is required: "QQ==" passes, "QQ" and "QQ=" do not.
    if ((padding_count + morsel_count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    // The symbols are aligned to the top of the word, so the first output byte is bits 31 to 24.
    const uint32_t bits = (uint32_t{morsels[0]} << 26) | (uint32_t{morsels[1]} << 20) |
                          (uint32_t{morsels[2]} << 14) | (uint32_t{morsels[3]} << 8);
    // Two, three or four symbols give one, two or three bytes; empty text gives none.
    const size_t byte_count = morsel_count * 6 / 8;
    // Bits below the last whole byte must be zero, or the text is not the canonical encoding.
    const uint32_t stray_mask = ~uint32_t{0} >> (byte_count * 8);
    // "QQ==" decodes to "A", but "QR==" leaves a 1 among the four unused bits and is refused with
    // symbol 82, offset 1.
    if ((bits & stray_mask) != 0)
        return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                               std::to_string(body_length + morsel_count - 1) + ".");
    for (size_t k = 0; k < byte_count; ++k) out.push_back(static_cast<uint8_t>(bits >> (24 - 8 * k)));
    return out;
}

std::string encode_base64(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Exact size, as a partial group still takes four symbols: 4 bytes give 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16 |
                           static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8 |
                           static_cast<uint8_t>(bytes[i + 2]);
        // "ABC" is 0x414243, split into 16, 20, 9 and 3: "QUJD".
        for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(n >> shift) & 63]);
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes stay zero, so the unused bits are zero as the decoder demands: "A" gives
        // "QQ==", "AB" gives "QUI=".
        uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}
