#pragma once

// The worker's strict JSON reader. It reads RFC 8259 text with the error texts and positions
// the protocol's callers expect: "<problem> at line L column C", where C is the byte offset
// within line L of the byte the reader stopped at (0 when the line was not entered). Nesting is
// limited to 127 levels. Strings are checked for valid UTF-8 and unpaired surrogates.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_value.h"

struct JsonError {
    std::string message;
    uint64_t line = 0; // 0: no position known
    uint64_t column = 0;
};

// The message, followed by " at line L column C" when a position is known.
std::string to_text(const JsonError& error);

struct JsonReader {
    std::string_view input;
    size_t index = 0;
    int remaining_depth = 128;
    // Optional: the number of children of each array and object, in the order their brackets
    // open in the text (count_json_children). Containers past the end of the list get none.
    std::vector<uint32_t> child_counts{};
    size_t next_container = 0;
};

// One quick pass over the text that counts the children of every array and object, so that the
// reader can allocate each container once at its exact size. Stops at the nesting limit (the
// reader refuses what lies deeper) and never fails: malformed text only gives wrong counts,
// which cost a reallocation, never a wrong value.
std::vector<uint32_t> count_json_children(std::string_view input);
// The count for the container whose bracket is being entered now; 0 when unknown.
uint32_t take_child_count(JsonReader& reader);

// Skips white space (space, tab, line feed, carriage return) and peeks at the next byte.
std::optional<char> skip_whitespace(JsonReader& reader);
// An error positioned at the last byte read, or at the byte looked at next.
JsonError error_here(const JsonReader& reader, std::string message);
JsonError error_at_peek(const JsonReader& reader, std::string message);

// Reads one value after white space.
std::expected<JsonValue, JsonError> read_json_value(JsonReader& reader);
// Reads a string's body and closing quote; the opening quote has been consumed.
std::expected<std::string, JsonError> read_json_string_body(JsonReader& reader);
// Only white space may follow the value: else "trailing characters".
std::expected<void, JsonError> expect_end_of_input(JsonReader& reader);
// Enters one level of nesting at a "[" or "{" that has been peeked, not yet consumed.
std::expected<void, JsonError> enter_nesting(JsonReader& reader);
void leave_nesting(JsonReader& reader);

// How a value is named in "invalid type" and "invalid value" texts: "integer `1`", "map", ...
std::string describe_json_value(const JsonValue& value);
