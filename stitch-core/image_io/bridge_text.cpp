/*
 * Turns text into and out of the decode bridge's C strings, passing both directions through
 * lossy_utf8_text.
 */
#include "image_io/bridge_text.h"

#include <cstring>

#include "protocol/utf8.h"

WorkerResult<std::string> dng_path_to_c_string(std::string_view path) {
    std::string text = lossy_utf8_text(path);
    // A C string reader stops at the first NUL, so "/a\0b.dng" would be opened as "/a".
    if (text.find('\0') != std::string::npos) {
        return std::unexpected(dng_decode_failed("DNG path contains a null byte"));
    }
    return text;
}

std::string text_from_c(const char* buffer, size_t buffer_len) {
    if (buffer == nullptr) return {};
    const size_t len = ::strnlen(buffer, buffer_len);
    return lossy_utf8_text(std::string_view(buffer, len));
}

std::optional<std::string> camera_text_from_c(const char* field, size_t field_len) {
    const std::string text = text_from_c(field, field_len);
    const std::string_view trimmed = trim_unicode_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    // Copied because trimmed points into text, which ends with this call.
    return std::string(trimmed);
}
