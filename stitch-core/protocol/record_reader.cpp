/*
 * Turns buffered JSON values into scalars, enumeration indexes and record fields, handing back the
 * first failure as a text. read_record picks the object or the array walk by the value's kind. The
 * chosen walk pairs each value with a field index from the shape and passes both to the caller's
 * read_field, which does the storing, so the walks need no knowledge of the record type. The order
 * of a walk decides which of several faults is reported.
 */
#include "protocol/record_reader.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

namespace {

// The range test runs on the full-width number before the cast. For uint8_t, 300 is refused
// because it exceeds 255; casting first would wrap it to 44.
template <class T> ReadResult<T> read_unsigned(const JsonValue& value, std::string_view name) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    switch (value.kind()) {
    case JsonValue::Kind::Unsigned:
        if (value.as_unsigned() <= kMax) return static_cast<T>(value.as_unsigned());
        return std::unexpected(invalid_value(value, name));
    case JsonValue::Kind::Signed: // the reader keeps only negative integers signed
        return std::unexpected(invalid_value(value, name));
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    // A value of kind Float is a type error even when it is whole; nothing is rounded to an
    // integer.
    case JsonValue::Kind::Float:
    case JsonValue::Kind::String:
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
        return std::unexpected(invalid_type(value, name));
    }
    // Reached only if kind() holds a value that none of the cases name. Leaving out a default
    // label lets the compiler warn when a new Kind has no case.
    return std::unexpected(invalid_type(value, name));
}

// Nearest binary32, ties to even; magnitudes past the binary32 range become infinities. The
// out-of-range cases are settled by hand because a plain conversion of them is undefined in C++.
float narrow_to_f32(double value) {
    // The next test uses >= because a tie goes to the even neighbour, and the last mantissa bit of
    // FLT_MAX is odd.
    const double halfway_past_max = 0x1.ffffffp127; // FLT_MAX plus half an ulp: rounds up
    if (std::fabs(value) >= halfway_past_max) return value > 0 ? INFINITY : -INFINITY;
    // Below the halfway point the nearest float is still the largest finite one. This test must
    // come second: placed first, it would turn 1e39 into FLT_MAX instead of infinity.
    if (std::fabs(value) > FLT_MAX) return value > 0 ? FLT_MAX : -FLT_MAX;
    // NaN fails both comparisons above and stays NaN through this cast.
    return static_cast<float>(value);
}

ReadResult<std::string> read_string(const JsonValue& value, std::string_view expected) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, expected));
    return std::string(value.as_string());
}

// The members of an object in the order the flavour visits them.
std::vector<const JsonMember*> visiting_order(const JsonValue& object, ReaderFlavour flavour) {
    // The pointers refer to the object's own members, so the result is usable only while `object`
    // stays alive and unchanged.
    std::vector<const JsonMember*> members;
    members.reserve(object.members().size());
    for (const JsonMember& m : object.members())
        members.push_back(&m);
    switch (flavour) {
    case ReaderFlavour::WorkerLine:
        return members;
    case ReaderFlavour::CommandArgument:
        break;
    }
    // Stability keeps equal keys in line order, which the loop below relies on to find the last
    // one. Keys b=1, a=2, b=3 sort to a=2, b=1, b=3 and leave a=2, b=3.
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->key() < b->key(); });
    // A parsed map keeps the last value of a repeated key.
    std::vector<const JsonMember*> unique;
    for (size_t i = 0; i < members.size(); ++i)
        if (i + 1 == members.size() || members[i + 1]->key() != members[i]->key())
            unique.push_back(members[i]);
    return unique;
}

std::expected<void, std::string> read_object_fields(const JsonValue& value,
                                                    const RecordShape& shape, ReaderFlavour flavour,
                                                    const FieldReader& read_field) {
    // Bit i is set once field i has been read. A shape may therefore have at most 32 keys;
    // read_wire_record asserts this at compile time, and a direct caller of read_record must keep
    // to it.
    uint32_t seen = 0;
    for (const JsonMember* member : visiting_order(value, flavour)) {
        const auto it = std::find(shape.keys.begin(), shape.keys.end(), member->key());
        if (it == shape.keys.end()) continue; // not ours: skipped whatever it holds
        const size_t index = static_cast<size_t>(it - shape.keys.begin());
        // Tested before the second value is read, so a repeat is reported as a duplicate even if
        // its value is also wrong. Repeated unknown keys never get this far.
        if (seen & (1u << index)) return std::unexpected(duplicate_field(member->key()));
        if (auto ok = read_field(index, member->value); !ok) return ok;
        seen |= 1u << index;
    }
    // Runs after all members are read, and names the first absent required field in shape order,
    // whatever the order of the input.
    for (size_t i = 0; i < shape.keys.size(); ++i) {
        const uint32_t bit = 1u << i;
        if ((seen & bit) || (shape.optional_fields & bit) || (shape.defaulted_fields & bit))
            continue;
        return std::unexpected(missing_field(shape.keys[i]));
    }
    return {};
}

std::expected<void, std::string> read_array_fields(const JsonValue& value, const RecordShape& shape,
                                                   ReaderFlavour flavour,
                                                   const FieldReader& read_field) {
    const size_t field_count = shape.keys.size();
    std::span<const JsonValue> items = value.items();
    for (size_t i = 0; i < field_count; ++i) {
        // Optional fields get no exemption here, only defaulted ones. With three fields of which
        // just the last is defaulted, two elements pass and one element fails with length 1.
        if (i >= items.size()) {
            if (shape.defaulted_fields & (1u << i)) continue;
            return std::unexpected(invalid_length(i, shape.length_text));
        }
        if (auto ok = read_field(i, items[i]); !ok) return ok;
    }
    // Surplus elements are counted but not read, and only after the fields succeed, so a wrong
    // value among the leading elements is reported first.
    if (items.size() <= field_count) return {};
    switch (flavour) {
    case ReaderFlavour::WorkerLine:
        return std::unexpected(
            invalid_length(items.size(), std::to_string(field_count) + " elements in sequence"));
    case ReaderFlavour::CommandArgument:
        break;
    }
    return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
}

} // namespace

ReadResult<std::string> read_text(const JsonValue& value) {
    return read_string(value, "a string");
}

ReadResult<std::string> read_path(const JsonValue& value) {
    return read_string(value, "path string");
}

ReadResult<bool> read_bool(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::Bool)
        return std::unexpected(invalid_type(value, "a boolean"));
    return value.as_bool();
}

ReadResult<uint8_t> read_u8(const JsonValue& value) {
    return read_unsigned<uint8_t>(value, "u8");
}
ReadResult<uint16_t> read_u16(const JsonValue& value) {
    return read_unsigned<uint16_t>(value, "u16");
}
ReadResult<uint32_t> read_u32(const JsonValue& value) {
    return read_unsigned<uint32_t>(value, "u32");
}

ReadResult<float> read_f32(const JsonValue& value) {
    switch (value.kind()) {
    // Integers convert straight to float and are rounded once; 16777217 becomes 16777216. Their
    // 64-bit range lies well inside that of float, so narrow_to_f32 is not needed.
    case JsonValue::Kind::Unsigned:
        return static_cast<float>(value.as_unsigned());
    case JsonValue::Kind::Signed:
        return static_cast<float>(value.as_signed());
    case JsonValue::Kind::Float:
        return narrow_to_f32(value.as_float());
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::String:
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
        return std::unexpected(invalid_type(value, "f32"));
    }
    return std::unexpected(invalid_type(value, "f32"));
}

ReadResult<Uuid> read_uuid(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a formatted UUID string"));
    auto id = parse_uuid(value.as_string());
    if (!id) return std::unexpected("UUID parsing failed: " + id.error());
    return *id;
}

// The template read_value casts the returned index directly to the enumeration, so `names` must
// follow the enumerators in order, counting from 0.
ReadResult<size_t> read_enum_index(const JsonValue& value, std::span<const std::string_view> names,
                                   ReaderFlavour flavour) {
    auto index_of = [&](std::string_view name) -> ReadResult<size_t> {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(unknown_variant(name, names));
        return static_cast<size_t>(it - names.begin());
    };
    auto unit_accepted = [flavour](const JsonValue& unit) {
        if (unit.kind() == JsonValue::Kind::Null) return true;
        const bool empty_object = unit.kind() == JsonValue::Kind::Object && unit.members().empty();
        switch (flavour) {
        case ReaderFlavour::WorkerLine:
            return empty_object;
        case ReaderFlavour::CommandArgument:
            return false;
        }
        return false;
    };
    switch (value.kind()) {
    case JsonValue::Kind::String:
        return index_of(value.as_string());
    case JsonValue::Kind::Object: {
        // An empty object fails here too, which makes the front() below valid.
        if (value.members().size() != 1)
            return std::unexpected(invalid_value(value, "map with a single key"));
        const JsonMember& member = value.members().front();
        // The name is resolved before its payload is examined, so an unknown name holding a bad
        // payload is reported as an unknown variant.
        auto index = index_of(member.key());
        if (!index) return index;
        if (unit_accepted(member.value)) return index;
        return std::unexpected(invalid_type(member.value, "unit"));
    }
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Signed:
    case JsonValue::Kind::Float:
    case JsonValue::Kind::Array:
        return std::unexpected(invalid_type(value, "string or map"));
    }
    return std::unexpected(invalid_type(value, "string or map"));
}

// Fields read before a failure have already been stored through read_field, so the caller must
// discard the partly filled record on error, as read_wire_record does.
std::expected<void, std::string> read_record(const JsonValue& value, const RecordShape& shape,
                                             ReaderFlavour flavour, const FieldReader& read_field) {
    switch (value.kind()) {
    case JsonValue::Kind::Object:
        return read_object_fields(value, shape, flavour, read_field);
    case JsonValue::Kind::Array:
        return read_array_fields(value, shape, flavour, read_field);
    case JsonValue::Kind::Null:
    case JsonValue::Kind::Bool:
    case JsonValue::Kind::Unsigned:
    case JsonValue::Kind::Signed:
    case JsonValue::Kind::Float:
    case JsonValue::Kind::String:
        return std::unexpected(invalid_type(value, shape.expecting));
    }
    return std::unexpected(invalid_type(value, shape.expecting));
}
