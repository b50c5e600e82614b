#pragma once

// Answers one decoded request: checks the protocol version, routes it to the GPU probe, the pair
// inspection or a flow, and turns every error and every fault into the request's single
// "failed" event. After handle_request the request has produced zero or more "progress" events
// and exactly one terminal event.

#include <exception>
#include <functional>
#include <optional>

#include "protocol/progress.h"
#include "protocol/records.h"
#include "protocol/worker_error.h"
#include "worker/event_writer.h"

// The routing step; on success it has emitted the terminal event itself.
using RequestDispatcher =
    std::function<WorkerResult<void>(WorkerRequest, const CancelFlag&, const EventSink&)>;

// Emits one "progress" event per call; the references must outlive the callback.
ProgressCallback make_progress_callback(const EventSink& sink, const Uuid& request_id,
                                        const Uuid& job_id);

WorkerResult<void> dispatch_request(WorkerRequest request, const CancelFlag& cancel,
                                    const EventSink& sink);

void handle_request(WorkerRequest request, const EventSink& sink);

// A fault (an exception) met while answering a request: reported on standard error and answered
// by one "failed" event with the code "worker_crash". Running out of memory is told as "out of
// memory while <activity>".
void report_request_fault(const Uuid& request_id, const std::optional<Uuid>& job_id,
                          std::exception_ptr fault, const EventSink& sink,
                          std::string_view activity = "reading the request");
// The same with another routing step, so tests can make a request fault or fail on purpose.
void handle_request(WorkerRequest request, const EventSink& sink, const RequestDispatcher& dispatch);
