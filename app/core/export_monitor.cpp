/*
 * Turns an export worker's process events into page events and settles the job when the process
 * ends. Output bytes gather in the monitor's buffer and are cut into lines, each parsed and
 * relayed; what remains is handled as a last line at the end. The monitor remembers whether a
 * terminal line came, which decides whether a failure is reported for the worker and its leftover
 * file removed. Its state has no lock, so the sink and `stop_following` belong on one thread.
 */
#include "core/export_monitor.h"

#include "core/page_payloads.h"
#include "core/worker_run.h"
#include "protocol/event_reader.h"
#include "protocol/utf8.h"

struct ExportMonitor {
    std::shared_ptr<AppState> state;
    EmitEvent emit;
    Uuid job_id;
    std::string line_buffer;
    // Cleared by the first end or error event, or by `stop_following`; it never goes back to true.
    bool following = true;
    // Gathered with `|=`, so a later line that is not terminal cannot undo it.
    bool saw_terminal = false;
};

namespace {

// Removes the job; true when it was still recorded.
bool remove_job(AppState& state, const Uuid& job_id) {
    // A poisoned lock counts as not recorded.
    auto removed = state.jobs.with([&](auto& jobs) { return jobs.erase(job_id) > 0; });
    return removed && *removed;
}

void on_event(ExportMonitor& m, ProcessEvent event) {
    if (!m.following) return;
    switch (event.kind) {
    case ProcessEvent::Kind::Stdout:
        for (const std::string& line : take_stdout_lines(m.line_buffer, event.bytes))
            m.saw_terminal |= handle_export_line(m.emit, line);
        return;
    case ProcessEvent::Kind::Stderr:
        return; // read to the end, never looked at
    case ProcessEvent::Kind::Error:
        m.following = false;
        m.emit("job-failed",
               write_job_failed_payload(m.job_id, ErrorCode::WorkerCrash, event.bytes));
        remove_job(*m.state, m.job_id);
        take_temporary(*m.state, m.job_id);
        return;
    case ProcessEvent::Kind::End:
        m.following = false;
        // A last line without a line feed may be the terminal one, so it must be handled before
        // `saw_terminal` is read.
        for (const std::string& line : flush_stdout_tail(m.line_buffer))
            m.saw_terminal |= handle_export_line(m.emit, line);
        // A cancelled job (or one killed at quit) is no longer recorded: nothing to report.
        // A worker that ended without a terminal line, killed by whoever, could not clear its
        // temporary file away; its process is gone now, so the file can go.
        const bool recorded = remove_job(*m.state, m.job_id);
        // Taken even after a terminal line, so the entry does not outlive its job.
        const std::optional<TemporaryName> temporary = take_temporary(*m.state, m.job_id);
        if (temporary && !m.saw_terminal) clear_killed_export_file(*temporary);
        if (recorded && !m.saw_terminal)
            m.emit("job-failed",
                   write_job_failed_payload(m.job_id, ErrorCode::WorkerCrash,
                                            ended_without_result(kExportWorkerName, event)));
        return;
    }
}

} // namespace

std::vector<std::string> take_stdout_lines(std::string& buffer, std::string_view chunk) {
    buffer += chunk;
    std::vector<std::string> lines;
    size_t start = 0;
    // With "a" buffered and the chunk "b\nc", the buffer is "ab\nc": "ab" is cut, `start` becomes
    // 3 and "c" stays. Decoding waits for the full line, so a character split between chunks comes
    // out whole.
    for (size_t newline; (newline = buffer.find('\n', start)) != std::string::npos;
         start = newline + 1)
        lines.push_back(lossy_utf8_text(std::string_view(buffer).substr(start, newline - start)));
    buffer.erase(0, start);
    return lines;
}

std::vector<std::string> flush_stdout_tail(std::string& buffer) {
    if (buffer.empty()) return {};
    std::vector<std::string> lines{lossy_utf8_text(buffer)};
    buffer.clear();
    return lines;
}

void emit_job_progress(const EmitEvent& emit, const JobProgress& progress) {
    emit("job-progress", write_job_progress_payload(progress));
}

bool handle_export_line(const EmitEvent& emit, std::string_view line) {
    auto event = deserialize_worker_event(line);
    if (!event) return false;
    if (const auto* progress = std::get_if<ProgressEvent>(&*event)) {
        emit_job_progress(emit, progress->payload);
        return false;
    }
    if (const auto* complete = std::get_if<ExportCompleteEvent>(&*event)) {
        emit("job-complete", write_job_complete_payload(complete->job_id, complete->destination));
        return true;
    }
    if (const auto* failed = std::get_if<FailedEvent>(&*event)) {
        emit("job-failed", write_job_failed_payload(failed->job_id, failed->code, failed->message));
        return true;
    }
    return false;
}

ExportMonitorHandle monitor_export_job(std::shared_ptr<AppState> state, EmitEvent emit,
                                       Uuid job_id) {
    auto monitor = std::make_shared<ExportMonitor>();
    monitor->state = std::move(state);
    // A page event that cannot be sent is ignored; the job is still followed to its end.
    monitor->emit = [emit = std::move(emit)](std::string_view event, std::string payload) {
        try {
            emit(event, std::move(payload));
        } catch (...) {
        }
    };
    monitor->job_id = job_id;
    // Both functions hold the monitor, which therefore lives as long as either of them.
    return ExportMonitorHandle{
        [monitor](ProcessEvent event) { on_event(*monitor, std::move(event)); },
        [monitor] { monitor->following = false; }};
}
