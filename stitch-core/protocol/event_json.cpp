#include "protocol/event_json.h"

#include "protocol/json_writer.h"

namespace {

template <class Enum>
void write_enum_field(JsonObjectWriter& object, std::string_view key, Enum value) {
    write_member_key(object, key);
    append_json_string(object.out, to_text(value));
}

// A list of texts; `text_of` turns each item into its text.
template <class Item, class TextOf>
void write_text_list_field(JsonObjectWriter& object, std::string_view key,
                           const std::vector<Item>& items, TextOf text_of) {
    write_member_key(object, key);
    object.out.push_back('[');
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0) object.out.push_back(',');
        append_json_string(object.out, text_of(items[i]));
    }
    object.out.push_back(']');
}

template <class Record, class Serialize>
void write_record_field(JsonObjectWriter& object, std::string_view key, const Record& record,
                        Serialize serialize) {
    write_member_key(object, key);
    serialize(record, object.out);
}

template <class Record, class Serialize>
void write_optional_record_field(JsonObjectWriter& object, std::string_view key,
                                 const std::optional<Record>& record, Serialize serialize) {
    write_member_key(object, key);
    if (record)
        serialize(*record, object.out);
    else
        object.out += "null";
}

JsonObjectWriter begin_event(std::string& out, std::string_view tag, const Uuid& request_id) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "event", tag);
    write_uuid_field(object, "request_id", request_id);
    return object;
}

template <class Payload, class Serialize>
void write_payload_event(std::string& out, std::string_view tag, const Uuid& request_id,
                         const Payload& payload, Serialize serialize) {
    JsonObjectWriter object = begin_event(out, tag, request_id);
    write_record_field(object, "payload", payload, serialize);
    end_object(object);
}

struct EventWriterVisitor {
    std::string& out;
    void operator()(const ProgressEvent& e) const {
        write_payload_event(out, "progress", e.request_id, e.payload, serialize_job_progress);
    }
    void operator()(const CapabilitiesEvent& e) const {
        write_payload_event(out, "capabilities", e.request_id, e.payload, serialize_capabilities);
    }
    void operator()(const PairInspectedEvent& e) const {
        write_payload_event(out, "pair_inspected", e.request_id, e.payload, serialize_pair_info);
    }
    void operator()(const PreviewReadyEvent& e) const {
        write_payload_event(out, "preview_ready", e.request_id, e.payload, serialize_preview_info);
    }
    void operator()(const ExportCompleteEvent& e) const {
        JsonObjectWriter object = begin_event(out, "export_complete", e.request_id);
        write_uuid_field(object, "job_id", e.job_id);
        write_text_field(object, "destination", e.destination);
        end_object(object);
    }
    void operator()(const FailedEvent& e) const {
        JsonObjectWriter object = begin_event(out, "failed", e.request_id);
        write_optional_uuid_field(object, "job_id", e.job_id);
        write_enum_field(object, "code", e.code);
        write_text_field(object, "message", e.message);
        end_object(object);
    }
};

} // namespace

void serialize_worker_event(const WorkerEvent& event, std::string& out) {
    std::visit(EventWriterVisitor{out}, event);
}

void serialize_job_progress(const JobProgress& progress, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_uuid_field(object, "jobId", progress.jobId);
    write_enum_field(object, "stage", progress.stage);
    write_u8_field(object, "progress", progress.progress);
    write_text_field(object, "message", progress.message);
    end_object(object);
}

void serialize_capabilities(const Capabilities& capabilities, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "gpuBackend", capabilities.gpuBackend);
    write_bool_field(object, "rawSupport", capabilities.rawSupport);
    write_text_list_field(object, "outputFormats", capabilities.outputFormats,
                          [](OutputFormat format) { return to_text(format); });
    write_u32_field(object, "maxOutputWidth", capabilities.maxOutputWidth);
    end_object(object);
}

void serialize_pair_info(const PairInfo& info, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_uuid_field(object, "pairId", info.pairId);
    write_record_field(object, "up", info.up, serialize_source_info);
    write_record_field(object, "down", info.down, serialize_source_info);
    write_text_list_field(object, "warnings", info.warnings,
                          [](const std::string& warning) -> std::string_view { return warning; });
    write_u32_field(object, "recommendedWidth", info.recommendedWidth);
    write_bool_field(object, "dngEligible", info.dngEligible);
    write_optional_record_field(object, "suggestedSphere", info.suggestedSphere,
                                serialize_sphere_rotation);
    end_object(object);
}

void serialize_source_info(const SourceInfo& info, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "path", info.path);
    write_enum_field(object, "role", info.role);
    write_enum_field(object, "format", info.format);
    write_u32_field(object, "width", info.width);
    write_u32_field(object, "height", info.height);
    write_u16_field(object, "bitDepth", info.bitDepth);
    write_optional_text_field(object, "camera", info.camera);
    write_bool_field(object, "rawCapable", info.rawCapable);
    write_optional_f32_field(object, "iso", info.iso);
    write_optional_f32_field(object, "baselineExposureEv", info.baselineExposureEv);
    end_object(object);
}

void serialize_preview_info(const PreviewInfo& info, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "path", info.path);
    write_u32_field(object, "width", info.width);
    write_u32_field(object, "height", info.height);
    write_bool_field(object, "usedGpu", info.usedGpu);
    write_f32_field(object, "appliedDownYaw", info.appliedDownYaw);
    write_f32_field(object, "appliedDownRoll", info.appliedDownRoll);
    write_f32_field(object, "appliedBaseExposureEv", info.appliedBaseExposureEv);
    write_text_field(object, "renderProfileId", info.renderProfileId);
    write_optional_record_field(object, "suggestedColor", info.suggestedColor,
                                serialize_color_adjustments);
    end_object(object);
}

void serialize_sphere_rotation(const SphereRotation& sphere, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_f32_field(object, "yawDegrees", sphere.yawDegrees);
    write_f32_field(object, "pitchDegrees", sphere.pitchDegrees);
    write_f32_field(object, "rollDegrees", sphere.rollDegrees);
    end_object(object);
}

void serialize_color_adjustments(const ColorAdjustments& color, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_u16_field(object, "version", color.version);
    write_f32_field(object, "exposureEv", color.exposureEv);
    write_f32_field(object, "brightness", color.brightness);
    write_f32_field(object, "contrast", color.contrast);
    write_f32_field(object, "highlights", color.highlights);
    write_f32_field(object, "shadows", color.shadows);
    write_f32_field(object, "saturation", color.saturation);
    write_f32_field(object, "vibrance", color.vibrance);
    write_f32_field(object, "warmth", color.warmth);
    write_f32_field(object, "tint", color.tint);
    write_f32_field(object, "clarity", color.clarity);
    write_f32_field(object, "sharpening", color.sharpening);
    write_f32_field(object, "noiseReduction", color.noiseReduction);
    end_object(object);
}

void serialize_error_code(ErrorCode code, std::string& out) {
    append_json_string(out, to_text(code));
}
