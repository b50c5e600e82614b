#pragma once

// Value and record readers over a buffered JsonValue, driven by the record tables of
// record_fields.h. The worker's strict request reader and the desktop app's two lenient readers
// (worker events, command arguments) all read records through here. Failures are texts without
// position, shaped by decode_errors.h; <found> names the value as describe_json_value does.
//
// Where the flavours differ:
// - keys: the worker-line flavour (requests and events) visits an object's members in the order
//   of the line and refuses a field given twice; the command-argument flavour visits them in
//   ascending byte order, a repeated key keeping its last value (as a parsed map holds it);
// - enumerations: a one-member object naming the value may hold null or {} on a worker line,
//   only null in an argument;
// - an array with elements left over: "invalid length N, expected K elements in sequence" on a
//   worker line, "invalid length N, expected fewer elements in array" in an argument.
//
// Shared rules: object form by key, array form by position, anything else "invalid type: ...,
// expected struct <Name>". Unknown keys are skipped unread. Wrong values are reported before
// absent ones. An std::optional member may be null, and its key may be absent (not its array
// element); a defaulted member keeps its default when its key or trailing element is absent.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/decode_errors.h"
#include "protocol/json_value.h"
#include "protocol/record_fields.h"
#include "protocol/records.h"

enum class ReaderFlavour : uint8_t { WorkerLine, CommandArgument };

template <class T> using ReadResult = std::expected<T, std::string>;

ReadResult<std::string> read_text(const JsonValue& value);
// Like read_text, named "path string" in its type error.
ReadResult<std::string> read_path(const JsonValue& value);
ReadResult<bool> read_bool(const JsonValue& value);
ReadResult<uint8_t> read_u8(const JsonValue& value);
ReadResult<uint16_t> read_u16(const JsonValue& value);
ReadResult<uint32_t> read_u32(const JsonValue& value);
// Any number, to the nearest 32-bit float (ties to even); magnitudes beyond its range become
// infinite.
ReadResult<float> read_f32(const JsonValue& value);
// A JSON string in one of the UUID forms parse_uuid reads.
ReadResult<Uuid> read_uuid(const JsonValue& value);

// An enumeration value: its name as a string, or an object with one member named so (see the
// flavours above). Gives the index of the name in `names`.
ReadResult<size_t> read_enum_index(const JsonValue& value, std::span<const std::string_view> names,
                                   ReaderFlavour flavour);

// The shape of one record: names in field order (also the array positions).
struct RecordShape {
    std::string expecting;   // "struct SphereRotation"
    std::string length_text; // "struct SphereRotation with 3 elements"
    std::vector<std::string_view> keys;
    uint32_t optional_fields = 0;  // bit i: an absent key gives none
    uint32_t defaulted_fields = 0; // bit i: an absent key, or an absent array element, keeps
                                   // the record's default value
};

// Reads field `index` from `value` into the record being built.
using FieldReader = std::function<std::expected<void, std::string>(size_t index, const JsonValue&)>;

std::expected<void, std::string> read_record(const JsonValue& value, const RecordShape& shape,
                                             ReaderFlavour flavour, const FieldReader& read_field);

// ---- table-driven records ----------------------------------------------------------------------

template <class Record>
ReadResult<Record> read_wire_record(const JsonValue& value, ReaderFlavour flavour);

namespace record_reader_detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
ReadResult<T> read_value(const JsonValue& value, ReaderFlavour flavour, TextForm form) {
    if constexpr (std::is_same_v<T, std::string>) {
        return form == TextForm::Path ? read_path(value) : read_text(value);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return read_u8(value);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        return read_u16(value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return read_u32(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return read_f32(value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        return read_uuid(value);
    } else if constexpr (std::is_enum_v<T>) {
        auto index = read_enum_index(value, wire_names<T>(), flavour);
        if (!index) return std::unexpected(std::move(index.error()));
        return static_cast<T>(*index);
    } else if constexpr (IsOptional<T>::value) {
        if (value.kind() == JsonValue::Kind::Null) return T{};
        auto inner = read_value<typename T::value_type>(value, flavour, form);
        if (!inner) return std::unexpected(std::move(inner.error()));
        return T(std::move(*inner));
    } else if constexpr (IsVector<T>::value) {
        if (value.kind() != JsonValue::Kind::Array)
            return std::unexpected(invalid_type(value, "a sequence"));
        T out;
        for (const JsonValue& item : value.items()) {
            auto read = read_value<typename T::value_type>(item, flavour, form);
            if (!read) return std::unexpected(std::move(read.error()));
            out.push_back(std::move(*read));
        }
        return out;
    } else {
        static_assert(HasWireTable<T>, "a member type without a wire form");
        return read_wire_record<T>(value, flavour);
    }
}

template <class Record> std::string record_title() {
    using Table = WireRecord<Record>;
    if constexpr (requires { typename Table::family; })
        return "struct variant " + std::string(WireFamily<typename Table::family>::name) +
               "::" + std::string(Table::name);
    else
        return "struct " + std::string(Table::name);
}

template <class Record> RecordShape make_shape() {
    RecordShape shape;
    shape.expecting = record_title<Record>();
    std::apply(
        [&](const auto&... field) {
            size_t index = 0;
            auto add = [&](const auto& f) {
                using T = typename FieldValue<std::remove_cvref_t<decltype(f)>>::type;
                shape.keys.push_back(f.key);
                if (IsOptional<T>::value) shape.optional_fields |= 1u << index;
                if (f.defaulted) shape.defaulted_fields |= 1u << index;
                ++index;
            };
            (add(field), ...);
        },
        WireRecord<Record>::fields);
    shape.length_text =
        shape.expecting + " with " + std::to_string(shape.keys.size()) + " elements";
    return shape;
}

} // namespace record_reader_detail

// One record from an object or an array, by its table.
template <class Record>
ReadResult<Record> read_wire_record(const JsonValue& value, ReaderFlavour flavour) {
    namespace detail = record_reader_detail;
    static_assert(std::tuple_size_v<decltype(WireRecord<Record>::fields)> <= 32,
                  "the shape's field bits hold 32 fields");
    static const RecordShape shape = detail::make_shape<Record>();
    Record record{};
    auto ok =
        read_record(value, shape, flavour,
                    [&](size_t index, const JsonValue& item) -> std::expected<void, std::string> {
                        std::expected<void, std::string> status;
                        size_t position = 0;
                        std::apply(
                            [&](const auto&... field) {
                                auto visit = [&](const auto& f) {
                                    if (position++ != index) return;
                                    using T =
                                        typename FieldValue<std::remove_cvref_t<decltype(f)>>::type;
                                    auto read = detail::read_value<T>(item, flavour, f.form);
                                    if (!read)
                                        status = std::unexpected(std::move(read.error()));
                                    else
                                        record.*f.member = std::move(*read);
                                };
                                (visit(field), ...);
                            },
                            WireRecord<Record>::fields);
                        return status;
                    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return record;
}

// The alternative `index` of a tagged family (in the order of family_tags) from its buffered
// fields: an object of the members other than the tag, or an array of the elements after it.
template <class Variant>
ReadResult<Variant> read_wire_alternative(size_t index, const JsonValue& fields,
                                          ReaderFlavour flavour) {
    using Reader = ReadResult<Variant> (*)(const JsonValue&, ReaderFlavour);
    static constexpr auto kReaders = []<size_t... I>(std::index_sequence<I...>) {
        return std::array<Reader, sizeof...(I)>{
            [](const JsonValue& value, ReaderFlavour f) -> ReadResult<Variant> {
                auto read = read_wire_record<std::variant_alternative_t<I, Variant>>(value, f);
                if (!read) return std::unexpected(std::move(read.error()));
                return Variant(std::in_place_index<I>, std::move(*read));
            }...};
    }
    (std::make_index_sequence<std::variant_size_v<Variant>>{});
    return kReaders[index](fields, flavour);
}
