/*
 * Turns the app's messages for its page into compact JSON text. A writer wraps its arguments in a
 * small record and passes it to one shared template, which has the protocol's record writer append
 * the JSON to a string. Job progress skips the wrapping, since its caller already holds a protocol
 * record. No state is kept between calls.
 */
#include "core/page_payloads.h"

#include "protocol/event_json.h"
#include "protocol/record_writer.h"

// The page's own payload records: members are the JSON keys, in the order the page reads them.
struct JobCompletePayload {
    Uuid jobId;
    std::string destination;
};
// Filled by position in write_job_failed_payload, so a new member order here must be followed
// there. An empty jobId keeps its key and is written as null.
struct JobFailedPayload {
    std::optional<Uuid> jobId;
    ErrorCode code = ErrorCode::ProtocolError;
    std::string message;
};
struct AboutPayload {
    std::string version;
};
struct StartExportReply {
    Uuid jobId;
};

// Ties the JSON keys to the members for the record writer. The order of the entries is the order
// of the keys in the text, so moving one changes the payload.
template <> struct WireRecord<JobCompletePayload> {
    static constexpr std::string_view name = "JobCompletePayload";
    static constexpr auto fields =
        std::make_tuple(field("jobId", &JobCompletePayload::jobId),
                        field("destination", &JobCompletePayload::destination));
};
template <> struct WireRecord<JobFailedPayload> {
    static constexpr std::string_view name = "JobFailedPayload";
    static constexpr auto fields = std::make_tuple(field("jobId", &JobFailedPayload::jobId),
                                                   field("code", &JobFailedPayload::code),
                                                   field("message", &JobFailedPayload::message));
};
template <> struct WireRecord<AboutPayload> {
    static constexpr std::string_view name = "AboutPayload";
    static constexpr auto fields = std::make_tuple(field("version", &AboutPayload::version));
};
template <> struct WireRecord<StartExportReply> {
    static constexpr std::string_view name = "StartExportReply";
    static constexpr auto fields = std::make_tuple(field("jobId", &StartExportReply::jobId));
};

namespace {

// None of these records holds a path member, so the write cannot fail.
template <class Record> std::string write_payload(const Record& record) {
    std::string out;
    // Only a starting capacity that spares small payloads repeated growth; a longer message still
    // fits.
    out.reserve(128);
    (void)write_wire_record(record, out);
    return out;
}

} // namespace

std::string write_job_progress_payload(const JobProgress& progress) {
    return write_payload(progress);
}

// The record owns its text, so the view is copied and the caller's buffer need only last for this
// call.
std::string write_job_complete_payload(const Uuid& job_id, std::string_view destination) {
    return write_payload(JobCompletePayload{job_id, std::string(destination)});
}

std::string write_job_failed_payload(const std::optional<Uuid>& job_id, ErrorCode code,
                                     std::string_view message) {
    return write_payload(JobFailedPayload{job_id, code, std::string(message)});
}

std::string write_about_payload(std::string_view version) {
    return write_payload(AboutPayload{std::string(version)});
}

std::string write_start_export_reply(const Uuid& job_id) {
    return write_payload(StartExportReply{job_id});
}
