/*
 * Appends JSON text to a caller's string. A float takes two steps: shortest_digits extracts the
 * digits and the place of the decimal point, then layout arranges them in plain or exponent
 * notation within limits set by format_f32 or format_f64. An object needs begin_object, then a
 * field call per member, then end_object; the field functions all reach write_member_key, which
 * places the commas from the state kept in JsonObjectWriter.
 */
#include "protocol/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace {

// The value is 0.DIGITS times ten to the power of point: 1234.5 has digits "12345" and point 4,
// 0.00025 has digits "25" and point -3.
struct DecimalDigits {
    bool negative = false;
    std::string digits; // significant digits, no leading or trailing zeros (except "0")
    int point = 0;      // the decimal point stands after this many digits (may be <= 0 or > size)
};

// Shortest round-trip digits of a finite value, from the scientific form "d.ddde±xx".
template <class Float> DecimalDigits shortest_digits(Float value) {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // the conversion always fits and its error code needs no check.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
    DecimalDigits d;
    if (!text.empty() && text.front() == '-') {
        d.negative = true;
        text.remove_prefix(1);
    }
    // Relies on a finite value: the text of an infinity has no exponent mark, and its letters
    // would be collected as digits.
    const size_t e = text.find('e');
    for (char c : text.substr(0, e))
        if (c != '.') d.digits.push_back(c);
    int exponent = 0;
    std::string_view exp_text = text.substr(e + 1);
    // std::from_chars accepts a minus sign but not a plus; with the plus left in, "+13" would not
    // parse and the exponent would stay 0.
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
    // Scientific form has one digit before the point, hence the 1: 1.5e+13 gives point 14.
    d.point = exponent + 1;
    return d;
}

// Plain notation while the point lies within (min_point, max_point], else exponent notation.
// `signed_exponent` writes "e+13" rather than "e13".
std::string layout(const DecimalDigits& d, int min_point, int max_point, bool signed_exponent) {
    std::string out = d.negative ? "-" : "";
    const int length = static_cast<int>(d.digits.size());
    if (d.digits == "0") return out + "0.0";
    // Whole numbers are padded with zeros up to the point. With a max_point of 13, 1e12 has point
    // 13 and gets twelve zeros and ".0", while 1e13 has point 14 and falls through to exponent
    // notation.
    if (length <= d.point && d.point <= max_point) {
        out += d.digits;
        out.append(static_cast<size_t>(d.point - length), '0');
        out += ".0";
    } else if (0 < d.point && d.point <= max_point) {
        out += d.digits.substr(0, static_cast<size_t>(d.point));
        out += '.';
        // min_point itself is excluded. With -6, 1e-6 has point -5 and becomes "0." plus five
        // zeros and "1"; 1e-7 has point -6 and is written with an exponent.
        out += d.digits.substr(static_cast<size_t>(d.point));
    } else if (min_point < d.point && d.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-d.point), '0');
        out += d.digits;
    } else {
        out += d.digits.substr(0, 1);
        // A single digit gets no decimal point, so "1e-7" but "1.5e-7".
        if (length > 1) {
            out += '.';
            out += d.digits.substr(1);
        }
        out += 'e';
        if (signed_exponent && d.point - 1 >= 0) out += '+';
        out += std::to_string(d.point - 1);
    }
    return out;
}

} // namespace

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        // Where char is signed, UTF-8 bytes would be negative and pass the test for control
        // characters below; as unsigned they are 0x80 or more and are copied unchanged.
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                // The high and low four bits each give one hex digit: 0x1f is written as 1 and f.
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

// The value stays a float down to std::to_chars, which picks the shortest digits for that type.
// Widened to double first, 0.1f would come out as 0.10000000149011612.
std::string format_f32(float value) { return layout(shortest_digits(value), -6, 13, true); }
std::string format_f64(double value) { return layout(shortest_digits(value), -5, 16, false); }

// The writer holds a reference to out, so the string must outlive it.
JsonObjectWriter begin_object(std::string& out) {
    out.push_back('{');
    return JsonObjectWriter{out, false};
}

void end_object(JsonObjectWriter& object) { object.out.push_back('}'); }

void write_member_key(JsonObjectWriter& object, std::string_view key) {
    if (object.has_member) object.out.push_back(',');
    append_json_string(object.out, key);
    object.out.push_back(':');
    // Set before the value exists, so the caller must append exactly one value before the next
    // key.
    object.has_member = true;
}

void write_text_field(JsonObjectWriter& object, std::string_view key, std::string_view value) {
    write_member_key(object, key);
    append_json_string(object.out, value);
}

void write_optional_text_field(JsonObjectWriter& object, std::string_view key,
                               const std::optional<std::string>& value) {
    // The key is written even when the value is absent, so readers see an explicit null rather
    // than a missing member.
    write_member_key(object, key);
    if (value) append_json_string(object.out, *value);
    else object.out += "null";
}

void write_uuid_field(JsonObjectWriter& object, std::string_view key, const Uuid& value) {
    write_member_key(object, key);
    append_json_string(object.out, format_uuid(value));
}

void write_optional_uuid_field(JsonObjectWriter& object, std::string_view key,
                               const std::optional<Uuid>& value) {
    write_member_key(object, key);
    if (value) append_json_string(object.out, format_uuid(*value));
    else object.out += "null";
}

void write_f32_field(JsonObjectWriter& object, std::string_view key, float value) {
    write_member_key(object, key);
    object.out += std::isfinite(value) ? format_f32(value) : "null";
}

void write_optional_f32_field(JsonObjectWriter& object, std::string_view key,
                              const std::optional<float>& value) {
    write_member_key(object, key);
    object.out += (value && std::isfinite(*value)) ? format_f32(*value) : "null";
}

void write_bool_field(JsonObjectWriter& object, std::string_view key, bool value) {
    write_member_key(object, key);
    object.out += value ? "true" : "false";
}

void write_u8_field(JsonObjectWriter& object, std::string_view key, uint8_t value) {
    write_u32_field(object, key, value);
}

void write_u16_field(JsonObjectWriter& object, std::string_view key, uint16_t value) {
    write_u32_field(object, key, value);
}

void write_u32_field(JsonObjectWriter& object, std::string_view key, uint32_t value) {
    write_member_key(object, key);
    // The largest value, 4294967295, has ten digits, so 16 characters are enough.
    char buffer[16];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    object.out.append(buffer, result.ptr);
}
