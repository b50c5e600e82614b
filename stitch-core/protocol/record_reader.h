#pragma once

// Value and record readers shared by the desktop app's two reader flavours: the worker-event
// reader (event_reader.h) and the command-argument reader (argument_reader.h). Both read a
// buffered JsonValue and fail with a text without position, in the forms
//   "invalid type: <found>, expected <what>"      "invalid value: <found>, expected <what>"
//   "missing field `k`"   "duplicate field `k`"   "invalid length N, expected <what>"
//   "unknown variant `x`, expected one of `a`, `b`, ..."  ("`a` or `b`" for two names)
// where <found> names the value as describe_json_value does ("integer `3`", "map", ...).
//
// Where the flavours differ:
// - keys: the event reader visits an object's members in the order of the line and refuses a
//   field given twice; the command-argument reader visits them in ascending byte order, a
//   repeated key keeping its last value (as a parsed map holds it);
// - enumerations: a one-member object naming the value may hold null or {} for an event, only
//   null for an argument;
// - an array with elements left over: "invalid length N, expected K elements in sequence" for an
//   event, "invalid length N, expected fewer elements in array" for an argument.

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/json_value.h"
#include "protocol/records.h"

enum class ReaderFlavour : uint8_t { WorkerEvent, CommandArgument };

template <class T> using ReadResult = std::expected<T, std::string>;

std::string invalid_type(const JsonValue& found, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(size_t count, std::string_view expected);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

ReadResult<std::string> read_text(const JsonValue& value);
ReadResult<bool> read_bool(const JsonValue& value);
ReadResult<uint8_t> read_u8(const JsonValue& value);
ReadResult<uint16_t> read_u16(const JsonValue& value);
ReadResult<uint32_t> read_u32(const JsonValue& value);
// Any number, to the nearest 32-bit float; magnitudes beyond its range become infinite.
ReadResult<float> read_f32(const JsonValue& value);
// A JSON string in one of the UUID forms parse_uuid reads.
ReadResult<Uuid> read_uuid(const JsonValue& value);
// null gives none; anything else goes to `read`.
template <class T, class Read>
ReadResult<std::optional<T>> read_optional(const JsonValue& value, Read read) {
    if (value.kind() == JsonValue::Kind::Null) return std::optional<T>{};
    auto inner = read(value);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return std::optional<T>(std::move(*inner));
}

// An enumeration value: its name as a string, or an object with one member named so (see the
// flavours above). Gives the index of the name in `names`.
ReadResult<size_t> read_enum_index(const JsonValue& value, std::span<const std::string_view> names,
                                   ReaderFlavour flavour);

// The shape of one record: names in field order (also the array positions).
struct RecordShape {
    std::string_view expecting;   // "struct SphereRotation"
    std::string_view length_text; // "struct SphereRotation with 3 elements"
    std::span<const std::string_view> keys;
    uint32_t optional_fields = 0;  // bit i: an absent key gives none
    uint32_t defaulted_fields = 0; // bit i: an absent key, or an absent array element, keeps
                                   // the record's default value
};

// Reads field `index` from `value` into the record being built.
using FieldReader = std::function<std::expected<void, std::string>(size_t index, const JsonValue&)>;

// Object form by key, array form by position, anything else "invalid type: ..., expected
// <expecting>". Unknown keys are skipped unread. Wrong values are reported before absent ones.
std::expected<void, std::string> read_record(const JsonValue& value, const RecordShape& shape,
                                             ReaderFlavour flavour, const FieldReader& read_field);

ReadResult<SphereRotation> read_sphere_rotation(const JsonValue& value, ReaderFlavour flavour);
ReadResult<ColorAdjustments> read_color_adjustments(const JsonValue& value, ReaderFlavour flavour);
ReadResult<OutputFormat> read_output_format(const JsonValue& value, ReaderFlavour flavour);
ReadResult<LensTransform> read_lens_transform(const JsonValue& value, ReaderFlavour flavour);

inline constexpr std::string_view kOutputFormatNames[] = {"jpg", "png", "tiff", "dng"};
