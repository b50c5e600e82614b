#pragma once

// The worker's one error type. Every failure inside a request travels as a WorkerError until
// the request handler turns it into the request's single "failed" event.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "protocol/records.h"

enum class WorkerErrorKind : uint8_t {
    UnsupportedFormat, // detail: the path as displayed
    RawUnavailable,
    DngDecode,
    JpegDecode,
    InvalidSettings,
    GpuUnavailable,
    InsufficientDisk, // required_mib
    Cancelled,
    Protocol,
    Image,         // detail: the image reader's text
    Io,            // detail: the system's text, " (os error N)" for errors the OS reported
    Serialization, // detail: the JSON reader's or writer's text
    Export,
    OutOfMemory, // detail: the step that ran out, e.g. "decoding the UP source"
};

struct WorkerError {
    WorkerErrorKind kind = WorkerErrorKind::Protocol;
    std::string detail;
    uint64_t required_mib = 0;
};

template <class T> using WorkerResult = std::expected<T, WorkerError>;

// The user-facing message, e.g. "Could not decode DNG: <detail>".
std::string format_worker_error(const WorkerError& error);
ErrorCode error_code_of(WorkerErrorKind kind);
FailedEvent failed_event_from_error(const Uuid& request_id, const std::optional<Uuid>& job_id,
                                    const WorkerError& error);

// Builders: the one place each variant's carried value is shaped.
WorkerError unsupported_format(std::string_view path_text);
WorkerError raw_unavailable();
WorkerError dng_decode_failed(std::string_view cause);
WorkerError jpeg_decode_failed(std::string_view cause);
WorkerError invalid_settings(std::string_view cause);
WorkerError gpu_unavailable(std::string_view cause);
WorkerError insufficient_disk(uint64_t required_mib);
WorkerError cancelled();
WorkerError protocol_error(std::string_view cause);
WorkerError image_error(std::string_view cause);
// An error the operating system reported: "<strerror> (os error N)".
WorkerError io_error(std::error_code ec);
WorkerError io_error_errno(int errno_value);
// An input/output error that is not an OS error: its own text.
WorkerError io_error_text(std::string_view text);
WorkerError serialization_error(std::string_view cause);
WorkerError export_failed(std::string_view cause);
// Memory ran out: no property of the input, so it is answered like a fault of the worker
// ("worker_crash"), in the words of one: "... panicked: out of memory while <step>".
WorkerError out_of_memory(std::string_view step);

// "<strerror> (os error N)", the system-error text used inside Io errors.
std::string os_error_text(int errno_value);

// A path holding a NUL character is refused before any file-system call: the C calls below us
// would silently cut it there and touch another file.
WorkerResult<void> refuse_nul_in_path(std::string_view path);
