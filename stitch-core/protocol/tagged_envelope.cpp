/*
 * Splits a tagged object or array into the index of its variant and the buffered remainder.
 * read_tagged_envelope looks at the first character and picks the object or array reader; both use
 * read_tag for the tag and read_json_value for the rest. They share one JsonReader, whose index
 * moves forward as text is consumed, so the order of reads and checks decides both which error
 * wins and the position it reports. The two flags in EnvelopeRules change that order for
 * particular tag errors.
 */
#include "protocol/tagged_envelope.h"

#include <optional>
#include <string>
#include <utility>

#include "protocol/decode_errors.h"

namespace {

using TagResult = std::expected<size_t, JsonError>;
using EnvelopeResult = std::expected<TaggedEnvelope, JsonError>;

// The tag value: a string naming one of the variants. Errors are positioned after the value read
// (or, by the rules, before a "[" or "{" that is not read at all).
TagResult read_tag(JsonReader& reader, const EnvelopeRules& rules) {
    const std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
    if (*peek == '"') {
        // Steps over the opening quote, since read_json_string_body starts inside the string.
        ++reader.index;
        auto name = read_json_string_body(reader);
        if (!name) return std::unexpected(std::move(name.error()));
        // The position in rules.tags is the result, so reordering that list renumbers the variants
        // for whoever uses the index.
        for (size_t i = 0; i < rules.tags.size(); ++i)
            if (*name == rules.tags[i]) return i;
        return std::unexpected(error_here(reader, unknown_variant(*name, rules.tags)));
    }
    if (rules.judge_bracketed_tag_unread && (*peek == '[' || *peek == '{')) {
        // An empty value of the right kind is enough for invalid_type to name what was found. The
        // bracket is not consumed, so faults inside it go unnoticed in favour of this error.
        const JsonValue shape = *peek == '[' ? JsonValue::from_items(JsonChildren<JsonValue>{})
                                             : JsonValue::from_members(JsonChildren<JsonMember>{});
        return std::unexpected(error_here(reader, invalid_type(shape, "variant identifier")));
    }
    // Reading the value whole means that malformed text fails with its own syntax error before the
    // wrong type is reported.
    auto value = read_json_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(error_here(reader, invalid_type(*value, "variant identifier")));
}

EnvelopeResult read_object_envelope(JsonReader& reader, const EnvelopeRules& rules) {
    // Entering can be refused, and then nothing has been consumed. On success it is paired with
    // leave_nesting after the closing brace.
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '{'
    std::optional<size_t> tag;
    JsonChildren<JsonMember> rest(take_child_count(reader));
    bool first = true;
    while (true) {
        std::optional<char> peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing an object"));
        if (*peek == '}') break;
        // A comma is required before each member but the first, and must be followed by another
        // one: {"a":1,} stops at the brace with "trailing comma". A leading comma, as in {,"a":1},
        // falls through to the key check instead.
        if (!first) {
            if (*peek != ',') return std::unexpected(error_at_peek(reader, "expected `,` or `}`"));
            ++reader.index;
            peek = skip_whitespace(reader);
            if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
            if (*peek == '}') return std::unexpected(error_at_peek(reader, "trailing comma"));
        }
        first = false;
        if (*peek != '"') return std::unexpected(error_at_peek(reader, "key must be a string"));
        ++reader.index;
        auto key = read_json_string_body(reader);
        if (!key) return std::unexpected(std::move(key.error()));
        const bool is_tag = *key == rules.tag_key;
        // Checked before the colon, so a repeated tag fails whatever follows its key, even a
        // missing colon or a bad value.
        if (is_tag && tag) {
            // The flag is tested first because skip_whitespace moves the reader: with the flag off
            // the error stays right after the key. With it on, `"action"  }` reports after the
            // brace, while `"action" :` reports at the colon.
            if (rules.repeated_tag_reported_after_close && skip_whitespace(reader) == '}')
                ++reader.index;
            return std::unexpected(error_here(reader, duplicate_field(rules.tag_key)));
        }
        const std::optional<char> colon = skip_whitespace(reader);
        if (!colon) return std::unexpected(error_at_peek(reader, "EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(error_at_peek(reader, "expected `:`"));
        ++reader.index;
        // The tag is kept out of the buffered members. An unknown variant fails at once, before
        // later members are read.
        if (is_tag) {
            auto read = read_tag(reader, rules);
            if (!read) return std::unexpected(std::move(read.error()));
            tag = *read;
            continue;
        }
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        // Members keep their text order, and a repeated key other than the tag is buffered twice
        // rather than refused here.
        rest.push(JsonMember{JsonValue::from_string(*key), std::move(*value)});
    }
    ++reader.index; // '}'
    leave_nesting(reader);
    // A missing tag can be known only at the closing brace, so a syntax error in any member is
    // reported in preference to it.
    if (!tag) return std::unexpected(error_here(reader, missing_field(rules.tag_key)));
    return TaggedEnvelope{*tag, JsonValue::from_members(std::move(rest))};
}

// Reads the positional form: ["x",1,2] gives the index of "x" and an Array of 1 and 2. The tag has
// to come first because nothing else marks it.
EnvelopeResult read_array_envelope(JsonReader& reader, const EnvelopeRules& rules) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '['
    // The tag is one of the counted children and is not kept.
    const uint32_t children = take_child_count(reader);
    std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a list"));
    if (*peek == ']') {
        // Consumes the bracket so that the missing tag of [] is reported after it, as in the
        // object form.
        ++reader.index;
        return std::unexpected(error_here(reader, missing_field(rules.tag_key)));
    }
    auto tag = read_tag(reader, rules);
    if (!tag) return std::unexpected(std::move(tag.error()));
    // The guard keeps a count of 0 from wrapping round to 4294967295 when the tag is subtracted.
    JsonChildren<JsonValue> rest(children > 0 ? children - 1 : 0);
    // The tag has already been read, so each further element must begin with a comma; ["x"] ends
    // at once with an empty Array.
    while (true) {
        peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a list"));
        if (*peek == ']') break;
        if (*peek != ',') return std::unexpected(error_at_peek(reader, "expected `,` or `]`"));
        ++reader.index;
        peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
        if (*peek == ']') return std::unexpected(error_at_peek(reader, "trailing comma"));
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        rest.push(std::move(*value));
    }
    ++reader.index; // ']'
    leave_nesting(reader);
    return TaggedEnvelope{*tag, JsonValue::from_items(std::move(rest))};
}

} // namespace

// The bracket is only peeked at here; the chosen reader enters the nesting level and then steps
// over it.
std::expected<TaggedEnvelope, JsonError> read_tagged_envelope(JsonReader& reader,
                                                              const EnvelopeRules& rules) {
    const std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
    if (*peek == '{') return read_object_envelope(reader, rules);
    if (*peek == '[') return read_array_envelope(reader, rules);
    // A bare string, number or literal is read to its end first, so a malformed one gives its
    // syntax error and a well-formed one the type error.
    auto value = read_json_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(error_here(
        reader, invalid_type(*value, "internally tagged enum " + std::string(rules.family))));
}
