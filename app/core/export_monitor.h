#pragma once

// Following a running export: the worker's standard output is cut into lines as it arrives and
// each line becomes a page event ("job-progress", "job-complete", "job-failed").

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.h"
#include "platform/child_process.h"
#include "protocol/records.h"

using EmitEvent = std::function<void(std::string_view event, std::string payload_json)>;

// Appends `chunk` and cuts every complete line from the front (without its "\n"; a "\r" before
// it stays), each turned into text with U+FFFD for bad UTF-8. The rest stays in `buffer`.
std::vector<std::string> take_stdout_lines(std::string& buffer, std::string_view chunk);
// What is left as one last line (none when empty); empties the buffer.
std::vector<std::string> flush_stdout_tail(std::string& buffer);

// Relays one output line; a line that is not one complete event is dropped without report.
// Returns whether it was a terminal event (export_complete or failed).
bool handle_export_line(const EmitEvent& emit, std::string_view line);

void emit_job_progress(const EmitEvent& emit, const JobProgress& progress);

struct ExportMonitor;

// The sink that follows one job's worker. At the end it removes the job from `jobs` (left alone
// when the lock is poisoned). A worker that ended by itself without a terminal line, while its
// job was still recorded (not cancelled), gets "job-failed" with code worker_crash. Whenever a
// worker ended without a terminal line (cancelled, or killed from outside), the temporary file
// it left is removed once its process is gone. A pipe error gets "job-failed" with worker_crash
// and its text, and nothing after it is relayed.
// `stop_following` makes the sink ignore everything from then on.
struct ExportMonitorHandle {
    ProcessEventSink sink;
    std::function<void()> stop_following;
};
ExportMonitorHandle monitor_export_job(std::shared_ptr<AppState> state, EmitEvent emit,
                                       Uuid job_id);
