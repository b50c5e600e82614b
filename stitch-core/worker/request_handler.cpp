/*
 * Turns one decoded request into the events that answer it. handle_request copies the ids out of
 * the request and hands it to a routing step, normally dispatch_request, which checks the protocol
 * version and visits the variant with the matching answer function. An answer function sends its
 * terminal event only on success; a failure travels back as a WorkerResult, and handle_request
 * alone turns it into a "failed" event. Exceptions take a separate path through
 * report_request_fault, so a failure is never announced in two places.
 */
#include "worker/request_handler.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include "flows/flows.h"
#include "gpu/gpu.h"
#include "image_io/pair_inspection.h"
#include "protocol/stitch_ids.h"

namespace {

// Returns a reference into the request, so it dies when the request is moved; handle_request
// copies it for that reason. The lambda's explicit return type keeps the visit from returning a
// copy.
const Uuid& request_id_of(const WorkerRequest& request) {
    return std::visit([](const auto& r) -> const Uuid& { return r.request_id; }, request);
}

uint16_t protocol_version_of(const WorkerRequest& request) {
    return std::visit([](const auto& r) { return r.protocol_version; }, request);
}

// The visitors below have one overload per kind of request and none for any request: std::visit
// then refuses to compile until a new kind has its own answer in each.

struct JobIdOf {
    // Requests without a job yield nullopt, which reaches the "failed" event as "job_id":null.
    std::optional<Uuid> operator()(const GetCapabilitiesRequest&) const { return std::nullopt; }
    std::optional<Uuid> operator()(const InspectPairRequest&) const { return std::nullopt; }
    std::optional<Uuid> operator()(const RenderPreviewRequest& r) const { return r.job_id; }
    std::optional<Uuid> operator()(const StartExportRequest& r) const { return r.job_id; }
};

// Checks the paths in the order given and returns the first refusal, so the caller's order decides
// which error is reported.
WorkerResult<void> refuse_nul_in_paths(std::initializer_list<std::string_view> paths) {
    for (std::string_view path : paths)
        if (auto ok = refuse_nul_in_path(path); !ok) return ok;
    return {};
}

WorkerResult<void> answer_capabilities(const GetCapabilitiesRequest& request, const EventSink& sink) {
    Capabilities capabilities;
    capabilities.gpuBackend = probe_gpu();
    capabilities.rawSupport = true;
    // The formats appear in the event's JSON in this order.
    capabilities.outputFormats = {OutputFormat::Jpg, OutputFormat::Png, OutputFormat::Tiff,
                                  OutputFormat::Dng};
    capabilities.maxOutputWidth = kMaxOutputWidth;
    sink(CapabilitiesEvent{request.request_id, std::move(capabilities)});
    return {};
}

// The probes refuse a NUL in a path themselves, in their own order and words: the extension is
// looked at first, then a DNG path is refused as a DNG error and a JPEG path as an Io error.
WorkerResult<void> answer_inspection(const InspectPairRequest& request, const EventSink& sink) {
    WorkerResult<PairInfo> info = inspect_source_pair(request.up_path, request.down_path);
    if (!info) return std::unexpected(std::move(info.error()));
    sink(PairInspectedEvent{request.request_id, std::move(*info)});
    return {};
}

WorkerResult<void> answer_preview(const RenderPreviewRequest& request, const CancelFlag& cancel,
                                  const EventSink& sink) {
    // Must come before the folder is created: system calls read a path only up to its first NUL,
    // so "made\0/p.jpg" would otherwise leave a folder called "made" behind.
    if (auto ok = refuse_nul_in_paths({request.up_path, request.down_path, request.destination}); !ok)
        return ok;
    // The preview's folder exists before anything else runs, even if the preview then fails.
    const std::filesystem::path folder = std::filesystem::path(request.destination).parent_path();
    // A bare file name such as "p.jpg" has an empty parent, so there is no folder to create.
    if (!folder.empty()) {
        std::error_code ec;
        // The error_code overload does not throw on a file system error, so a blocked folder is
        // answered as an I/O error and not as a worker crash. A folder that already exists is not
        // an error.
        std::filesystem::create_directories(folder, ec);
        if (ec) return std::unexpected(io_error(ec));
    }
    // The callback keeps references to the sink and to both ids. They stay valid because
    // dispatch_request owns the request until this function has returned.
    const ProgressCallback progress = make_progress_callback(sink, request.request_id, request.job_id);
    WorkerResult<PreviewInfo> preview =
        run_preview(request.up_path, request.down_path, request.destination, request.settings,
                    request.defer_display_render, cancel, progress);
    // No event is sent here; the returned error becomes the "failed" event in handle_request.
    if (!preview) return std::unexpected(std::move(preview.error()));
    sink(PreviewReadyEvent{request.request_id, std::move(*preview)});
    return {};
}

WorkerResult<void> answer_export(const StartExportRequest& request, const CancelFlag& cancel,
                                 const EventSink& sink) {
    // The same early NUL check as for a preview, but this function creates no folder itself.
    if (auto ok = refuse_nul_in_paths({request.up_path, request.down_path, request.export_.destination});
        !ok)
        return ok;
    const ProgressCallback progress = make_progress_callback(sink, request.request_id, request.job_id);
    // A successful export returns no value, so the completion event below repeats the destination
    // from the request.
    if (auto done = run_export(request.up_path, request.down_path, request.settings, request.export_,
                               cancel, progress);
        !done)
        return done;
    sink(ExportCompleteEvent{request.request_id, request.job_id, request.export_.destination});
    return {};
}

// What answering a request does, for a fault met outside the flows' own steps.
struct ActivityOf {
    // These phrases complete "out of memory while ...". They are string literals, so the views
    // remain valid after the request has been moved away.
    std::string_view operator()(const GetCapabilitiesRequest&) const { return "probing the GPU"; }
    std::string_view operator()(const InspectPairRequest&) const {
        return "inspecting the source pair";
    }
    std::string_view operator()(const RenderPreviewRequest&) const {
        return "rendering the preview";
    }
    std::string_view operator()(const StartExportRequest&) const {
        return "exporting the panorama";
    }
};

// The answer to each kind; on success it has emitted the terminal event.
struct Answer {
    // Both members are references, so an Answer must not outlive the call that built it;
    // dispatch_request uses it as a temporary for a single visit.
    const CancelFlag& cancel;
    const EventSink& sink;
    WorkerResult<void> operator()(const GetCapabilitiesRequest& r) const {
        return answer_capabilities(r, sink);
    }
    WorkerResult<void> operator()(const InspectPairRequest& r) const {
        return answer_inspection(r, sink);
    }
    WorkerResult<void> operator()(const RenderPreviewRequest& r) const {
        return answer_preview(r, cancel, sink);
    }
    WorkerResult<void> operator()(const StartExportRequest& r) const {
        return answer_export(r, cancel, sink);
    }
};

// The fault's own text when it carries one; running out of memory says so in words rather
// than by the name of the exception type.
std::string fault_text(std::exception_ptr fault, std::string_view activity) {
    // Rethrowing is how the type behind an exception_ptr is found. bad_alloc derives from
    // std::exception and so has to be caught first. The text is returned as an owned string
    // because what() points into the exception.
    try {
        std::rethrow_exception(fault);
    } catch (const std::bad_alloc&) {
        return "out of memory while " + std::string(activity);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown panic";
    }
}

} // namespace

ProgressCallback make_progress_callback(const EventSink& sink, const Uuid& request_id,
                                        const Uuid& job_id) {
    // The percent is passed on without clamping. The message is copied into a string because the
    // event owns its text while the caller only lends a view.
    return [&sink, &request_id, &job_id](ProgressStage stage, uint8_t percent,
                                         std::string_view message) {
        sink(ProgressEvent{request_id, JobProgress{job_id, stage, percent, std::string(message)}});
    };
}

WorkerResult<void> dispatch_request(WorkerRequest request, const CancelFlag& cancel,
                                    const EventSink& sink) {
    // The version is compared before any routing, so a mismatch has no side effects: version 2
    // against an expected 3 returns a protocol error and creates no preview folder.
    const uint16_t version = protocol_version_of(request);
    if (version != kWorkerProtocolVersion)
        return std::unexpected(protocol_error("Unsupported worker protocol " + std::to_string(version) +
                                              "; expected " + std::to_string(kWorkerProtocolVersion)));
    return std::visit(Answer{cancel, sink}, request);
}

void handle_request(WorkerRequest request, const EventSink& sink) {
    handle_request(std::move(request), sink, dispatch_request);
}

void handle_request(WorkerRequest request, const EventSink& sink, const RequestDispatcher& dispatch) {
    // Everything a failure report needs is taken now, because the request is moved into the
    // routing step below and cannot be read afterwards.
    const Uuid request_id = request_id_of(request);
    const std::optional<Uuid> job_id = std::visit(JobIdOf{}, request);
    const std::string_view activity = std::visit(ActivityOf{}, request);
    const CancelFlag cancel{false};

    std::exception_ptr fault;
    WorkerResult<void> outcome;
    try {
        // Both kinds of failure are gathered here: an ordinary error comes back in outcome, while
        // anything thrown lands in fault.
        outcome = dispatch(std::move(request), cancel, sink);
    } catch (...) {
        fault = std::current_exception();
    }
    // After a throw, outcome still holds its default, which is success, so the fault has to be
    // tested first or the request would end without a "failed" event.
    if (fault) {
        report_request_fault(request_id, job_id, fault, sink, activity);
        return;
    }
    // Success sends nothing here, since the routing step has already emitted the terminal event.
    if (!outcome) sink(failed_event_from_error(request_id, job_id, outcome.error()));
}

void report_request_fault(const Uuid& request_id, const std::optional<Uuid>& job_id,
                          std::exception_ptr fault, const EventSink& sink,
                          std::string_view activity) {
    const std::string text = fault_text(fault, activity);
    std::fprintf(stderr, "gorvane: request %s failed with a fault: %s\n",
                 format_uuid(request_id).c_str(), text.c_str());
    // The wrapper only supplies the wording, "Worker protocol error: The gorvane panicked: ...".
    // The event's code is given separately as WorkerCrash, so clients do not see a fault as a
    // protocol error.
    const WorkerError wrapped = protocol_error("The gorvane panicked: " + text);
    sink(FailedEvent{request_id, job_id, ErrorCode::WorkerCrash, format_worker_error(wrapped)});
}
