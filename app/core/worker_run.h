#pragma once

// One request-response run of the worker: start `gorvane` for one request, wait until it has
// exited and both output pipes have ended, then give its events in output order, or one error
// text. Runs on the main loop; the caller's thread is never blocked.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"
#include "protocol/records.h"

using WorkerRunResult = std::expected<std::vector<WorkerEvent>, std::string>;

// {worker, "--request-base64", <base64 of the request's JSON>}; fails with the encoder's text,
// or "current executable path has no parent" for an empty worker path.
std::expected<std::vector<std::string>, std::string>
worker_command(const std::filesystem::path& worker_path, const WorkerRequest& request);

// Cuts a pipe's bytes the way a line-mode reader hands them over: each chunk ends just after
// the first "\n" among the bytes held, or, when they hold no "\n" but a "\r", just after that.
struct LineChunker {
    std::string held;
    std::vector<std::string> push(std::string_view bytes);
    std::optional<std::string> finish(); // the rest without a terminator, if any
};

// `done` is called exactly once: at once when the request cannot be encoded or the worker
// cannot be started, else on the main loop after the worker's end. Every line chunk is collected
// with one added "\n". Exit status 0: the standard output is read as events (U+FFFD for bad
// UTF-8; the first bad line fails the run with the reader's text). Any other end, a signal
// included: failed_run_text of the worker's end and its standard error.
void run_worker(const std::filesystem::path& worker_path, const WorkerRequest& request,
                std::function<void(WorkerRunResult)> done);

// The worker's name in the texts that say how it ended: "The preview worker", "The export
// worker", and so on, after the request it answers.
std::string_view worker_name(const WorkerRequest& request);
inline constexpr std::string_view kExportWorkerName = "The export worker";

// How a worker ended that reported no result (`end` is its End event): "<name> was stopped by
// signal 9 (Killed) without reporting a result", "<name> ended with exit code 153 without
// reporting a result", or, when the system gave no status, "<name> ended without reporting a
// result".
std::string ended_without_result(std::string_view name, const ProcessEvent& end);

// The error of a run that did not end with exit status 0: the standard-error text exactly as
// collected (not trimmed, with its added line feeds). A worker that wrote nothing there but
// white space (killed by the system's memory guard or a signal from outside, over a file-size
// limit) would leave an empty error; it is named by how it ended instead.
std::string failed_run_text(std::string_view name, const ProcessEvent& end,
                            std::string stderr_text);
