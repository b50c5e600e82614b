/*
 * Parses JSON text by recursive descent: read_json_value looks at the first byte after white space
 * and hands over to a reader for that kind of value, and arrays and objects call it again for
 * their children. Each step shares one JsonReader, whose index moves forward through the input and
 * whose depth counter bounds the recursion. The first failure is passed up unchanged as a
 * JsonError carrying line and column. count_json_children can run beforehand to fill child_counts,
 * which is consumed in the order brackets open. A caller that wants exactly one value finishes
 * with expect_end_of_input.
 */
#include "protocol/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "protocol/json_writer.h"
#include "protocol/utf8.h"

namespace {

// The end-of-input text depends on what was due when the input stopped: "[1" ends where a comma or
// bracket was due and reports a list, while "[1," ends where an item was due and reports a value.
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// Positions are 64-bit: a line on standard input may run past 4 GiB.
JsonError error_at_index(const JsonReader& reader, size_t index, std::string message) {
    const std::string_view before = reader.input.substr(0, index);
    const auto* last_newline =
        before.empty() ? nullptr
                       : static_cast<const char*>(memrchr(before.data(), '\n', before.size()));
    const size_t line_start =
        last_newline == nullptr ? 0 : static_cast<size_t>(last_newline - before.data()) + 1;
    // Counts newlines over the whole prefix, which is affordable because it happens only when an
    // error is built, so the reader keeps no running line number.
    const auto earlier_lines = std::count(before.data(), before.data() + line_start, '\n');
    return JsonError{std::move(message), 1 + static_cast<uint64_t>(earlier_lines),
                     index - line_start};
}

bool at_end(const JsonReader& reader) { return reader.index >= reader.input.size(); }
// Does no bounds check; at_end must be false before the call.
char peek_byte(const JsonReader& reader) { return reader.input[reader.index]; }

// Matches the rest of a literal whose first letter the caller has consumed. Each byte is consumed
// before it is compared, so the column of an error includes the mismatching byte: "nxll" fails at
// column 2.
std::expected<void, JsonError> read_ident(JsonReader& reader, std::string_view rest) {
    for (char expected : rest) {
        if (at_end(reader)) return std::unexpected(error_here(reader, kEofValue));
        const char c = reader.input[reader.index++];
        if (c != expected) return std::unexpected(error_here(reader, kExpectedIdent));
    }
    return {};
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Value of a decimal text that from_chars reported out of range: overflow or underflow? The
// decimal exponent of the leading nonzero digit decides. The written exponent is read saturated
// and never added to the point shift (bounded by the text's length), so no exponent, however
// long or large, can overflow the sum; a zero significand is zero whatever its exponent.
bool is_overflow(std::string_view text) {
    const size_t e = text.find_first_of("eE");
    int64_t exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = text.substr(e + 1);
        const bool negative_exponent = digits.starts_with('-');
        if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
        for (char c : digits) {
            const int64_t digit = c - '0';
            // Tests before multiplying, so the sum cannot overflow; once saturated, the value
            // stays at INT64_MAX for all further digits. Negating INT64_MAX below is also
            // representable.
            exponent = exponent > (INT64_MAX - digit) / 10 ? INT64_MAX : exponent * 10 + digit;
        }
        if (negative_exponent) exponent = -exponent;
    }
    // Position of the first non-zero digit relative to the decimal point.
    const std::string_view mantissa = text.substr(0, e);
    // Becomes the power of ten that goes with a significand written as 0.ddd with a nonzero first
    // digit: 1 for "1", 3 for "123.4", -2 for "0.001".
    int64_t point_shift = 0;
    bool seen_point = false;
    bool seen_nonzero = false;
    for (char c : mantissa) {
        if (c == '.') {
            seen_point = true;
        } else if (is_digit(c)) {
            if (!seen_nonzero && c != '0') seen_nonzero = true;
            if (seen_nonzero && !seen_point) ++point_shift;
            if (!seen_nonzero && seen_point) --point_shift;
        }
    }
    // Compares exponent + point_shift with zero without forming the sum. "1e400" gives 400 > -1,
    // an overflow; "0.001e-400" gives -400 > 2, which is false, so an underflow.
    return seen_nonzero && exponent > -point_shift;
}

// Checks the JSON grammar byte by byte while gathering the integer part, then picks the narrowest
// fitting form: unsigned, signed, or float for everything else. The caller must have peeked a '-'
// or a digit, since the first byte is read without an end check.
std::expected<JsonValue, JsonError> read_number(JsonReader& reader) {
    const size_t start = reader.index;
    bool negative = false;
    if (peek_byte(reader) == '-') {
        negative = true;
        ++reader.index;
    }
    if (at_end(reader)) return std::unexpected(error_here(reader, kEofValue));
    const char first = reader.input[reader.index++];
    bool integral = true;
    bool u64_overflow = false;
    uint64_t significand = 0;
    if (first == '0') {
        // A leading zero must stand alone before any point or exponent, so "01" is refused here
        // rather than read as 0 with a character left over.
        if (!at_end(reader) && is_digit(peek_byte(reader)))
            return std::unexpected(error_at_peek(reader, kInvalidNumber));
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<uint64_t>(first - '0');
        while (!at_end(reader) && is_digit(peek_byte(reader))) {
            const uint64_t digit = static_cast<uint64_t>(peek_byte(reader) - '0');
            // The flag is never cleared, because a later, smaller digit may pass the test again
            // and leave a meaningless significand. After 1844674407370955161 a digit 5 still fits,
            // giving UINT64_MAX, while a 6 sets the flag.
            if (significand > (UINT64_MAX - digit) / 10) u64_overflow = true;
            else significand = significand * 10 + digit;
            ++reader.index;
        }
    } else {
        return std::unexpected(error_here(reader, kInvalidNumber));
    }
    if (!at_end(reader) && peek_byte(reader) == '.') {
        integral = false;
        ++reader.index;
        bool any_digit = false;
        while (!at_end(reader) && is_digit(peek_byte(reader))) {
            ++reader.index;
            any_digit = true;
        }
        // At least one digit must follow the point. "1." at the end of input reports a missing
        // value, "1.x" an invalid number.
        if (!any_digit) {
            if (at_end(reader)) return std::unexpected(error_at_peek(reader, kEofValue));
            return std::unexpected(error_at_peek(reader, kInvalidNumber));
        }
    }
    if (!at_end(reader) && (peek_byte(reader) == 'e' || peek_byte(reader) == 'E')) {
        integral = false;
        ++reader.index;
        if (!at_end(reader) && (peek_byte(reader) == '+' || peek_byte(reader) == '-')) ++reader.index;
        if (at_end(reader)) return std::unexpected(error_here(reader, kEofValue));
        const char c = reader.input[reader.index++];
        if (!is_digit(c)) return std::unexpected(error_here(reader, kInvalidNumber));
        while (!at_end(reader) && is_digit(peek_byte(reader))) ++reader.index;
    }
    if (integral && !u64_overflow) {
        if (!negative) return JsonValue::from_unsigned(significand);
        // "-0" and magnitudes beyond the signed range are floats.
        if (significand != 0 && significand <= static_cast<uint64_t>(INT64_MAX) + 1) {
            // The magnitude 2^63 has no positive int64_t counterpart, so it maps straight to
            // INT64_MIN; casting and then negating it would overflow.
            return JsonValue::from_signed(significand == static_cast<uint64_t>(INT64_MAX) + 1
                                              ? INT64_MIN
                                              : -static_cast<int64_t>(significand));
        }
    }
    // Reached by fractions, exponents, "-0" and integers too large for 64 bits. The whole text is
    // converted again from its start, sign included, so the partial significand plays no part:
    // 18446744073709551616 becomes a float.
    const std::string_view text = reader.input.substr(start, reader.index - start);
    double parsed = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars gives the same code for too large and too small and leaves parsed untouched, so
    // the text itself must tell them apart. Only overflow is an error.
    if (result.ec == std::errc::result_out_of_range) {
        if (is_overflow(text.substr(negative ? 1 : 0)))
            return std::unexpected(error_here(reader, kNumberOutOfRange));
        // Underflow rounds to zero and keeps the sign: "-1e-400" yields -0.0.
        parsed = negative ? -0.0 : 0.0;
    }
    return JsonValue::from_float(parsed);
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::expected<uint32_t, JsonError> read_hex4(JsonReader& reader) {
    // With fewer than four bytes left, the index jumps to the end so that the error points there.
    // The subtraction cannot wrap because index never passes the input size.
    if (reader.input.size() - reader.index < 4) {
        reader.index = reader.input.size();
        return std::unexpected(error_here(reader, kEofString));
    }
    uint32_t value = 0;
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(reader.input[reader.index + static_cast<size_t>(i)]);
        if (d < 0) ok = false;
        value = value * 16 + static_cast<uint32_t>(d < 0 ? 0 : d);
    }
    // All four bytes are consumed even when one is not a hex digit, so the error column falls
    // after the fourth byte, whichever was bad.
    reader.index += 4;
    if (!ok) return std::unexpected(error_here(reader, kInvalidEscape));
    return value;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; read_unicode_escape sees to both.
// 0x20AC takes the three-byte branch and becomes E2 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::expected<void, JsonError> read_unicode_escape(JsonReader& reader, std::string& out) {
    auto first = read_hex4(reader);
    if (!first) return std::unexpected(first.error());
    const uint32_t n = *first;
    if (n >= 0xDC00 && n <= 0xDFFF) return std::unexpected(error_here(reader, kLoneLeadingSurrogate));
    if (n < 0xD800 || n > 0xDBFF) {
        append_utf8(out, n);
        return {};
    }
    for (char expected : {'\\', 'u'}) {
        if (at_end(reader)) return std::unexpected(error_here(reader, kEofString));
        const char c = reader.input[reader.index++];
        if (c != expected) return std::unexpected(error_here(reader, kUnexpectedEndOfHexEscape));
    }
    auto second = read_hex4(reader);
    if (!second) return std::unexpected(second.error());
    if (*second < 0xDC00 || *second > 0xDFFF)
        return std::unexpected(error_here(reader, kLoneLeadingSurrogate));
    append_utf8(out, (((n - 0xD800) << 10) | (*second - 0xDC00)) + 0x10000);
    return {};
}

std::expected<JsonValue, JsonError> read_array(JsonReader& reader) {
    // Must come before the bracket is consumed, because the error is placed one byte past index
    // and should count that bracket.
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '['
    // Takes its count before any item is read; nested containers take theirs in turn, which keeps
    // next_container in step with the order of opening brackets.
    JsonChildren<JsonValue> items(take_child_count(reader));
    bool first = true;
    while (true) {
        std::optional<char> peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, kEofList));
        // Only reached with ']' for an empty array or after an item, since a ']' right after a
        // comma is caught below as a trailing comma.
        if (*peek == ']') break;
        if (!first) {
            if (*peek != ',') return std::unexpected(error_at_peek(reader, kExpectedListCommaOrEnd));
            ++reader.index;
            peek = skip_whitespace(reader);
            if (!peek) return std::unexpected(error_at_peek(reader, kEofValue));
            if (*peek == ']') return std::unexpected(error_at_peek(reader, kTrailingComma));
        }
        first = false;
        auto item = read_json_value(reader);
        if (!item) return std::unexpected(item.error());
        items.push(std::move(*item));
    }
    ++reader.index; // ']'
    // Depth is given back only on success. An error return leaves it lowered, so a reader that has
    // failed should not be used for more values.
    leave_nesting(reader);
    return JsonValue::from_items(std::move(items));
}

// Follows the same loop as read_array, with a quoted key and a colon before each value. Input that
// ends between key and colon is reported as an unfinished object.
std::expected<JsonValue, JsonError> read_object(JsonReader& reader) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '{'
    JsonChildren<JsonMember> members(take_child_count(reader));
    bool first = true;
    while (true) {
        std::optional<char> peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, kEofObject));
        if (*peek == '}') break;
        if (!first) {
            if (*peek != ',') return std::unexpected(error_at_peek(reader, kExpectedObjectCommaOrEnd));
            ++reader.index;
            peek = skip_whitespace(reader);
            if (!peek) return std::unexpected(error_at_peek(reader, kEofValue));
            if (*peek == '}') return std::unexpected(error_at_peek(reader, kTrailingComma));
        }
        first = false;
        if (*peek != '"') return std::unexpected(error_at_peek(reader, kKeyMustBeString));
        ++reader.index;
        auto key = read_json_string_body(reader);
        if (!key) return std::unexpected(key.error());
        const std::optional<char> colon = skip_whitespace(reader);
        if (!colon) return std::unexpected(error_at_peek(reader, kEofObject));
        if (*colon != ':') return std::unexpected(error_at_peek(reader, kExpectedColon));
        ++reader.index;
        auto member = read_json_value(reader);
        if (!member) return std::unexpected(member.error());
        // Pairs are pushed in text order without comparing keys, so a repeated key reaches
        // from_members as separate members.
        members.push(JsonMember{JsonValue::from_string(*key), std::move(*member)});
    }
    ++reader.index; // '}'
    leave_nesting(reader);
    return JsonValue::from_members(std::move(members));
}

// Rust's `{:?}` escaping of one character inside a quoted string.
void append_debug_char(std::string& out, uint32_t cp, std::string_view bytes) {
    switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case 0: out += "\\0"; return;
    default: break;
    }
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", cp);
        out += buffer;
        return;
    }
    out += bytes;
}

} // namespace

std::string to_text(const JsonError& error) {
    if (error.line == 0) return error.message;
    return error.message + " at line " + std::to_string(error.line) + " column " +
           std::to_string(error.column);
}

std::optional<char> skip_whitespace(JsonReader& reader) {
    while (!at_end(reader)) {
        const char c = peek_byte(reader);
        // The byte returned is not consumed; callers advance index themselves once they accept it.
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++reader.index;
    }
    return std::nullopt;
}

JsonError error_here(const JsonReader& reader, std::string message) {
    return error_at_index(reader, reader.index, std::move(message));
}

JsonError error_at_peek(const JsonReader& reader, std::string message) {
    // Counts the peeked byte as if read: in "[1 x" index is 3 at the x, giving column 4. At the
    // end of input there is no such byte, so the position is clamped to the input size.
    return error_at_index(reader, std::min(reader.input.size(), reader.index + 1), std::move(message));
}

std::expected<void, JsonError> enter_nesting(JsonReader& reader) {
    // Starting from 128, the 127th open level leaves 1 and passes; the 128th reaches 0 and fails.
    // This is what bounds the recursion of read_json_value.
    if (--reader.remaining_depth == 0) return std::unexpected(error_at_peek(reader, kRecursionLimit));
    return {};
}

void leave_nesting(JsonReader& reader) { ++reader.remaining_depth; }

// Decodes escapes into a new string and copies other bytes as they are. UTF-8 is checked once on
// the finished result, so such an error is positioned after the closing quote, not at the bad
// byte.
std::expected<std::string, JsonError> read_json_string_body(JsonReader& reader) {
    std::string out;
    while (true) {
        if (at_end(reader)) return std::unexpected(error_here(reader, kEofString));
        const char c = reader.input[reader.index];
        if (c == '"') {
            ++reader.index;
            break;
        }
        if (c == '\\') {
            ++reader.index;
            if (at_end(reader)) return std::unexpected(error_here(reader, kEofString));
            const char escape = reader.input[reader.index++];
            switch (escape) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                if (auto ok = read_unicode_escape(reader, out); !ok) return std::unexpected(ok.error());
                break;
            default: return std::unexpected(error_here(reader, kInvalidEscape));
            }
            continue;
        }
        // The cast matters where char is signed: bytes from 0x80 up would be negative and be taken
        // for control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
            // Consumes the byte so that the position includes it. For a raw line feed this moves
            // the error to column 0 of the next line.
            ++reader.index;
            return std::unexpected(error_here(reader, kControlCharacter));
        }
        out.push_back(c);
        ++reader.index;
    }
    // Byte input may hold any bytes; a string must still be UTF-8 text.
    if (!is_valid_utf8(out)) return std::unexpected(error_here(reader, kInvalidCodePoint));
    return out;
}

// Stops right after the value and does not judge what follows: "truex" yields true and leaves the
// x for the enclosing container or expect_end_of_input to refuse.
std::expected<JsonValue, JsonError> read_json_value(JsonReader& reader) {
    const std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, kEofValue));
    switch (*peek) {
    case 'n':
        ++reader.index;
        if (auto ok = read_ident(reader, "ull"); !ok) return std::unexpected(ok.error());
        return JsonValue{};
    case 't':
    case 'f': {
        ++reader.index;
        const bool truth = *peek == 't';
        if (auto ok = read_ident(reader, truth ? "rue" : "alse"); !ok)
            return std::unexpected(ok.error());
        return JsonValue::from_bool(truth);
    }
    case '"': {
        ++reader.index;
        auto text = read_json_string_body(reader);
        if (!text) return std::unexpected(text.error());
        return JsonValue::from_string(*text);
    }
    case '[': return read_array(reader);
    case '{': return read_object(reader);
    default:
        if (*peek == '-' || is_digit(*peek)) return read_number(reader);
        return std::unexpected(error_at_peek(reader, kExpectedValue));
    }
}

std::expected<void, JsonError> expect_end_of_input(JsonReader& reader) {
    // Tests whether a byte was found, not its value, so a trailing NUL byte is refused too.
    if (skip_whitespace(reader)) return std::unexpected(error_at_peek(reader, kTrailingCharacters));
    return {};
}

namespace {

// Rust-style quoting of a text for the descriptions: "string \"a\\\"b\"".
std::string describe_string(std::string_view text) {
    std::string out = "\"";
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, which relies on the text being UTF-8; the clamp
        // on the next line keeps a cut-off sequence within bounds.
        size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        len = std::min(len, text.size() - i);
        // Strips the length bits from the lead byte: the mask is 0x1F for two bytes, 0x0F for
        // three, 0x07 for four. C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
        uint32_t cp = len == 1 ? c : c & (0xFFu >> (len + 1));
        for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        append_debug_char(out, cp, text.substr(i, len));
        i += len;
    }
    out += "\"";
    return out;
}

} // namespace

// Scalars are shown with their value, containers only by kind, so the text does not grow with the
// contents of an array or object.
std::string describe_json_value(const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Kind::Unsigned: return "integer `" + std::to_string(value.as_unsigned()) + "`";
    case JsonValue::Kind::Signed: return "integer `" + std::to_string(value.as_signed()) + "`";
    case JsonValue::Kind::Float: return "floating point `" + format_f64(value.as_float()) + "`";
    case JsonValue::Kind::String: return "string " + describe_string(value.as_string());
    case JsonValue::Kind::Array: return "sequence";
    case JsonValue::Kind::Object: return "map";
    }
    return "";
}

// Returns counts in the order brackets open, the order in which take_child_count hands them out.
// "[1,[2,3],{}]" gives 3, 2, 0.
std::vector<uint32_t> count_json_children(std::string_view input) {
    // A child begins at the first token after the opening bracket or after a comma, so stray
    // commas in malformed text never inflate a count.
    struct Open {
        // An index stays valid when counts grows and reallocates; a pointer would not.
        size_t container; // index into counts
        bool expecting_child;
    };
    constexpr size_t kMaxDepth = 128; // the reader's own limit
    std::vector<uint32_t> counts;
    std::vector<Open> open;
    open.reserve(kMaxDepth);
    bool in_string = false;
    // Counts only the first token after a bracket or comma, then clears the flag. Later digits of
    // a number, or an object's value after its key, therefore add nothing: {"a":1} counts one
    // child.
    const auto token_starts = [&] {
        if (open.empty() || !open.back().expecting_child) return;
        open.back().expecting_child = false;
        uint32_t& count = counts[open.back().container];
        if (count < UINT32_MAX) ++count;
    };
    for (size_t i = 0; i < input.size(); ++i) {
        const char c = input[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
        case '"':
            token_starts();
            in_string = true;
            break;
        case '[':
        case '{':
            // The new container is itself a child of the enclosing one, so it must be counted
            // before it is pushed and becomes the top of the stack.
            token_starts();
            if (open.size() == kMaxDepth) return counts;
            counts.push_back(0);
            open.push_back(Open{counts.size() - 1, true});
            break;
        case ']':
        case '}':
            if (open.empty()) return counts;
            // Either closing bracket pops, without checking that it matches the opening one;
            // read_array and read_object refuse a mismatch themselves.
            open.pop_back();
            break;
        case ',':
            if (!open.empty()) open.back().expecting_child = true;
            break;
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case ':':
            break;
        default:
            token_starts();
            break;
        }
    }
    return counts;
}

uint32_t take_child_count(JsonReader& reader) {
    // Advances even when no count is known, and must be called exactly once per container, in
    // opening order; a skipped or extra call would shift the counts of all later containers.
    const size_t k = reader.next_container++;
    return k < reader.child_counts.size() ? reader.child_counts[k] : 0;
}
