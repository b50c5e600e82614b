#include "protocol/request_json.h"

#include "protocol/event_json.h"
#include "protocol/utf8.h"

namespace {

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

template <class Record, class Serialize>
void write_record_field(JsonObjectWriter& object, std::string_view key, const Record& record,
                        Serialize serialize) {
    write_member_key(object, key);
    serialize(record, object.out);
}

JsonObjectWriter begin_request(std::string& out, std::string_view action, uint16_t version,
                               const Uuid& request_id) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "action", action);
    write_u16_field(object, "protocol_version", version);
    write_uuid_field(object, "request_id", request_id);
    return object;
}

std::expected<void, std::string> write_paths(JsonObjectWriter& object, std::string_view up,
                                             std::string_view down) {
    if (auto ok = write_path_field(object, "up_path", up); !ok) return ok;
    return write_path_field(object, "down_path", down);
}

struct RequestWriterVisitor {
    std::string& out;
    std::expected<void, std::string> operator()(const GetCapabilitiesRequest& r) const {
        JsonObjectWriter object =
            begin_request(out, "get_capabilities", r.protocol_version, r.request_id);
        end_object(object);
        return {};
    }
    std::expected<void, std::string> operator()(const InspectPairRequest& r) const {
        JsonObjectWriter object =
            begin_request(out, "inspect_pair", r.protocol_version, r.request_id);
        if (auto ok = write_paths(object, r.up_path, r.down_path); !ok) return ok;
        end_object(object);
        return {};
    }
    std::expected<void, std::string> operator()(const RenderPreviewRequest& r) const {
        JsonObjectWriter object =
            begin_request(out, "render_preview", r.protocol_version, r.request_id);
        write_uuid_field(object, "job_id", r.job_id);
        if (auto ok = write_paths(object, r.up_path, r.down_path); !ok) return ok;
        if (auto ok = write_path_field(object, "destination", r.destination); !ok) return ok;
        write_record_field(object, "settings", r.settings, serialize_stitch_settings);
        write_bool_field(object, "defer_display_render", r.defer_display_render);
        end_object(object);
        return {};
    }
    std::expected<void, std::string> operator()(const StartExportRequest& r) const {
        JsonObjectWriter object =
            begin_request(out, "start_export", r.protocol_version, r.request_id);
        write_uuid_field(object, "job_id", r.job_id);
        if (auto ok = write_paths(object, r.up_path, r.down_path); !ok) return ok;
        write_record_field(object, "settings", r.settings, serialize_stitch_settings);
        write_record_field(object, "export", r.export_, serialize_export_request);
        end_object(object);
        return {};
    }
};

} // namespace

std::expected<void, std::string> write_path_field(JsonObjectWriter& object, std::string_view key,
                                                  std::string_view path) {
    write_member_key(object, key);
    if (!is_valid_utf8(path)) return std::unexpected(std::string(kInvalidPath));
    append_json_string(object.out, path);
    return {};
}

std::expected<void, std::string> serialize_worker_request(const WorkerRequest& request,
                                                          std::string& out) {
    return std::visit(RequestWriterVisitor{out}, request);
}

void serialize_stitch_settings(const StitchSettings& s, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "presetId", s.presetId);
    write_u16_field(object, "presetVersion", s.presetVersion);
    write_text_field(object, "renderProfileId", s.renderProfileId);
    write_u32_field(object, "outputWidth", s.outputWidth);
    write_f32_field(object, "fovDegrees", s.fovDegrees);
    write_f32_field(object, "seamFeatherDegrees", s.seamFeatherDegrees);
    write_record_field(object, "up", s.up, serialize_lens_transform);
    write_record_field(object, "down", s.down, serialize_lens_transform);
    write_record_field(object, "sphere", s.sphere, serialize_sphere_rotation);
    write_record_field(object, "color", s.color, serialize_color_adjustments);
    write_bool_field(object, "autoAlign", s.autoAlign);
    write_bool_field(object, "exposureMatch", s.exposureMatch);
    write_u8_field(object, "multibandLevels", s.multibandLevels);
    end_object(object);
}

void serialize_lens_transform(const LensTransform& lens, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_f32_field(object, "centerX", lens.centerX);
    write_f32_field(object, "centerY", lens.centerY);
    write_f32_field(object, "radiusScale", lens.radiusScale);
    write_f32_field(object, "yawDegrees", lens.yawDegrees);
    write_f32_field(object, "rollDegrees", lens.rollDegrees);
    end_object(object);
}

void serialize_export_request(const ExportRequest& request, std::string& out) {
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "destination", request.destination);
    write_member_key(object, "format");
    append_json_string(object.out, to_text(request.format));
    write_u8_field(object, "jpegQuality", request.jpegQuality);
    write_bool_field(object, "embedMetadata", request.embedMetadata);
    write_text_field(object, "tiffProfile", request.tiffProfile);
    end_object(object);
}
