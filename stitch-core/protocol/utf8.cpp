/*
 * Decodes, validates, repairs and trims UTF-8 text held in string views. decode_utf8 is the common
 * step: it judges one sequence and returns its length, or 0 when it is ill-formed, and the loops
 * advance by that length. Validation stops at the first 0, the lossy copy replaces the bad bytes
 * and goes on, and trimming treats them as text to keep.
 */
#include "protocol/utf8.h"

#include <cstring>

// The index must be below text.size(), as the lead byte is read unchecked. For C3 A9 the lead
// gives 3 and the next byte 0x29, so the value is 3 * 64 + 41 = 0xE9 with length 2. On a 0 return
// code_point keeps its old value, so callers must test the length first.
size_t decode_utf8(std::string_view text, size_t index, uint32_t& code_point) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[index + k]); };
    const unsigned char lead = byte(0);
    size_t length = 0;
    uint32_t value = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        // C0 and C1 are refused as leads because they could only spell code points below 0x80;
        // that is why two-byte forms need no overlong check further down.
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes would be read.
    if (index + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(k) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(k) & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 would give 0), values above U+10FFFF (F4 90 80 80 gives
    // 0x110000) and the surrogate range.
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    code_point = value;
    return length;
}

// The fixed set with the Unicode White_Space property. The zero width space U+200B is not in it
// and so is not trimmed.
bool is_unicode_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_valid_utf8(std::string_view text) {
    uint32_t code_point = 0;
    for (size_t i = 0; i < text.size();) {
        // ASCII, eight bytes at a time: request lines are mostly ASCII and may be very long.
        uint64_t word;
        if (text.size() - i >= sizeof word) {
            // Copying avoids an unaligned read. The mask tests the top bit of each byte, so byte
            // order does not matter; if any is set, one sequence is decoded and the fast test is
            // tried again from there.
            std::memcpy(&word, text.data() + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        const size_t length = decode_utf8(text, i, code_point);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

namespace {

// How many bytes of an ill-formed sequence one U+FFFD stands for: the lead byte and as many
// following bytes as a well-formed sequence could still have started with.
size_t ill_formed_length(std::string_view text, size_t index) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[index + k]); };
    const unsigned char lead = byte(0);
    size_t continuation_count = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        continuation_count = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        continuation_count = 2;
        if (lead == 0xE0) low = 0xA0;  // no overlong forms
        if (lead == 0xED) high = 0x9F; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        continuation_count = 3;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F; // nothing above U+10FFFF
    } else {
        return 1;
    }
    size_t length = 1;
    for (size_t k = 1; k <= continuation_count && index + k < text.size(); ++k) {
        const unsigned char c = byte(k);
        // The narrowed range applies to the second byte alone; later ones may be any continuation
        // byte.
        const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
        if (!fits) break;
        ++length;
    }
    return length;
}

} // namespace

std::string lossy_utf8_text(std::string_view text) {
    std::string out;
    // A first estimate, not a limit: a single bad byte grows to the three bytes of U+FFFD.
    out.reserve(text.size());
    uint32_t code_point = 0;
    for (size_t i = 0; i < text.size();) {
        size_t length = decode_utf8(text, i, code_point);
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            length = ill_formed_length(text, i);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

// Returns a narrower view of the same characters, so the result lives no longer than the text
// passed in.
std::string_view trim_unicode_white_space(std::string_view text) {
    uint32_t code_point = 0;
    while (!text.empty()) {
        const size_t length = decode_utf8(text, 0, code_point);
        if (length == 0 || !is_unicode_white_space(code_point)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Finds the start of the last character by stepping back over at most three continuation
        // bytes. For U+3000 (E3 80 80) it goes from the last 80 to E3.
        size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        const size_t length = decode_utf8(text, start, code_point);
        // The decoded sequence must reach exactly to the end. In "A" followed by a stray 80 the
        // decode gives length 1 where 2 bytes remain, so trimming stops; a length of 0 can never
        // match either.
        if (length != text.size() - start || !is_unicode_white_space(code_point)) break;
        text.remove_suffix(length);
    }
    return text;
}
