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
// included: the standard-error text exactly as collected is the error, possibly empty.
void run_worker(const std::filesystem::path& worker_path, const WorkerRequest& request,
                std::function<void(WorkerRunResult)> done);
