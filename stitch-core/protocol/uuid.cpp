/*
 * Converts between 16-byte identifiers and their text forms, and makes random ones. Parsing has
 * two passes: the length of the text picks a form and a strict digit reader tries it, and a text
 * that fails is scanned again to word the error. The reader therefore reports failure without a
 * reason, and both passes must agree on the layout of the hyphenated form. Random identifiers come
 * straight from the operating system, with the version and variant bits set afterwards.
 */
#include "protocol/uuid.h"

#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace {

// Offsets in the 36-character form. A hyphen stands just before each start except the first, hence
// at 8, 13, 18 and 23.
constexpr size_t kGroupStarts[5] = {0, 9, 14, 19, 24};
constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that is_hex accepted: whatever is not 0-9 or a-f is computed as upper case.
uint8_t hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
}

// Reads 32 hex digits, skipping hyphens at the hyphenated form's positions.
std::expected<Uuid, bool> read_digits(std::string_view body, bool hyphenated) {
    Uuid id;
    size_t nibble = 0;
    for (size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
            if (c != '-') return std::unexpected(false);
            continue;
        }
        // The count is tested before the write, so a 33rd digit cannot index past the 16 bytes.
        if (!is_hex(c) || nibble >= 32) return std::unexpected(false);
        // The high nibble comes first: '6' then '7' give 0x60 | 0x07 = 0x67. The OR relies on the
        // bytes starting at zero.
        id.bytes[nibble / 2] |= static_cast<uint8_t>(hex_value(c) << (nibble % 2 == 0 ? 4 : 0));
        ++nibble;
    }
    if (nibble != 32) return std::unexpected(false);
    return id;
}

// Explains why a text fits no form. Offsets are byte offsets in the whole text, from 0.
std::string explain_failure(std::string_view text) {
    std::string_view body = text;
    size_t offset = 0;
    bool simple = true;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        body = text.substr(1, text.size() - 2);
        offset = 1;
        simple = false;
    } else if (text.starts_with("urn:uuid:")) {
        body = text.substr(9);
        offset = 9;
        simple = false;
    }
    size_t hyphens = 0;
    size_t bounds[4] = {0, 0, 0, 0};
    for (size_t i = 0; i < body.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c == '-') {
            // Hyphens past the fourth are counted for the message but have no slot in bounds.
            if (hyphens < 4) bounds[hyphens] = i;
            ++hyphens;
        } else if (!is_hex(static_cast<char>(c))) {
            // Report the whole UTF-8 character, not just its first byte.
            size_t len = 1;
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            // A character cut off by the end of the body is reported with the bytes that are left.
            len = std::min(len, body.size() - i);
            return "invalid character: found `" + std::string(body.substr(i, len)) + "` at " +
                   std::to_string(i + offset);
        }
    }
    // Braced or prefixed text without hyphens skips this and is reported as having one group.
    if (hyphens == 0 && simple) return "invalid length: found " + std::to_string(text.size());
    if (hyphens != 4) return "invalid group count: expected 5, found " + std::to_string(hyphens + 1);
    for (size_t g = 0; g < 4; ++g) {
        // Group g must end one before the next start. A first hyphen at 7 instead of 9 - 1 = 8
        // reports group 0 with 7 digits.
        if (bounds[g] != kGroupStarts[g + 1] - 1) {
            const size_t start = g == 0 ? 0 : bounds[g - 1] + 1;
            return "invalid group length in group " + std::to_string(g) + ": expected " +
                   std::to_string(kGroupLengths[g]) + ", found " + std::to_string(bounds[g] - start);
        }
    }
    // With all four hyphens in place the last group starts at 24, so the size alone judges it: 35
    // - 24 = 11 found.
    if (body.size() != 36)
        return "invalid group length in group 4: expected 12, found " +
               std::to_string(body.size() - kGroupStarts[4]);
    return "failed to parse a UUID";
}

} // namespace

std::string format_uuid(const Uuid& id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[id.bytes[i] >> 4]);
        out.push_back(kDigits[id.bytes[i] & 0xF]);
    }
    return out;
}

std::expected<Uuid, std::string> parse_uuid(std::string_view text) {
    // Starts as a failure, so an unlisted length or a wrong wrapper falls through to the
    // explanation.
    std::expected<Uuid, bool> id = std::unexpected(false);
    switch (text.size()) {
    case 32: id = read_digits(text, false); break;
    case 36: id = read_digits(text, true); break;
    case 38:
        if (text.front() == '{' && text.back() == '}') id = read_digits(text.substr(1, 36), true);
        break;
    case 45:
        if (text.starts_with("urn:uuid:")) id = read_digits(text.substr(9), true);
        break;
    default: break;
    }
    if (id) return *id;
    return std::unexpected(explain_failure(text));
}

Uuid random_uuid_v4() {
    Uuid id;
    size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop continues behind those already
    // filled.
    while (filled < id.bytes.size()) {
        const ssize_t got = ::getrandom(id.bytes.data() + filled, id.bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // No weaker fallback: without the system's random source the request cannot go on,
            // and the request handler reports the fault.
            throw std::system_error(errno, std::generic_category(), "the system's random source failed");
        }
        filled += static_cast<size_t>(got);
    }
    // The upper nibble is replaced and the lower stays random: 0xFF becomes 0x4F.
    id.bytes[6] = static_cast<uint8_t>((id.bytes[6] & 0x0F) | 0x40); // version 4
    id.bytes[8] = static_cast<uint8_t>((id.bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    return id;
}
