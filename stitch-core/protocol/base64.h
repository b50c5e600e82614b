#pragma once

// Strict standard base64 as the command-line request arrives: the "A–Z a–z 0–9 + /" alphabet,
// canonical "=" padding required, no white space, and no stray bits in the last symbol.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Error texts: "Invalid symbol B, offset N.", "Invalid input length: N",
// "Invalid last symbol B, offset N.", "Invalid padding" (byte values and offsets in decimal).
std::expected<std::vector<uint8_t>, std::string> decode_base64(std::string_view text);

// Standard alphabet with "=" padding, no line breaks.
std::string encode_base64(std::string_view bytes);
