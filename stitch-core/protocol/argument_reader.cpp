#include "protocol/argument_reader.h"

#include <utility>

namespace {

constexpr ReaderFlavour kFlavour = ReaderFlavour::CommandArgument;

constexpr std::string_view kStitchSettingsKeys[] = {"presetId",
                                                    "presetVersion",
                                                    "renderProfileId",
                                                    "outputWidth",
                                                    "fovDegrees",
                                                    "seamFeatherDegrees",
                                                    "up",
                                                    "down",
                                                    "sphere",
                                                    "color",
                                                    "autoAlign",
                                                    "exposureMatch",
                                                    "multibandLevels"};
constexpr std::string_view kExportRequestKeys[] = {"destination", "format", "jpegQuality",
                                                   "embedMetadata", "tiffProfile"};
constexpr size_t kColorField = 9;

using Status = std::expected<void, std::string>;

template <class T> Status store(T& field, ReadResult<T> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    field = std::move(*read);
    return {};
}

} // namespace

ReadResult<StitchSettings> deserialize_stitch_settings(const JsonValue& value) {
    static const RecordShape kShape{"struct StitchSettings",
                                    "struct StitchSettings with 13 elements", kStitchSettingsKeys,
                                    0, /*defaulted_fields=*/1u << kColorField};
    StitchSettings s; // its `color` is the neutral record until the field is read
    auto ok = read_record(value, kShape, kFlavour, [&](size_t i, const JsonValue& v) -> Status {
        switch (i) {
        case 0:
            return store(s.presetId, read_text(v));
        case 1:
            return store(s.presetVersion, read_u16(v));
        case 2:
            return store(s.renderProfileId, read_text(v));
        case 3:
            return store(s.outputWidth, read_u32(v));
        case 4:
            return store(s.fovDegrees, read_f32(v));
        case 5:
            return store(s.seamFeatherDegrees, read_f32(v));
        case 6:
            return store(s.up, read_lens_transform(v, kFlavour));
        case 7:
            return store(s.down, read_lens_transform(v, kFlavour));
        case 8:
            return store(s.sphere, read_sphere_rotation(v, kFlavour));
        case 9:
            return store(s.color, read_color_adjustments(v, kFlavour));
        case 10:
            return store(s.autoAlign, read_bool(v));
        case 11:
            return store(s.exposureMatch, read_bool(v));
        default:
            return store(s.multibandLevels, read_u8(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return s;
}

ReadResult<ExportRequest> deserialize_export_request(const JsonValue& value) {
    static const RecordShape kShape{"struct ExportRequest", "struct ExportRequest with 5 elements",
                                    kExportRequestKeys};
    ExportRequest r;
    auto ok = read_record(value, kShape, kFlavour, [&](size_t i, const JsonValue& v) -> Status {
        switch (i) {
        case 0:
            return store(r.destination, read_text(v));
        case 1:
            return store(r.format, read_output_format(v, kFlavour));
        case 2:
            return store(r.jpegQuality, read_u8(v));
        case 3:
            return store(r.embedMetadata, read_bool(v));
        default:
            return store(r.tiffProfile, read_text(v));
        }
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return r;
}

std::expected<JsonValue, JsonError> parse_argument_text(std::string_view text) {
    JsonReader reader{text};
    auto value = read_json_value(reader);
    if (!value) return std::unexpected(value.error());
    if (auto end = expect_end_of_input(reader); !end) return std::unexpected(end.error());
    return value;
}
