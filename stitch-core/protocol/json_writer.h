#pragma once

// Compact JSON text as both programs write it: no white space, members in the caller's order,
// 32-bit floats in their shortest round-trip form, non-finite floats and absent values as null.
// Number formatting never consults the C locale.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/uuid.h"

// A JSON string: quotation mark and reverse solidus escaped, \b \t \n \f \r for those controls,
// \u00xx (lower-case hex) for the other controls; everything else, "/" and non-ASCII included,
// unchanged.
void append_json_string(std::string& out, std::string_view text);

// Shortest decimal that reads back as the same value. Plain notation with at least one digit
// after the point for ordinary magnitudes ("1.0", "0.25", "-0.0"), exponent notation outside
// them. Callers handle non-finite values.
// format_f32: the protocol's float form, plain for decimal exponents -6..12, else "1.5e+13",
// "1e-7" (the sign of a positive exponent is written). Both programs write floats with it.
// format_f64: how a number is named inside error texts ("1e20", "1.5e-7").
std::string format_f32(float value);
std::string format_f64(double value);

// One object being written: appends to `out`, remembers whether a member was written.
struct JsonObjectWriter {
    std::string& out;
    bool has_member = false;
};

JsonObjectWriter begin_object(std::string& out);
void end_object(JsonObjectWriter& object);
// Writes "," unless this is the first member, then the key and ":"; the caller writes the value.
void write_member_key(JsonObjectWriter& object, std::string_view key);

void write_text_field(JsonObjectWriter& object, std::string_view key, std::string_view value);
void write_optional_text_field(JsonObjectWriter& object, std::string_view key,
                               const std::optional<std::string>& value);
void write_uuid_field(JsonObjectWriter& object, std::string_view key, const Uuid& value);
void write_optional_uuid_field(JsonObjectWriter& object, std::string_view key,
                               const std::optional<Uuid>& value);
void write_f32_field(JsonObjectWriter& object, std::string_view key, float value);
void write_optional_f32_field(JsonObjectWriter& object, std::string_view key,
                              const std::optional<float>& value);
void write_bool_field(JsonObjectWriter& object, std::string_view key, bool value);
void write_u8_field(JsonObjectWriter& object, std::string_view key, uint8_t value);
void write_u16_field(JsonObjectWriter& object, std::string_view key, uint16_t value);
void write_u32_field(JsonObjectWriter& object, std::string_view key, uint32_t value);
