#pragma once

// The JSON payloads the app sends to its page besides the shared protocol records: compact, keys
// in fixed order, ids as 36 lower-case hyphenated characters.

#include <optional>
#include <string>
#include <string_view>

#include "protocol/records.h"

// "job-progress": {"jobId","stage","progress","message"}, the worker's own form of the record.
std::string write_job_progress_payload(const JobProgress& progress);
// "job-complete": {"jobId","destination"}.
std::string write_job_complete_payload(const Uuid& job_id, std::string_view destination);
// "job-failed": {"jobId" (null without a job),"code","message"}.
std::string write_job_failed_payload(const std::optional<Uuid>& job_id, ErrorCode code,
                                     std::string_view message);
// "show-about": {"version"}.
std::string write_about_payload(std::string_view version);
// The reply of start_export: {"jobId"}.
std::string write_start_export_reply(const Uuid& job_id);
