#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// A 128-bit identifier. Written as 36 lower-case hyphenated characters; read in the simple
// (32 digits), hyphenated, braced and "urn:uuid:" forms, hex digits of either case.
struct Uuid {
    std::array<uint8_t, 16> bytes{};
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

inline constexpr Uuid kNilUuid{};

// 8-4-4-4-12 lower-case hex digits joined by "-".
std::string format_uuid(const Uuid& id);

// Error text is the reader's description of the fault, e.g. "invalid length: found 3"
// (callers add their own "UUID parsing failed: " prefix).
std::expected<Uuid, std::string> parse_uuid(std::string_view text);

// A fresh random version-4 identifier.
Uuid random_uuid_v4();
