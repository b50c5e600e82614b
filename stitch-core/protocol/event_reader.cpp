#include "protocol/event_reader.h"

#include <optional>
#include <utility>

namespace {

constexpr ReaderFlavour kFlavour = ReaderFlavour::WorkerEvent;

constexpr std::string_view kErrorCodeNames[] = {
    "unsupported_format", "role_ambiguous",  "raw_unavailable",   "dng_decode_failed",
    "invalid_settings",   "gpu_unavailable", "insufficient_disk", "write_failed",
    "cancelled",          "worker_crash",    "protocol_error",    "io_error"};
constexpr std::string_view kStageNames[] = {"inspect", "decode", "align",   "project",
                                            "blend",   "encode", "complete"};
constexpr std::string_view kRoleNames[] = {"up", "down", "unknown"};
constexpr std::string_view kSourceFormatNames[] = {"jpeg", "dng"};

constexpr std::string_view kJobProgressKeys[] = {"jobId", "stage", "progress", "message"};
constexpr std::string_view kCapabilitiesKeys[] = {"gpuBackend", "rawSupport", "outputFormats",
                                                  "maxOutputWidth"};
constexpr std::string_view kPairInfoKeys[] = {
    "pairId", "up", "down", "warnings", "recommendedWidth", "dngEligible", "suggestedSphere"};
constexpr std::string_view kSourceInfoKeys[] = {
    "path",     "role",   "format",     "width", "height",
    "bitDepth", "camera", "rawCapable", "iso",   "baselineExposureEv"};
constexpr std::string_view kPreviewInfoKeys[] = {"path",
                                                 "width",
                                                 "height",
                                                 "usedGpu",
                                                 "appliedDownYaw",
                                                 "appliedDownRoll",
                                                 "appliedBaseExposureEv",
                                                 "renderProfileId",
                                                 "suggestedColor"};
constexpr std::string_view kPayloadEventKeys[] = {"request_id", "payload"};
constexpr std::string_view kExportCompleteKeys[] = {"request_id", "job_id", "destination"};
constexpr std::string_view kFailedKeys[] = {"request_id", "job_id", "code", "message"};

using Status = std::expected<void, std::string>;

// Stores a read value into `field`, or passes the failure on.
template <class T> Status store(T& field, ReadResult<T> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    field = std::move(*read);
    return {};
}

template <class Enum>
ReadResult<Enum> read_enum(const JsonValue& v, std::span<const std::string_view> names) {
    auto index = read_enum_index(v, names, kFlavour);
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<Enum>(*index);
}

template <class Record, class ReadField>
ReadResult<Record> read_payload(const JsonValue& value, const RecordShape& shape,
                                ReadField read_field) {
    Record record;
    auto ok = read_record(value, shape, kFlavour,
                          [&](size_t i, const JsonValue& v) { return read_field(record, i, v); });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return record;
}

ReadResult<std::vector<std::string>> read_text_list(const JsonValue& v) {
    if (v.kind() != JsonValue::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const JsonValue& item : v.items()) {
        auto text = read_text(item);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

ReadResult<std::vector<OutputFormat>> read_format_list(const JsonValue& v) {
    if (v.kind() != JsonValue::Kind::Array) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<OutputFormat> out;
    for (const JsonValue& item : v.items()) {
        auto format = read_output_format(item, kFlavour);
        if (!format) return std::unexpected(std::move(format.error()));
        out.push_back(*format);
    }
    return out;
}

ReadResult<std::optional<float>> read_optional_f32(const JsonValue& v) {
    return read_optional<float>(v, read_f32);
}

// Phase 2: the variant's fields from the buffered members (object form) or elements (array).
template <class Event, class Payload>
ReadResult<WorkerEvent> read_payload_event(const JsonValue& fields, std::string_view length_text,
                                           ReadResult<Payload> (*read)(const JsonValue&)) {
    const RecordShape shape{"", length_text, kPayloadEventKeys};
    Event event;
    auto ok = read_record(fields, shape, kFlavour, [&](size_t i, const JsonValue& v) -> Status {
        if (i == 0) return store(event.request_id, read_uuid(v));
        return store(event.payload, read(v));
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return WorkerEvent(std::move(event));
}

ReadResult<WorkerEvent> read_variant(size_t kind, const JsonValue& fields) {
    switch (kind) {
    case 0:
        return read_payload_event<ProgressEvent>(
            fields, "struct variant WorkerEvent::Progress with 2 elements",
            deserialize_job_progress);
    case 1:
        return read_payload_event<CapabilitiesEvent>(
            fields, "struct variant WorkerEvent::Capabilities with 2 elements",
            deserialize_capabilities);
    case 2:
        return read_payload_event<PairInspectedEvent>(
            fields, "struct variant WorkerEvent::PairInspected with 2 elements",
            deserialize_pair_info);
    case 3:
        return read_payload_event<PreviewReadyEvent>(
            fields, "struct variant WorkerEvent::PreviewReady with 2 elements",
            deserialize_preview_info);
    case 4: {
        const RecordShape shape{"", "struct variant WorkerEvent::ExportComplete with 3 elements",
                                kExportCompleteKeys};
        ExportCompleteEvent event;
        auto ok = read_record(fields, shape, kFlavour, [&](size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(event.request_id, read_uuid(v));
            case 1:
                return store(event.job_id, read_uuid(v));
            default:
                return store(event.destination, read_text(v));
            }
        });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return WorkerEvent(std::move(event));
    }
    default: {
        const RecordShape shape{"", "struct variant WorkerEvent::Failed with 4 elements",
                                kFailedKeys, /*optional_fields=*/1u << 1};
        FailedEvent event;
        auto ok = read_record(fields, shape, kFlavour, [&](size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(event.request_id, read_uuid(v));
            case 1:
                return store(event.job_id, read_optional<Uuid>(v, read_uuid));
            case 2:
                return store(event.code, read_enum<ErrorCode>(v, kErrorCodeNames));
            default:
                return store(event.message, read_text(v));
            }
        });
        if (!ok) return std::unexpected(std::move(ok.error()));
        return WorkerEvent(std::move(event));
    }
    }
}

// Reads the tag value after its key (object form) or as the first element (array form).
std::expected<size_t, JsonError> read_tag(JsonReader& reader) {
    const std::optional<char> peek = skip_whitespace(reader);
    if (peek != '"') {
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(value.error());
        return std::unexpected(error_here(reader, invalid_type(*value, "variant identifier")));
    }
    ++reader.index;
    auto name = read_json_string_body(reader);
    if (!name) return std::unexpected(name.error());
    for (size_t i = 0; i < std::size(kEventKindNames); ++i)
        if (*name == kEventKindNames[i]) return i;
    return std::unexpected(error_here(reader, unknown_variant(*name, kEventKindNames)));
}

struct Envelope {
    size_t kind = 0;
    JsonValue fields; // Object of the other members, or Array of the other elements
};

std::expected<Envelope, JsonError> read_object_envelope(JsonReader& reader) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '{'
    Envelope envelope;
    JsonChildren<JsonMember> members;
    std::optional<size_t> kind;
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
        if (!key) return std::unexpected(key.error());
        const bool is_tag = *key == "event";
        if (is_tag && kind) return std::unexpected(error_here(reader, duplicate_field("event")));
        const std::optional<char> colon = skip_whitespace(reader);
        if (!colon) return std::unexpected(error_at_peek(reader, "EOF while parsing an object"));
        if (*colon != ':') return std::unexpected(error_at_peek(reader, "expected `:`"));
        ++reader.index;
        if (is_tag) {
            auto tag = read_tag(reader);
            if (!tag) return std::unexpected(tag.error());
            kind = *tag;
            continue;
        }
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(value.error());
        members.push(JsonMember{JsonValue::from_string(*key), std::move(*value)});
    }
    ++reader.index; // '}'
    leave_nesting(reader);
    envelope.fields = JsonValue::from_members(std::move(members));
    if (!kind) return std::unexpected(error_here(reader, missing_field("event")));
    envelope.kind = *kind;
    return envelope;
}

std::expected<Envelope, JsonError> read_array_envelope(JsonReader& reader) {
    if (auto entered = enter_nesting(reader); !entered) return std::unexpected(entered.error());
    ++reader.index; // '['
    Envelope envelope;
    JsonChildren<JsonValue> items;
    std::optional<char> peek = skip_whitespace(reader);
    if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a list"));
    if (*peek == ']') {
        ++reader.index;
        return std::unexpected(error_here(reader, missing_field("event")));
    }
    auto tag = read_tag(reader);
    if (!tag) return std::unexpected(tag.error());
    envelope.kind = *tag;
    while (true) {
        peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a list"));
        if (*peek == ']') break;
        if (*peek != ',') return std::unexpected(error_at_peek(reader, "expected `,` or `]`"));
        ++reader.index;
        peek = skip_whitespace(reader);
        if (!peek) return std::unexpected(error_at_peek(reader, "EOF while parsing a value"));
        if (*peek == ']') return std::unexpected(error_at_peek(reader, "trailing comma"));
        auto item = read_json_value(reader);
        if (!item) return std::unexpected(item.error());
        items.push(std::move(*item));
    }
    ++reader.index; // ']'
    leave_nesting(reader);
    envelope.fields = JsonValue::from_items(std::move(items));
    return envelope;
}

} // namespace

std::expected<WorkerEvent, JsonError> deserialize_worker_event(std::string_view line) {
    JsonReader reader{line};
    const std::optional<char> peek = skip_whitespace(reader);
    std::expected<Envelope, JsonError> envelope;
    if (peek == '{') {
        envelope = read_object_envelope(reader);
    } else if (peek == '[') {
        envelope = read_array_envelope(reader);
    } else {
        auto value = read_json_value(reader);
        if (!value) return std::unexpected(value.error());
        return std::unexpected(
            error_here(reader, invalid_type(*value, "internally tagged enum WorkerEvent")));
    }
    if (!envelope) return std::unexpected(envelope.error());
    auto event = read_variant(envelope->kind, envelope->fields);
    if (!event) return std::unexpected(JsonError{std::move(event.error())});
    if (auto end = expect_end_of_input(reader); !end) return std::unexpected(end.error());
    return std::move(*event);
}

ReadResult<JobProgress> deserialize_job_progress(const JsonValue& value) {
    static const RecordShape kShape{"struct JobProgress", "struct JobProgress with 4 elements",
                                    kJobProgressKeys};
    return read_payload<JobProgress>(
        value, kShape, [](JobProgress& r, size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(r.jobId, read_uuid(v));
            case 1:
                return store(r.stage, read_enum<ProgressStage>(v, kStageNames));
            case 2:
                return store(r.progress, read_u8(v));
            default:
                return store(r.message, read_text(v));
            }
        });
}

ReadResult<Capabilities> deserialize_capabilities(const JsonValue& value) {
    static const RecordShape kShape{"struct Capabilities", "struct Capabilities with 4 elements",
                                    kCapabilitiesKeys};
    return read_payload<Capabilities>(value, kShape,
                                      [](Capabilities& r, size_t i, const JsonValue& v) -> Status {
                                          switch (i) {
                                          case 0:
                                              return store(r.gpuBackend, read_text(v));
                                          case 1:
                                              return store(r.rawSupport, read_bool(v));
                                          case 2:
                                              return store(r.outputFormats, read_format_list(v));
                                          default:
                                              return store(r.maxOutputWidth, read_u32(v));
                                          }
                                      });
}

ReadResult<PairInfo> deserialize_pair_info(const JsonValue& value) {
    static const RecordShape kShape{"struct PairInfo", "struct PairInfo with 7 elements",
                                    kPairInfoKeys, /*optional_fields=*/1u << 6};
    return read_payload<PairInfo>(
        value, kShape, [](PairInfo& r, size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(r.pairId, read_uuid(v));
            case 1:
                return store(r.up, deserialize_source_info(v));
            case 2:
                return store(r.down, deserialize_source_info(v));
            case 3:
                return store(r.warnings, read_text_list(v));
            case 4:
                return store(r.recommendedWidth, read_u32(v));
            case 5:
                return store(r.dngEligible, read_bool(v));
            default:
                return store(r.suggestedSphere,
                             read_optional<SphereRotation>(v, [](const JsonValue& x) {
                                 return read_sphere_rotation(x, kFlavour);
                             }));
            }
        });
}

ReadResult<SourceInfo> deserialize_source_info(const JsonValue& value) {
    static const RecordShape kShape{"struct SourceInfo", "struct SourceInfo with 10 elements",
                                    kSourceInfoKeys,
                                    /*optional_fields=*/(1u << 6) | (1u << 8) | (1u << 9)};
    return read_payload<SourceInfo>(
        value, kShape, [](SourceInfo& r, size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(r.path, read_text(v));
            case 1:
                return store(r.role, read_enum<SourceRole>(v, kRoleNames));
            case 2:
                return store(r.format, read_enum<SourceFormat>(v, kSourceFormatNames));
            case 3:
                return store(r.width, read_u32(v));
            case 4:
                return store(r.height, read_u32(v));
            case 5:
                return store(r.bitDepth, read_u16(v));
            case 6:
                return store(r.camera, read_optional<std::string>(v, read_text));
            case 7:
                return store(r.rawCapable, read_bool(v));
            case 8:
                return store(r.iso, read_optional_f32(v));
            default:
                return store(r.baselineExposureEv, read_optional_f32(v));
            }
        });
}

ReadResult<PreviewInfo> deserialize_preview_info(const JsonValue& value) {
    static const RecordShape kShape{"struct PreviewInfo", "struct PreviewInfo with 9 elements",
                                    kPreviewInfoKeys, /*optional_fields=*/1u << 8};
    return read_payload<PreviewInfo>(
        value, kShape, [](PreviewInfo& r, size_t i, const JsonValue& v) -> Status {
            switch (i) {
            case 0:
                return store(r.path, read_text(v));
            case 1:
                return store(r.width, read_u32(v));
            case 2:
                return store(r.height, read_u32(v));
            case 3:
                return store(r.usedGpu, read_bool(v));
            case 4:
                return store(r.appliedDownYaw, read_f32(v));
            case 5:
                return store(r.appliedDownRoll, read_f32(v));
            case 6:
                return store(r.appliedBaseExposureEv, read_f32(v));
            case 7:
                return store(r.renderProfileId, read_text(v));
            default:
                return store(r.suggestedColor,
                             read_optional<ColorAdjustments>(v, [](const JsonValue& x) {
                                 return read_color_adjustments(x, kFlavour);
                             }));
            }
        });
}
