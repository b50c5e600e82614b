#pragma once

// The envelope of an internally tagged family (requests, events), read straight from the text:
// an object whose tag member ("action", "event") names the variant and may stand anywhere, or an
// array whose first element is the tag. The other members, or the elements after the tag, are
// buffered for the variant's fields. Anything else fails with "invalid type: <found>, expected
// internally tagged enum <Family>". Every failure carries the position where it was found.
// The reader stops after the envelope's closing bracket; what may follow is the caller's rule.

#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/json_value.h"

struct EnvelopeRules {
    std::string_view family;  // "WorkerRequest"
    std::string_view tag_key; // "action"
    std::span<const std::string_view> tags;
    // The request reader judges a tag that opens an array or object by its bracket, unread, and
    // reports a repeated tag key past the white space (and a closing brace) after it; the event
    // reader reads such a tag whole before judging it and reports a repeat right at its key.
    bool judge_bracketed_tag_unread = false;
    bool repeated_tag_reported_after_close = false;
};

struct TaggedEnvelope {
    size_t tag = 0;   // index into EnvelopeRules::tags
    JsonValue fields; // Object of the other members, or Array of the other elements
};

std::expected<TaggedEnvelope, JsonError> read_tagged_envelope(JsonReader& reader,
                                                              const EnvelopeRules& rules);
