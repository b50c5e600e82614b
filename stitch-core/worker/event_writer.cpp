#include "worker/event_writer.h"

#include <cerrno>
#include <string>

#include "protocol/event_json.h"

namespace {

// The whole line in as few system calls as the pipe allows; errors end the attempt silently.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

} // namespace

void write_event(EventWriter& writer, WorkerEvent event) {
    std::string line;
    line.reserve(128);
    serialize_worker_event(event, line);
    line.push_back('\n');
    // Unbuffered writes of a complete line: the line is flushed when write_all returns.
    const std::lock_guard guard(writer.lock);
    write_all(writer.fd, line);
}

EventSink event_sink_for(EventWriter& writer) {
    return [&writer](WorkerEvent event) { write_event(writer, std::move(event)); };
}
