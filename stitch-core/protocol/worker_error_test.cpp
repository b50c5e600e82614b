/*
 * Pins the client-visible contract of worker errors: the exact message and code for each builder,
 * the fields of a failed event, and the refusal of paths with an embedded NUL. The expected texts
 * are written out in full, so a change of wording in the formatter fails here.
 */
#include "protocol/worker_error.h"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// One row of the table: a built error with the message and code it must produce.
struct CatalogueCase {
    WorkerError error;
    const char* message;
    ErrorCode code;
};

TEST(WorkerError, MessagesAndCodes) {
    // Errors go through their builders, not through hand-filled structs, so the shaping of the
    // detail is tested too. The generic-category permission error must gain its number, 13, while
    // the plain text I/O error must stay without one.
    const std::vector<CatalogueCase> cases = {
        {unsupported_format("/a/b.gif"), "Unsupported input format: /a/b.gif", ErrorCode::UnsupportedFormat},
        {raw_unavailable(), "RAW decoding is unavailable in this build", ErrorCode::RawUnavailable},
        {dng_decode_failed("bad"), "Could not decode DNG: bad", ErrorCode::DngDecodeFailed},
        {jpeg_decode_failed("bad"), "Could not decode JPEG: bad", ErrorCode::UnsupportedFormat},
        {invalid_settings("x"), "Invalid stitch settings: x", ErrorCode::InvalidSettings},
        {gpu_unavailable("x"), "GPU processing is unavailable: x", ErrorCode::GpuUnavailable},
        {insufficient_disk(512), "Insufficient disk space: at least 512 MiB is required", ErrorCode::InsufficientDisk},
        {cancelled(), "The operation was cancelled", ErrorCode::Cancelled},
        {protocol_error("x"), "Worker protocol error: x", ErrorCode::ProtocolError},
        {image_error("x"), "Image error: x", ErrorCode::UnsupportedFormat},
        {io_error_errno(ENOENT), "I/O error: No such file or directory (os error 2)", ErrorCode::IoError},
        {io_error(std::make_error_code(std::errc::permission_denied)), "I/O error: Permission denied (os error 13)", ErrorCode::IoError},
        {io_error_text("stream did not contain valid UTF-8"), "I/O error: stream did not contain valid UTF-8", ErrorCode::IoError},
        {serialization_error("x"), "Serialization error: x", ErrorCode::ProtocolError},
        {export_failed("x"), "Export failed: x", ErrorCode::WriteFailed},
        {out_of_memory("decoding the UP source"),
         "Worker protocol error: The gorvane panicked: out of memory while decoding the UP source",
         ErrorCode::WorkerCrash},
    };
    for (const CatalogueCase& c : cases) {
        EXPECT_EQ(format_worker_error(c.error), c.message);
        // The message is printed on failure to name the row, since several rows share a code.
        EXPECT_EQ(error_code_of(c.error.kind), c.code) << c.message;
    }
}

TEST(WorkerError, FailedEventCarriesIdsCodeAndMessage) {
    const Uuid request = random_uuid_v4();
    const Uuid job = random_uuid_v4();
    // 412 has to reach the text through required_mib, as this kind carries no detail.
    const WorkerError error = insufficient_disk(412);
    const FailedEvent with_job = failed_event_from_error(request, job, error);
    EXPECT_EQ(with_job.request_id, request);
    EXPECT_EQ(with_job.job_id, job);
    EXPECT_EQ(with_job.code, ErrorCode::InsufficientDisk);
    EXPECT_EQ(with_job.message, "Insufficient disk space: at least 412 MiB is required");
    // A failure outside a job must leave job_id empty, not fill it with a nil identifier.
    EXPECT_FALSE(failed_event_from_error(request, std::nullopt, error).job_id.has_value());
}

TEST(WorkerError, NulInPathIsRefused) {
    EXPECT_TRUE(refuse_nul_in_path("/tmp/a.jpg"));
    // The explicit length is needed: built from the literal alone, the string would end at the
    // NUL. It counts 6 bytes before, the NUL, and 4 after: 11.
    const auto refused = refuse_nul_in_path(std::string("/tmp/a\0.jpg", 11));
    ASSERT_FALSE(refused);
    EXPECT_EQ(format_worker_error(refused.error()), "I/O error: file name contained an unexpected NUL byte");
}

} // namespace
