/*
 * Builds the message texts that decoding failures carry. The functions keep no state and return a
 * new string; the first two get their wording for the offending value from describe_json_value.
 * Tests compare these texts in full, so punctuation and backticks count.
 */
#include "protocol/decode_errors.h"

#include "protocol/json_reader.h"

std::string invalid_type(const JsonValue& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_value(const JsonValue& found, std::string_view expected) {
    return "invalid value: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

// Two names are joined by "or", as in "expected `jpeg` or `dng`". Other counts take the "one of"
// list, in the order of names.
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.size() == 2)
        return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}
