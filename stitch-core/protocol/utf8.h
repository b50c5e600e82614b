#pragma once

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Decodes the code point starting at `index`; returns its length in bytes, 0 when the bytes
// there are not a valid sequence.
size_t decode_utf8(std::string_view text, size_t index, uint32_t& code_point);

bool is_valid_utf8(std::string_view text);

// Tab to carriage return, space, next line, no-break space and the rest of Unicode's
// White_Space property.
bool is_unicode_white_space(uint32_t code_point);

// The text with each ill-formed sequence (its longest part that could have begun a valid one)
// replaced by one U+FFFD.
std::string lossy_utf8_text(std::string_view text);

// The text without leading and trailing Unicode white space; an invalid sequence at either end
// stops the trimming there.
std::string_view trim_unicode_white_space(std::string_view text);
