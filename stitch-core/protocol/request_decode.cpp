#include "protocol/request_decode.h"

#include <array>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

template <class T> using ValueResult = std::expected<T, std::string>;
using FieldResult = std::expected<void, std::string>;

constexpr std::array<std::string_view, 4> kActionNames = {"get_capabilities", "inspect_pair",
                                                          "render_preview", "start_export"};
constexpr std::array<std::string_view, 4> kOutputFormatNames = {"jpg", "png", "tiff", "dng"};

// ---- error texts -------------------------------------------------------------------------------

std::string invalid_type(const JsonValue& value, std::string_view expected) {
    return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const JsonValue& value, std::string_view expected) {
    return "invalid value: " + describe_json_value(value) + ", expected " + std::string(expected);
}

std::string invalid_length(size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> allowed) {
    std::string text = "unknown variant `" + std::string(name) + "`, expected one of ";
    for (size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) text += ", ";
        text += "`" + std::string(allowed[i]) + "`";
    }
    return text;
}

// ---- field types -------------------------------------------------------------------------------

template <class T> ValueResult<T> decode_unsigned(const JsonValue& value, std::string_view name) {
    constexpr uint64_t maximum = std::numeric_limits<T>::max();
    switch (value.kind()) {
    case JsonValue::Kind::Unsigned:
        if (value.as_unsigned() <= maximum) return static_cast<T>(value.as_unsigned());
        return std::unexpected(invalid_value(value, name));
    case JsonValue::Kind::Signed:
        if (value.as_signed() >= 0 && static_cast<uint64_t>(value.as_signed()) <= maximum)
            return static_cast<T>(value.as_signed());
        return std::unexpected(invalid_value(value, name));
    default: return std::unexpected(invalid_type(value, name));
    }
}

ValueResult<uint8_t> decode_u8(const JsonValue& value) { return decode_unsigned<uint8_t>(value, "u8"); }
ValueResult<uint16_t> decode_u16(const JsonValue& value) {
    return decode_unsigned<uint16_t>(value, "u16");
}
ValueResult<uint32_t> decode_u32(const JsonValue& value) {
    return decode_unsigned<uint32_t>(value, "u32");
}

// Nearest binary32, ties to even; magnitudes past the binary32 range become infinities. The
// out-of-range cases are settled by hand because a plain conversion of them is undefined in C++.
float narrow_to_f32(double value) {
    const double halfway_past_max = 0x1.ffffffp127; // FLT_MAX plus half an ulp: rounds up
    if (std::fabs(value) >= halfway_past_max) return value > 0 ? INFINITY : -INFINITY;
    if (std::fabs(value) > FLT_MAX) return value > 0 ? FLT_MAX : -FLT_MAX;
    return static_cast<float>(value);
}

ValueResult<float> decode_f32(const JsonValue& value) {
    switch (value.kind()) {
    case JsonValue::Kind::Unsigned:
        return static_cast<float>(value.as_unsigned());
    case JsonValue::Kind::Signed:
        return static_cast<float>(value.as_signed());
    case JsonValue::Kind::Float:
        return narrow_to_f32(value.as_float());
    default:
        return std::unexpected(invalid_type(value, "f32"));
    }
}

ValueResult<bool> decode_bool(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Bool)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.as_bool();
}

ValueResult<std::string> decode_text(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return std::string(value.as_string());
}

ValueResult<std::string> decode_path(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "path string"));
    return std::string(value.as_string());
}

ValueResult<Uuid> decode_uuid(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a formatted UUID string"));
    auto id = parse_uuid(value.as_string());
    if (!id) return std::unexpected("UUID parsing failed: " + id.error());
    return *id;
}

// A name as a string, or a one-entry object {"name": null | {}}.
ValueResult<OutputFormat> decode_output_format(const JsonValue& value) {
    std::string_view name;
    const JsonValue* payload = nullptr;
    if (value.kind() == JsonValue::Kind::String) {
        name = value.as_string();
    } else if (value.kind() == JsonValue::Kind::Object) {
        if (value.members().size() != 1)
            return std::unexpected(
                std::string("invalid value: map, expected map with a single key"));
        name = value.members().front().key();
        payload = &value.members().front().value;
    } else {
        return std::unexpected(invalid_type(value, "string or map"));
    }
    const std::optional<OutputFormat> format = parse_output_format(name);
    if (!format) return std::unexpected(unknown_variant(name, kOutputFormatNames));
    if (payload != nullptr) {
        const bool is_unit =
            payload->kind() == JsonValue::Kind::Null ||
            (payload->kind() == JsonValue::Kind::Object && payload->members().empty());
        if (!is_unit) return std::unexpected(invalid_type(*payload, "unit"));
    }
    return *format;
}

// ---- records -----------------------------------------------------------------------------------

// One field of a record: its key, how its value is decoded into the record, and whether it may
// be absent (the record's default-constructed value then stands).
template <class Record> struct FieldRule {
    std::string_view key;
    std::function<FieldResult(const JsonValue&, Record&)> decode;
    bool has_default = false;
};

template <class Record, class T>
FieldRule<Record> field(std::string_view key, T Record::*member,
                        ValueResult<T> (*decode)(const JsonValue&), bool has_default = false) {
    return FieldRule<Record>{key,
                             [member, decode](const JsonValue& value, Record& record) -> FieldResult {
                                 ValueResult<T> decoded = decode(value);
                                 if (!decoded) return std::unexpected(std::move(decoded.error()));
                                 record.*member = std::move(*decoded);
                                 return {};
                             },
                             has_default};
}

template <class Record>
ValueResult<Record> decode_object_fields(const JsonValue& value,
                                         const std::vector<FieldRule<Record>>& rules) {
    Record record{};
    std::vector<bool> seen(rules.size(), false);
    for (const JsonMember& member : value.members()) {
        size_t index = 0;
        while (index < rules.size() && rules[index].key != member.key())
            ++index;
        if (index == rules.size()) continue; // not ours: skipped whatever it holds
        if (seen[index]) return std::unexpected(duplicate_field(member.key()));
        seen[index] = true;
        if (FieldResult ok = rules[index].decode(member.value, record); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    for (size_t index = 0; index < rules.size(); ++index)
        if (!seen[index] && !rules[index].has_default)
            return std::unexpected(missing_field(rules[index].key));
    return record;
}

template <class Record>
ValueResult<Record> decode_array_fields(std::span<const JsonValue> items,
                                        const std::vector<FieldRule<Record>>& rules,
                                        std::string_view length_text) {
    Record record{};
    for (size_t index = 0; index < rules.size(); ++index) {
        if (index >= items.size()) {
            if (rules[index].has_default) continue;
            return std::unexpected(invalid_length(index, length_text));
        }
        if (FieldResult ok = rules[index].decode(items[index], record); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    if (items.size() > rules.size())
        return std::unexpected(
            invalid_length(items.size(), std::to_string(rules.size()) + " elements in sequence"));
    return record;
}

// A record from an object or an array; `name` is the record's name for type errors.
template <class Record>
ValueResult<Record> decode_record(const JsonValue& value, const std::vector<FieldRule<Record>>& rules,
                                  std::string_view name, std::string_view length_text) {
    if (value.kind() == JsonValue::Kind::Object) return decode_object_fields(value, rules);
    if (value.kind() == JsonValue::Kind::Array)
        return decode_array_fields(value.items(), rules, length_text);
    return std::unexpected(invalid_type(value, "struct " + std::string(name)));
}

ValueResult<LensTransform> decode_lens_transform(const JsonValue& value) {
    static const std::vector<FieldRule<LensTransform>> rules = {
        field("centerX", &LensTransform::centerX, decode_f32),
        field("centerY", &LensTransform::centerY, decode_f32),
        field("radiusScale", &LensTransform::radiusScale, decode_f32),
        field("yawDegrees", &LensTransform::yawDegrees, decode_f32),
        field("rollDegrees", &LensTransform::rollDegrees, decode_f32),
    };
    return decode_record(value, rules, "LensTransform", "struct LensTransform with 5 elements");
}

ValueResult<SphereRotation> decode_sphere_rotation(const JsonValue& value) {
    static const std::vector<FieldRule<SphereRotation>> rules = {
        field("yawDegrees", &SphereRotation::yawDegrees, decode_f32),
        field("pitchDegrees", &SphereRotation::pitchDegrees, decode_f32),
        field("rollDegrees", &SphereRotation::rollDegrees, decode_f32),
    };
    return decode_record(value, rules, "SphereRotation", "struct SphereRotation with 3 elements");
}

ValueResult<ColorAdjustments> decode_color_adjustments(const JsonValue& value) {
    static const std::vector<FieldRule<ColorAdjustments>> rules = {
        field("version", &ColorAdjustments::version, decode_u16),
        field("exposureEv", &ColorAdjustments::exposureEv, decode_f32),
        field("brightness", &ColorAdjustments::brightness, decode_f32),
        field("contrast", &ColorAdjustments::contrast, decode_f32),
        field("highlights", &ColorAdjustments::highlights, decode_f32),
        field("shadows", &ColorAdjustments::shadows, decode_f32),
        field("saturation", &ColorAdjustments::saturation, decode_f32),
        field("vibrance", &ColorAdjustments::vibrance, decode_f32),
        field("warmth", &ColorAdjustments::warmth, decode_f32),
        field("tint", &ColorAdjustments::tint, decode_f32),
        field("clarity", &ColorAdjustments::clarity, decode_f32),
        field("sharpening", &ColorAdjustments::sharpening, decode_f32),
        field("noiseReduction", &ColorAdjustments::noiseReduction, decode_f32),
    };
    return decode_record(value, rules, "ColorAdjustments", "struct ColorAdjustments with 13 elements");
}

ValueResult<StitchSettings> decode_stitch_settings(const JsonValue& value) {
    static const std::vector<FieldRule<StitchSettings>> rules = {
        field("presetId", &StitchSettings::presetId, decode_text),
        field("presetVersion", &StitchSettings::presetVersion, decode_u16),
        field("renderProfileId", &StitchSettings::renderProfileId, decode_text),
        field("outputWidth", &StitchSettings::outputWidth, decode_u32),
        field("fovDegrees", &StitchSettings::fovDegrees, decode_f32),
        field("seamFeatherDegrees", &StitchSettings::seamFeatherDegrees, decode_f32),
        field("up", &StitchSettings::up, decode_lens_transform),
        field("down", &StitchSettings::down, decode_lens_transform),
        field("sphere", &StitchSettings::sphere, decode_sphere_rotation),
        // Absent: the neutral adjustments, which the record holds from construction.
        field("color", &StitchSettings::color, decode_color_adjustments, true),
        field("autoAlign", &StitchSettings::autoAlign, decode_bool),
        field("exposureMatch", &StitchSettings::exposureMatch, decode_bool),
        field("multibandLevels", &StitchSettings::multibandLevels, decode_u8),
    };
    return decode_record(value, rules, "StitchSettings", "struct StitchSettings with 13 elements");
}

ValueResult<ExportRequest> decode_export_request(const JsonValue& value) {
    static const std::vector<FieldRule<ExportRequest>> rules = {
        field("destination", &ExportRequest::destination, decode_text),
        field("format", &ExportRequest::format, decode_output_format),
        field("jpegQuality", &ExportRequest::jpegQuality, decode_u8),
        field("embedMetadata", &ExportRequest::embedMetadata, decode_bool),
        field("tiffProfile", &ExportRequest::tiffProfile, decode_text),
    };
    return decode_record(value, rules, "ExportRequest", "struct ExportRequest with 5 elements");
}

// ---- variants ----------------------------------------------------------------------------------

// A variant's fields from the buffered rest of the request: an object (tag removed) or an array
// (elements after the tag).
template <class Variant>
ValueResult<WorkerRequest> decode_variant_fields(const JsonValue& rest,
                                                 const std::vector<FieldRule<Variant>>& rules,
                                                 std::string_view length_text) {
    ValueResult<Variant> decoded = rest.kind() == JsonValue::Kind::Object
                                       ? decode_object_fields(rest, rules)
                                       : decode_array_fields(rest.items(), rules, length_text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    return WorkerRequest{std::move(*decoded)};
}

ValueResult<WorkerRequest> decode_variant(size_t tag, const JsonValue& rest) {
    switch (tag) {
    case 0: {
        static const std::vector<FieldRule<GetCapabilitiesRequest>> rules = {
            field("protocol_version", &GetCapabilitiesRequest::protocol_version, decode_u16),
            field("request_id", &GetCapabilitiesRequest::request_id, decode_uuid),
        };
        return decode_variant_fields(rest, rules,
                                     "struct variant WorkerRequest::GetCapabilities with 2 elements");
    }
    case 1: {
        static const std::vector<FieldRule<InspectPairRequest>> rules = {
            field("protocol_version", &InspectPairRequest::protocol_version, decode_u16),
            field("request_id", &InspectPairRequest::request_id, decode_uuid),
            field("up_path", &InspectPairRequest::up_path, decode_path),
            field("down_path", &InspectPairRequest::down_path, decode_path),
        };
        return decode_variant_fields(rest, rules,
                                     "struct variant WorkerRequest::InspectPair with 4 elements");
    }
    case 2: {
        static const std::vector<FieldRule<RenderPreviewRequest>> rules = {
            field("protocol_version", &RenderPreviewRequest::protocol_version, decode_u16),
            field("request_id", &RenderPreviewRequest::request_id, decode_uuid),
            field("job_id", &RenderPreviewRequest::job_id, decode_uuid),
            field("up_path", &RenderPreviewRequest::up_path, decode_path),
            field("down_path", &RenderPreviewRequest::down_path, decode_path),
            field("destination", &RenderPreviewRequest::destination, decode_path),
            field("settings", &RenderPreviewRequest::settings, decode_stitch_settings),
            field("defer_display_render", &RenderPreviewRequest::defer_display_render, decode_bool,
                  true),
        };
        return decode_variant_fields(rest, rules,
                                     "struct variant WorkerRequest::RenderPreview with 8 elements");
    }
    default: {
        static const std::vector<FieldRule<StartExportRequest>> rules = {
            field("protocol_version", &StartExportRequest::protocol_version, decode_u16),
            field("request_id", &StartExportRequest::request_id, decode_uuid),
            field("job_id", &StartExportRequest::job_id, decode_uuid),
            field("up_path", &StartExportRequest::up_path, decode_path),
            field("down_path", &StartExportRequest::down_path, decode_path),
            field("settings", &StartExportRequest::settings, decode_stitch_settings),
            field("export", &StartExportRequest::export_, decode_export_request),
        };
        return decode_variant_fields(rest, rules,
                                     "struct variant WorkerRequest::StartExport with 7 elements");
    }
    }
}

// ---- the envelope, read straight from the text -------------------------------------------------

struct Envelope {
    size_t tag = 0;
    JsonValue rest;
};

using EnvelopeResult = std::expected<Envelope, JsonError>;

// The "action" value: a string naming one of the four variants. Errors are positioned after the
// value read, or before a "[" or "{" that is not read at all.
std::expected<size_t, JsonError> read_action(JsonReader& reader) {
    const std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
    if (*peek == '"') {
        ++reader.index;
        auto name = read_json_string_body(reader);
        if (!name) return std::unexpected(std::move(name.error()));
        for (size_t i = 0; i < kActionNames.size(); ++i)
            if (*name == kActionNames[i]) return i;
        return std::unexpected(error_here(reader, unknown_variant(*name, kActionNames)));
    }
    if (*peek == '[' || *peek == '{') {
        const JsonValue shape = *peek == '[' ? JsonValue::from_items(JsonChildren<JsonValue>{})
                                             : JsonValue::from_members(JsonChildren<JsonMember>{});
        return std::unexpected(error_here(reader, invalid_type(shape, "variant identifier")));
    }
    const bool starts_scalar = *peek == 'n' || *peek == 't' || *peek == 'f' || *peek == '-' ||
                               (*peek >= '0' && *peek <= '9');
    if (!starts_scalar) return std::unexpected(error_at_peek(reader, "expected value"));
    auto value = read_json_value(reader);
    if (!value) return std::unexpected(std::move(value.error()));
    return std::unexpected(error_here(reader, invalid_type(*value, "variant identifier")));
}

EnvelopeResult read_object_envelope(JsonReader& reader) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '{'
    std::optional<size_t> tag;
    Envelope envelope;
    JsonChildren<JsonMember> rest(take_child_count(reader));
    bool first = true;
    while (true) {
        std::optional<char> peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing an object"));
        if (*peek == '}') break;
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
        const bool is_action = *key == "action";
        if (is_action && tag) {
            // Reported as soon as the key is read, at the place where the object's end would be
            // looked for: past any white space, and past a closing brace right there.
            if (skip_whitespace(reader) == '}') ++reader.index;
            return std::unexpected(error_here(reader, "duplicate field `action`"));
        }
        const std::optional<char> colon = skip_whitespace(reader);
        if (!colon) return std::unexpected(error_at_peek(reader, "EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(error_at_peek(reader, "expected `:`"));
        ++reader.index;
        if (is_action) {
            auto action = read_action(reader);
            if (!action) return std::unexpected(std::move(action.error()));
            tag = *action;
        } else {
            auto value = read_json_value(reader);
            if (!value) return std::unexpected(std::move(value.error()));
            rest.push(JsonMember{JsonValue::from_string(*key), std::move(*value)});
        }
    }
    ++reader.index; // '}'
    leave_nesting(reader);
    if (!tag) return std::unexpected(error_here(reader, "missing field `action`"));
    envelope.tag = *tag;
    envelope.rest = JsonValue::from_members(std::move(rest));
    return envelope;
}

EnvelopeResult read_array_envelope(JsonReader& reader) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '['
    // The tag is one of the counted children and is not kept.
    const uint32_t children = take_child_count(reader);
    std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a list"));
    if (*peek == ']') {
        ++reader.index;
        return std::unexpected(error_here(reader, "missing field `action`"));
    }
    auto action = read_action(reader);
    if (!action) return std::unexpected(std::move(action.error()));
    Envelope envelope;
    envelope.tag = *action;
    JsonChildren<JsonValue> rest(children > 0 ? children - 1 : 0);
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
    envelope.rest = JsonValue::from_items(std::move(rest));
    return envelope;
}

std::expected<WorkerRequest, JsonError> decode_request(std::string_view input) {
    JsonReader reader{input};
    reader.child_counts = count_json_children(input);
    const std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
    EnvelopeResult envelope;
    if (*peek == '{') {
        envelope = read_object_envelope(reader);
    } else if (*peek == '[') {
        envelope = read_array_envelope(reader);
    } else {
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(std::move(value.error()));
        return std::unexpected(
            error_here(reader, invalid_type(*value, "internally tagged enum WorkerRequest")));
    }
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // The whole text is checked before any field of the variant is looked at.
    if (auto end = expect_end_of_input(reader); !end) return std::unexpected(std::move(end.error()));
    ValueResult<WorkerRequest> request = decode_variant(envelope->tag, envelope->rest);
    if (!request) return std::unexpected(JsonError{std::move(request.error())});
    return std::move(*request);
}

} // namespace

std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::string_view text) {
    return decode_request(text);
}

std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::span<const uint8_t> bytes) {
    // The reader checks every string for valid UTF-8, which is all the byte form adds.
    return decode_request(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
