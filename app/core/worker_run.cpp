/*
 * Runs a worker process for one request and reports its events or one error text. The request
 * becomes an argument list, the child is started, and its two output pipes are gathered separately
 * until the End event arrives. Exit status 0 sends standard output to the event parser; any other
 * end makes the error from standard error or, if that is blank, from the way the process ended.
 * The gathered state is shared with the event sink, so it outlives the call that started the run.
 */
#include "core/worker_run.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "core/worker_codec.h"
#include "platform/child_process.h"
#include "protocol/utf8.h"

namespace {

// Held by a shared pointer because the sink is a std::function, which needs a copyable callable.
// The name may be a view since it refers to constant text.
struct RunState {
    LineChunker out_lines;
    LineChunker err_lines;
    std::string out;
    std::string err;
    std::string_view name; // the worker's, for the text of a silent end
    std::function<void(WorkerRunResult)> done;
};

// A chunk keeps its own terminator and gains a line feed: "a\nb" adds "a\n\n" and leaves "b" held.
// The parser skips the blank lines this makes in standard output.
void collect(LineChunker& chunker, std::string& into, std::string_view bytes) {
    for (const std::string& chunk : chunker.push(bytes)) {
        into += chunk;
        into += '\n';
    }
}

void collect_rest(LineChunker& chunker, std::string& into) {
    if (auto rest = chunker.finish()) {
        into += *rest;
        into += '\n';
    }
}

// One overload for each kind of request; a new kind without one fails to compile in worker_name.
std::string_view name_of(const GetCapabilitiesRequest&) {
    return "The capabilities worker";
}
std::string_view name_of(const InspectPairRequest&) {
    return "The inspection worker";
}
std::string_view name_of(const RenderPreviewRequest&) {
    return "The preview worker";
}
std::string_view name_of(const StartExportRequest&) {
    return kExportWorkerName;
}

// True for empty text as well. Only these six ASCII characters count, so a no-break space is
// treated as a message.
bool only_white_space(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

} // namespace

std::string_view worker_name(const WorkerRequest& request) {
    return std::visit([](const auto& r) { return name_of(r); }, request);
}

std::string ended_without_result(std::string_view name, const ProcessEvent& end) {
    std::string text(name);
    // The signal is tested first, then a non-zero exit code. Exit code 0 and a missing status both
    // fall through to the plain sentence.
    if (end.signal) {
        // The English description whatever the locale (strsignal translates it), as every other
        // word of the text is English.
        const char* description = sigdescr_np(*end.signal);
        return text + " was stopped by signal " + std::to_string(*end.signal) + " (" +
               (description ? description : "unknown signal") + ") without reporting a result";
    }
    if (end.exit_code && *end.exit_code != 0)
        return text + " ended with exit code " + std::to_string(*end.exit_code) +
               " without reporting a result";
    return text + " ended without reporting a result";
}

std::string failed_run_text(std::string_view name, const ProcessEvent& end,
                            std::string stderr_text) {
    if (only_white_space(stderr_text)) return ended_without_result(name, end);
    return stderr_text;
}

std::expected<std::vector<std::string>, std::string>
worker_command(const std::filesystem::path& worker_path, const WorkerRequest& request) {
    // Encoding comes before the path check, so a request with a bad path reports that even when
    // the worker path is empty too.
    auto encoded = encode_worker_request(request);
    if (!encoded) return std::unexpected(encoded.error());
    if (worker_path.empty())
        return std::unexpected(std::string("current executable path has no parent"));
    return std::vector<std::string>{worker_path.native(), "--request-base64", std::move(*encoded)};
}

std::vector<std::string> LineChunker::push(std::string_view bytes) {
    held += bytes;
    std::vector<std::string> chunks;
    while (true) {
        size_t end = held.find('\n');
        // A carriage return cuts only when no line feed is held at all: "a\rb\nc" gives "a\rb\n"
        // and keeps "c", while "a\rb" gives "a\r" and keeps "b".
        if (end == std::string::npos) end = held.find('\r');
        if (end == std::string::npos) break;
        chunks.push_back(held.substr(0, end + 1));
        held.erase(0, end + 1);
    }
    return chunks;
}

std::optional<std::string> LineChunker::finish() {
    if (held.empty()) return std::nullopt;
    // Leaves the chunker empty, so a second call returns nothing.
    return std::exchange(held, {});
}

void run_worker(const std::filesystem::path& worker_path, const WorkerRequest& request,
                std::function<void(WorkerRunResult)> done) {
    auto argv = worker_command(worker_path, request);
    if (!argv) return done(std::unexpected(argv.error()));
    auto run = std::make_shared<RunState>();
    run->done = std::move(done);
    run->name = worker_name(request);
    auto child = spawn_child(*argv, [run](ProcessEvent event) {
        switch (event.kind) {
        case ProcessEvent::Kind::Stdout:
            collect(run->out_lines, run->out, event.bytes);
            return;
        case ProcessEvent::Kind::Stderr:
            collect(run->err_lines, run->err, event.bytes);
            return;
        case ProcessEvent::Kind::Error:
            return; // what was collected stays
        case ProcessEvent::Kind::End:
            break;
        }
        // A last line without a terminator is still held in each chunker and must be added before
        // the text is read.
        collect_rest(run->out_lines, run->out);
        collect_rest(run->err_lines, run->err);
        // Moved out of the shared state, so the callback and what it captured are released when
        // this handler returns.
        auto finish = std::move(run->done);
        // An empty exit code does not equal 0, so an end by signal or without a status takes the
        // error branch.
        if (event.exit_code == 0)
            finish(parse_worker_output(lossy_utf8_text(run->out)));
        else
            finish(std::unexpected(failed_run_text(run->name, event, lossy_utf8_text(run->err))));
    });
    // The run keeps no handle: the process is followed to its end but never killed.
    if (!child) return run->done(std::unexpected(child.error()));
}
