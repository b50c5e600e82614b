#include "core/page_payloads.h"

#include "protocol/event_json.h"
#include "protocol/json_writer.h"

std::string write_job_progress_payload(const JobProgress& progress) {
    std::string out;
    out.reserve(128);
    serialize_job_progress(progress, out);
    return out;
}

std::string write_job_complete_payload(const Uuid& job_id, std::string_view destination) {
    std::string out;
    out.reserve(128);
    JsonObjectWriter object = begin_object(out);
    write_uuid_field(object, "jobId", job_id);
    write_text_field(object, "destination", destination);
    end_object(object);
    return out;
}

std::string write_job_failed_payload(const std::optional<Uuid>& job_id, ErrorCode code,
                                     std::string_view message) {
    std::string out;
    out.reserve(128);
    JsonObjectWriter object = begin_object(out);
    write_optional_uuid_field(object, "jobId", job_id);
    write_member_key(object, "code");
    serialize_error_code(code, out);
    write_text_field(object, "message", message);
    end_object(object);
    return out;
}

std::string write_about_payload(std::string_view version) {
    std::string out;
    JsonObjectWriter object = begin_object(out);
    write_text_field(object, "version", version);
    end_object(object);
    return out;
}

std::string write_start_export_reply(const Uuid& job_id) {
    std::string out;
    out.reserve(128);
    JsonObjectWriter object = begin_object(out);
    write_uuid_field(object, "jobId", job_id);
    end_object(object);
    return out;
}
