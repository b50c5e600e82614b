#pragma once

// The worker's single output: every event leaves as one JSON line ending in "\n", written whole
// and flushed under one lock, so lines from different threads never interleave.

#include <functional>
#include <mutex>
#include <unistd.h>

#include "protocol/records.h"

struct EventWriter {
    int fd = STDOUT_FILENO;
    std::mutex lock;
};

// Where a request's events go: the worker passes one that writes through its EventWriter.
using EventSink = std::function<void(WorkerEvent)>;

// Writes the event's line and returns once it is on its way. Write errors (a reader that went
// away) are ignored: the worker goes on with its work.
void write_event(EventWriter& writer, WorkerEvent event);

// The sink that writes through `writer`.
EventSink event_sink_for(EventWriter& writer);
