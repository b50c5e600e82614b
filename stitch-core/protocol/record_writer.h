#pragma once

// The JSON text of the records of record_fields.h, driven by their tables: compact, every member
// written in table order (an empty optional as null), a tagged family's tag member first. Texts,
// floats and ids are written by the field writers of json_writer.h.
//
// Only a path member can fail: one that is not valid UTF-8 ends the text with "path contains
// invalid UTF-8 characters" after its key, and the caller discards the unfinished text.

#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "protocol/json_writer.h"
#include "protocol/record_fields.h"

using WriteStatus = std::expected<void, std::string>;

// A file-system path as a JSON string, the key and ":" written first (see above).
WriteStatus write_path_field(JsonObjectWriter& object, std::string_view key, std::string_view path);

template <class Record> WriteStatus write_wire_fields(JsonObjectWriter& object, const Record& r);

namespace record_writer_detail {

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T> struct IsVector<std::vector<T>> : std::true_type {};

// The text of one list item: lists hold texts or enumerations only.
template <class T> std::string_view item_text(const T& item) {
    if constexpr (std::is_enum_v<T>)
        return to_text(item);
    else
        return item;
}

template <class T>
WriteStatus write_value_field(JsonObjectWriter& object, std::string_view key, const T& value,
                              TextForm form) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (form == TextForm::Path) return write_path_field(object, key, value);
        write_text_field(object, key, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        write_optional_text_field(object, key, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        write_bool_field(object, key, value);
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        write_u8_field(object, key, value);
    } else if constexpr (std::is_same_v<T, uint16_t>) {
        write_u16_field(object, key, value);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        write_u32_field(object, key, value);
    } else if constexpr (std::is_same_v<T, float>) {
        write_f32_field(object, key, value);
    } else if constexpr (std::is_same_v<T, std::optional<float>>) {
        write_optional_f32_field(object, key, value);
    } else if constexpr (std::is_same_v<T, Uuid>) {
        write_uuid_field(object, key, value);
    } else if constexpr (std::is_same_v<T, std::optional<Uuid>>) {
        write_optional_uuid_field(object, key, value);
    } else if constexpr (std::is_enum_v<T>) {
        write_member_key(object, key);
        append_json_string(object.out, to_text(value));
    } else if constexpr (IsVector<T>::value) {
        write_member_key(object, key);
        object.out.push_back('[');
        for (size_t i = 0; i < value.size(); ++i) {
            if (i > 0) object.out.push_back(',');
            append_json_string(object.out, item_text(value[i]));
        }
        object.out.push_back(']');
    } else if constexpr (IsOptional<T>::value) {
        static_assert(HasWireTable<typename T::value_type>, "an optional without a wire form");
        write_member_key(object, key);
        if (!value) {
            object.out += "null";
            return {};
        }
        JsonObjectWriter inner = begin_object(object.out);
        if (auto ok = write_wire_fields(inner, *value); !ok) return ok;
        end_object(inner);
    } else {
        static_assert(HasWireTable<T>, "a member type without a wire form");
        write_member_key(object, key);
        JsonObjectWriter inner = begin_object(object.out);
        if (auto ok = write_wire_fields(inner, value); !ok) return ok;
        end_object(inner);
    }
    return {};
}

} // namespace record_writer_detail

// The record's members into an object being written, in table order; stops at a failure.
template <class Record> WriteStatus write_wire_fields(JsonObjectWriter& object, const Record& r) {
    WriteStatus status;
    std::apply(
        [&](const auto&... field) {
            auto write = [&](const auto& f) {
                if (!status) return;
                status =
                    record_writer_detail::write_value_field(object, f.key, r.*f.member, f.form);
            };
            (write(field), ...);
        },
        WireRecord<Record>::fields);
    return status;
}

// The record as one object.
template <class Record> WriteStatus write_wire_record(const Record& record, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    if (auto ok = write_wire_fields(object, record); !ok) return ok;
    end_object(object);
    return {};
}

// A member of a tagged family as one object, its tag member first.
template <class Variant> WriteStatus write_wire_tagged(const Variant& value, std::string& out) {
    return std::visit(
        [&out](const auto& record) -> WriteStatus {
            using Record = std::remove_cvref_t<decltype(record)>;
            JsonObjectWriter object = begin_object(out);
            write_text_field(object, WireFamily<Variant>::tag_key, WireRecord<Record>::tag);
            if (auto ok = write_wire_fields(object, record); !ok) return ok;
            end_object(object);
            return {};
        },
        value);
}
