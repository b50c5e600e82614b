#include "protocol/event_json.h"

#include "protocol/record_writer.h"

// Event records hold no path members, so none of these writes can fail.

void serialize_worker_event(const WorkerEvent& event, std::string& out) {
    (void)write_wire_tagged(event, out);
}

void serialize_job_progress(const JobProgress& progress, std::string& out) {
    (void)write_wire_record(progress, out);
}

void serialize_capabilities(const Capabilities& capabilities, std::string& out) {
    (void)write_wire_record(capabilities, out);
}

void serialize_pair_info(const PairInfo& info, std::string& out) {
    (void)write_wire_record(info, out);
}

void serialize_source_info(const SourceInfo& info, std::string& out) {
    (void)write_wire_record(info, out);
}

void serialize_preview_info(const PreviewInfo& info, std::string& out) {
    (void)write_wire_record(info, out);
}

void serialize_sphere_rotation(const SphereRotation& sphere, std::string& out) {
    (void)write_wire_record(sphere, out);
}

void serialize_color_adjustments(const ColorAdjustments& color, std::string& out) {
    (void)write_wire_record(color, out);
}

void serialize_error_code(ErrorCode code, std::string& out) {
    append_json_string(out, to_text(code));
}
