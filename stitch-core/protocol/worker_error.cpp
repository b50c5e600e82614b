/*
 * Builds worker errors and turns them into what the client sees. The builders set a kind plus
 * either a detail text or a size in MiB; the message and the code are derived from that only when
 * a failed event is made. Two switches over the kind do this separately, so a new kind needs a
 * case in both. System errors are put into words when the error is built, so no errno value has to
 * be kept.
 */
#include "protocol/worker_error.h"

#include <cstring>

namespace {

// The initialisers follow the field order of WorkerError; required_mib stays 0 unless the builder
// sets it.
WorkerError make(WorkerErrorKind kind, std::string_view detail = {}) {
    return WorkerError{kind, std::string(detail), 0};
}

} // namespace

// Several kinds share a code: JPEG and image errors answer as UnsupportedFormat, serialization
// errors as ProtocolError. The message still tells them apart.
ErrorCode error_code_of(WorkerErrorKind kind) {
    switch (kind) {
    case WorkerErrorKind::UnsupportedFormat: return ErrorCode::UnsupportedFormat;
    case WorkerErrorKind::RawUnavailable: return ErrorCode::RawUnavailable;
    case WorkerErrorKind::DngDecode: return ErrorCode::DngDecodeFailed;
    case WorkerErrorKind::JpegDecode: return ErrorCode::UnsupportedFormat;
    case WorkerErrorKind::InvalidSettings: return ErrorCode::InvalidSettings;
    case WorkerErrorKind::GpuUnavailable: return ErrorCode::GpuUnavailable;
    case WorkerErrorKind::InsufficientDisk: return ErrorCode::InsufficientDisk;
    case WorkerErrorKind::Cancelled: return ErrorCode::Cancelled;
    case WorkerErrorKind::Protocol: return ErrorCode::ProtocolError;
    case WorkerErrorKind::Image: return ErrorCode::UnsupportedFormat;
    case WorkerErrorKind::Io: return ErrorCode::IoError;
    case WorkerErrorKind::Serialization: return ErrorCode::ProtocolError;
    case WorkerErrorKind::Export: return ErrorCode::WriteFailed;
    case WorkerErrorKind::OutOfMemory: return ErrorCode::WorkerCrash;
    }
    // Reached only by a value that is no enumerator. The switch has no default, so compilers can
    // warn about a kind left out.
    return ErrorCode::WorkerCrash;
}

// The detail is appended as given. Kinds with a fixed sentence ignore it, and the disk case reads
// required_mib instead.
std::string format_worker_error(const WorkerError& error) {
    const std::string& d = error.detail;
    switch (error.kind) {
    case WorkerErrorKind::UnsupportedFormat: return "Unsupported input format: " + d;
    case WorkerErrorKind::RawUnavailable: return "RAW decoding is unavailable in this build";
    case WorkerErrorKind::DngDecode: return "Could not decode DNG: " + d;
    case WorkerErrorKind::JpegDecode: return "Could not decode JPEG: " + d;
    case WorkerErrorKind::InvalidSettings: return "Invalid stitch settings: " + d;
    case WorkerErrorKind::GpuUnavailable: return "GPU processing is unavailable: " + d;
    case WorkerErrorKind::InsufficientDisk:
        return "Insufficient disk space: at least " + std::to_string(error.required_mib) +
               " MiB is required";
    case WorkerErrorKind::Cancelled: return "The operation was cancelled";
    case WorkerErrorKind::Protocol: return "Worker protocol error: " + d;
    case WorkerErrorKind::Image: return "Image error: " + d;
    case WorkerErrorKind::Io: return "I/O error: " + d;
    case WorkerErrorKind::Serialization: return "Serialization error: " + d;
    case WorkerErrorKind::Export: return "Export failed: " + d;
    // The text begins like a protocol error but the code is WorkerCrash, so the two must not be
    // matched by prefix. The detail completes "while ...", so a step reads like "decoding the UP
    // source".
    case WorkerErrorKind::OutOfMemory:
        return "Worker protocol error: The gorvane panicked: out of memory while " + d;
    }
    return d;
}

// Code and message come from the same error, so they cannot disagree. An empty job_id is passed on
// as empty.
FailedEvent failed_event_from_error(const Uuid& request_id, const std::optional<Uuid>& job_id,
                                    const WorkerError& error) {
    return FailedEvent{request_id, job_id, error_code_of(error.kind), format_worker_error(error)};
}

WorkerError unsupported_format(std::string_view path_text) {
    return make(WorkerErrorKind::UnsupportedFormat, path_text);
}
WorkerError raw_unavailable() { return make(WorkerErrorKind::RawUnavailable); }
WorkerError dng_decode_failed(std::string_view cause) { return make(WorkerErrorKind::DngDecode, cause); }
WorkerError jpeg_decode_failed(std::string_view cause) {
    return make(WorkerErrorKind::JpegDecode, cause);
}
WorkerError invalid_settings(std::string_view cause) {
    return make(WorkerErrorKind::InvalidSettings, cause);
}
WorkerError gpu_unavailable(std::string_view cause) {
    return make(WorkerErrorKind::GpuUnavailable, cause);
}
// The one builder that fills the number and leaves the detail empty.
WorkerError insufficient_disk(uint64_t required_mib) {
    WorkerError e = make(WorkerErrorKind::InsufficientDisk);
    e.required_mib = required_mib;
    return e;
}
WorkerError cancelled() { return make(WorkerErrorKind::Cancelled); }
WorkerError protocol_error(std::string_view cause) { return make(WorkerErrorKind::Protocol, cause); }
WorkerError image_error(std::string_view cause) { return make(WorkerErrorKind::Image, cause); }

std::string os_error_text(int errno_value) {
    char buffer[256];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(errno_value, buffer, sizeof buffer);
    // ENOENT (2) on Linux gives "No such file or directory (os error 2)".
    return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

WorkerError io_error(std::error_code ec) {
    // Values in these two categories are errno numbers here. Another category's numbers mean
    // something else, so such an error keeps its own message and gets no "os error" suffix.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return make(WorkerErrorKind::Io, os_error_text(ec.value()));
    return make(WorkerErrorKind::Io, ec.message());
}
// Takes the number as an argument, so a caller can save errno before another call overwrites it.
WorkerError io_error_errno(int errno_value) {
    return make(WorkerErrorKind::Io, os_error_text(errno_value));
}
WorkerError io_error_text(std::string_view text) { return make(WorkerErrorKind::Io, text); }
WorkerError serialization_error(std::string_view cause) {
    return make(WorkerErrorKind::Serialization, cause);
}
WorkerError export_failed(std::string_view cause) { return make(WorkerErrorKind::Export, cause); }
WorkerError out_of_memory(std::string_view step) { return make(WorkerErrorKind::OutOfMemory, step); }

WorkerResult<void> refuse_nul_in_path(std::string_view path) {
    // The view carries its length, so the search also sees what follows an embedded NUL. An empty
    // path passes.
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(io_error_text("file name contained an unexpected NUL byte"));
    return {};
}
