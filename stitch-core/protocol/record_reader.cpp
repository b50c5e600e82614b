#include "protocol/record_reader.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "protocol/json_reader.h"

namespace {

constexpr std::string_view kSphereKeys[] = {"yawDegrees", "pitchDegrees", "rollDegrees"};
constexpr std::string_view kColorKeys[] = {
    "version",  "exposureEv", "brightness", "contrast", "highlights", "shadows",       "saturation",
    "vibrance", "warmth",     "tint",       "clarity",  "sharpening", "noiseReduction"};
constexpr std::string_view kLensKeys[] = {"centerX", "centerY", "radiusScale", "yawDegrees",
                                          "rollDegrees"};

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

template <class T> ReadResult<T> read_unsigned(const JsonValue& value, std::string_view name) {
    constexpr uint64_t kMax = std::numeric_limits<T>::max();
    switch (value.kind()) {
    case JsonValue::Kind::Unsigned:
        if (value.as_unsigned() <= kMax) return static_cast<T>(value.as_unsigned());
        return std::unexpected(invalid_value_text(describe_json_value(value), name));
    case JsonValue::Kind::Signed:
        return std::unexpected(invalid_value_text(describe_json_value(value), name));
    default:
        return std::unexpected(invalid_type(value, name));
    }
}

// The members of an object in the order the flavour visits them.
std::vector<const JsonMember*> visiting_order(const JsonValue& object, ReaderFlavour flavour) {
    std::vector<const JsonMember*> members;
    members.reserve(object.members().size());
    for (const JsonMember& m : object.members())
        members.push_back(&m);
    if (flavour == ReaderFlavour::WorkerEvent) return members;
    std::stable_sort(members.begin(), members.end(),
                     [](const JsonMember* a, const JsonMember* b) { return a->key() < b->key(); });
    // A parsed map keeps the last value of a repeated key.
    std::vector<const JsonMember*> unique;
    for (size_t i = 0; i < members.size(); ++i)
        if (i + 1 == members.size() || members[i + 1]->key() != members[i]->key())
            unique.push_back(members[i]);
    return unique;
}

template <class Record, class ReadField>
ReadResult<Record> read_float_record(const JsonValue& value, const RecordShape& shape,
                                     ReaderFlavour flavour, ReadField read_field) {
    Record record;
    auto ok = read_record(value, shape, flavour,
                          [&](size_t i, const JsonValue& v) { return read_field(record, i, v); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return record;
}

std::expected<void, std::string> set_f32(float& field, const JsonValue& v) {
    auto f = read_f32(v);
    if (!f) return std::unexpected(std::move(f.error()));
    field = *f;
    return {};
}

} // namespace

std::string invalid_type(const JsonValue& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string duplicate_field(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string invalid_length(size_t count, std::string_view expected) {
    return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
    std::string out = "unknown variant `" + std::string(name) + "`, expected ";
    if (names.size() == 2)
        return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out += "one of ";
    for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

ReadResult<std::string> read_text(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a string"));
    return std::string(value.as_string());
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
    case JsonValue::Kind::Unsigned:
        return static_cast<float>(value.as_unsigned());
    case JsonValue::Kind::Signed:
        return static_cast<float>(value.as_signed());
    case JsonValue::Kind::Float: {
        const double d = value.as_float();
        // Converting an out-of-range double is undefined; at or past the midpoint between the
        // largest float and 2^128 the nearest float is infinite.
        constexpr double kOverflow = 0x1.ffffffp127;
        if (std::isfinite(d) && std::fabs(d) >= kOverflow)
            return d > 0 ? std::numeric_limits<float>::infinity()
                         : -std::numeric_limits<float>::infinity();
        return static_cast<float>(d);
    }
    default:
        return std::unexpected(invalid_type(value, "f32"));
    }
}

ReadResult<Uuid> read_uuid(const JsonValue& value) {
    if (value.kind() != JsonValue::Kind::String)
        return std::unexpected(invalid_type(value, "a formatted UUID string"));
    auto id = parse_uuid(value.as_string());
    if (!id) return std::unexpected("UUID parsing failed: " + id.error());
    return *id;
}

ReadResult<size_t> read_enum_index(const JsonValue& value, std::span<const std::string_view> names,
                                   ReaderFlavour flavour) {
    auto index_of = [&](std::string_view name) -> ReadResult<size_t> {
        const auto it = std::find(names.begin(), names.end(), name);
        if (it == names.end()) return std::unexpected(unknown_variant(name, names));
        return static_cast<size_t>(it - names.begin());
    };
    switch (value.kind()) {
    case JsonValue::Kind::String:
        return index_of(value.as_string());
    case JsonValue::Kind::Object: {
        if (value.members().size() != 1)
            return std::unexpected(invalid_value_text("map", "map with a single key"));
        const JsonMember& member = value.members().front();
        auto index = index_of(member.key());
        if (!index) return index;
        const JsonValue& unit = member.value;
        const bool empty_object = unit.kind() == JsonValue::Kind::Object && unit.members().empty();
        if (unit.kind() == JsonValue::Kind::Null ||
            (flavour == ReaderFlavour::WorkerEvent && empty_object))
            return index;
        return std::unexpected(invalid_type(unit, "unit"));
    }
    default:
        return std::unexpected(invalid_type(value, "string or map"));
    }
}

std::expected<void, std::string> read_record(const JsonValue& value, const RecordShape& shape,
                                             ReaderFlavour flavour, const FieldReader& read_field) {
    const size_t field_count = shape.keys.size();
    if (value.kind() == JsonValue::Kind::Object) {
        uint32_t seen = 0;
        for (const JsonMember* member : visiting_order(value, flavour)) {
            const auto it = std::find(shape.keys.begin(), shape.keys.end(), member->key());
            if (it == shape.keys.end()) continue;
            const size_t index = static_cast<size_t>(it - shape.keys.begin());
            if (seen & (1u << index)) return std::unexpected(duplicate_field(member->key()));
            if (auto ok = read_field(index, member->value); !ok) return ok;
            seen |= 1u << index;
        }
        for (size_t i = 0; i < field_count; ++i) {
            const uint32_t bit = 1u << i;
            if ((seen & bit) || (shape.optional_fields & bit) || (shape.defaulted_fields & bit))
                continue;
            return std::unexpected(missing_field(shape.keys[i]));
        }
        return {};
    }
    if (value.kind() == JsonValue::Kind::Array) {
        std::span<const JsonValue> items = value.items();
        for (size_t i = 0; i < field_count; ++i) {
            if (i >= items.size()) {
                if (shape.defaulted_fields & (1u << i)) continue;
                return std::unexpected(invalid_length(i, shape.length_text));
            }
            if (auto ok = read_field(i, items[i]); !ok) return ok;
        }
        if (items.size() > field_count) {
            if (flavour == ReaderFlavour::WorkerEvent)
                return std::unexpected(invalid_length(items.size(), std::to_string(field_count) +
                                                                        " elements in sequence"));
            return std::unexpected(invalid_length(items.size(), "fewer elements in array"));
        }
        return {};
    }
    return std::unexpected(invalid_type(value, shape.expecting));
}

ReadResult<SphereRotation> read_sphere_rotation(const JsonValue& value, ReaderFlavour flavour) {
    static const RecordShape kShape{"struct SphereRotation",
                                    "struct SphereRotation with 3 elements", kSphereKeys};
    return read_float_record<SphereRotation>(
        value, kShape, flavour, [](SphereRotation& r, size_t i, const JsonValue& v) {
            float* fields[] = {&r.yawDegrees, &r.pitchDegrees, &r.rollDegrees};
            return set_f32(*fields[i], v);
        });
}

ReadResult<LensTransform> read_lens_transform(const JsonValue& value, ReaderFlavour flavour) {
    static const RecordShape kShape{"struct LensTransform", "struct LensTransform with 5 elements",
                                    kLensKeys};
    return read_float_record<
        LensTransform>(value, kShape, flavour, [](LensTransform& r, size_t i, const JsonValue& v) {
        float* fields[] = {&r.centerX, &r.centerY, &r.radiusScale, &r.yawDegrees, &r.rollDegrees};
        return set_f32(*fields[i], v);
    });
}

ReadResult<ColorAdjustments> read_color_adjustments(const JsonValue& value, ReaderFlavour flavour) {
    static const RecordShape kShape{"struct ColorAdjustments",
                                    "struct ColorAdjustments with 13 elements", kColorKeys};
    return read_float_record<ColorAdjustments>(
        value, kShape, flavour,
        [](ColorAdjustments& r, size_t i, const JsonValue& v) -> std::expected<void, std::string> {
            if (i == 0) {
                auto version = read_u16(v);
                if (!version) return std::unexpected(std::move(version.error()));
                r.version = *version;
                return {};
            }
            float* fields[] = {&r.exposureEv, &r.brightness, &r.contrast,   &r.highlights,
                               &r.shadows,    &r.saturation, &r.vibrance,   &r.warmth,
                               &r.tint,       &r.clarity,    &r.sharpening, &r.noiseReduction};
            return set_f32(*fields[i - 1], v);
        });
}

ReadResult<OutputFormat> read_output_format(const JsonValue& value, ReaderFlavour flavour) {
    auto index = read_enum_index(value, kOutputFormatNames, flavour);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<OutputFormat>(*index);
}
