#include "worker/worker_main.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <unistd.h>

#include "image_io/dng_develop.h"
#include "parallel/thread_pool.h"
#include "protocol/base64.h"
#include "protocol/request_decode.h"
#include "protocol/utf8.h"
#include "protocol/worker_error.h"
#include "worker/event_writer.h"
#include "worker/request_handler.h"

namespace {

void emit_unread_failure(EventWriter& writer, ErrorCode code, std::string message) {
    write_event(writer, FailedEvent{kNilUuid, std::nullopt, code, std::move(message)});
}

// A fault while a request is read or decoded (running out of memory on a huge line, say) is
// answered like a fault inside a request, under the nil id since no request id is known yet.
void emit_unread_fault(EventWriter& writer, std::exception_ptr fault) {
    report_request_fault(kNilUuid, std::nullopt, fault, event_sink_for(writer));
}

std::optional<WorkerRequest> read_encoded_request(EventWriter& writer, std::string_view encoded) {
    auto bytes = decode_base64(encoded);
    if (!bytes) {
        emit_unread_failure(writer, ErrorCode::ProtocolError,
                            "Invalid encoded request: " + bytes.error());
        return std::nullopt;
    }
    auto request = deserialize_worker_request(std::span<const uint8_t>(*bytes));
    if (!request) {
        emit_unread_failure(writer, ErrorCode::ProtocolError,
                            "Invalid encoded request: " + to_text(request.error()));
        return std::nullopt;
    }
    return std::move(*request);
}

void answer_encoded_request(EventWriter& writer, std::string_view encoded) {
    std::optional<WorkerRequest> request;
    try {
        request = read_encoded_request(writer, encoded);
    } catch (...) {
        emit_unread_fault(writer, std::current_exception());
        return;
    }
    if (request) handle_request(std::move(*request), event_sink_for(writer));
}

// Answers one line; false when the stream must not be read further.
bool answer_line(EventWriter& writer, std::string_view line) {
    if (!is_valid_utf8(line)) {
        emit_unread_failure(writer, ErrorCode::IoError, "stream did not contain valid UTF-8");
        return false;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank_line(line)) return true;
    std::optional<WorkerRequest> request;
    try {
        auto decoded = deserialize_worker_request(line);
        if (!decoded) {
            emit_unread_failure(writer, ErrorCode::ProtocolError,
                                "Invalid JSON request: " + to_text(decoded.error()));
            return true;
        }
        request = std::move(*decoded);
    } catch (...) {
        emit_unread_fault(writer, std::current_exception());
        return true;
    }
    handle_request(std::move(*request), event_sink_for(writer));
    return true;
}

} // namespace

// Requests are answered as their lines arrive, strictly one after another. Each byte is looked
// at once for the line end, however long the line.
void answer_request_stream(EventWriter& writer, int input_fd) {
    // Past this size the buffer of a long line is given back once the line is answered.
    constexpr size_t kKeptCapacity = size_t{1} << 20;
    std::string pending;
    bool skipping = false; // the current line could not be held: drop it up to its end
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(input_fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            emit_unread_failure(writer, ErrorCode::IoError, os_error_text(errno));
            return;
        }
        if (count == 0) break;
        std::string_view data(chunk, static_cast<size_t>(count));
        while (!data.empty()) {
            const size_t end = data.find('\n');
            if (!skipping) {
                try {
                    pending.append(data.substr(0, end));
                } catch (...) {
                    std::string().swap(pending);
                    skipping = true;
                    emit_unread_fault(writer, std::current_exception());
                }
            }
            if (end == std::string_view::npos) break;
            data.remove_prefix(end + 1);
            if (skipping) {
                skipping = false;
                continue;
            }
            if (!answer_line(writer, pending)) return;
            if (pending.capacity() > kKeptCapacity)
                std::string().swap(pending);
            else
                pending.clear();
        }
    }
    if (!skipping && !pending.empty()) answer_line(writer, pending);
}

namespace {

void worker_main(int argc, char** argv) {
    EventWriter writer;
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           static_cast<size_t>(argc > 0 ? argc - 1 : 0));
    if (const auto encoded = find_encoded_request(arguments))
        answer_encoded_request(writer, *encoded);
    else
        answer_request_stream(writer, STDIN_FILENO);
}

} // namespace

std::optional<std::string_view> find_encoded_request(std::span<char* const> arguments) {
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (std::strcmp(arguments[i], "--request-base64") != 0) continue;
        if (i + 1 < arguments.size()) return std::string_view(arguments[i + 1]);
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_blank_line(std::string_view line) {
    uint32_t code_point = 0;
    for (size_t i = 0; i < line.size();) {
        const auto byte = static_cast<unsigned char>(line[i]);
        if (byte < 0x80) { // ASCII needs no decoding
            if (byte != ' ' && (byte < 0x09 || byte > 0x0D)) return false;
            ++i;
            continue;
        }
        const size_t length = decode_utf8(line, i, code_point);
        if (length == 0 || !is_unicode_white_space(code_point)) return false;
        i += length;
    }
    return true;
}

int worker_entry(int argc, char** argv) {
    const std::span<char* const> arguments(argv + (argc > 0 ? 1 : 0),
                                           static_cast<size_t>(argc > 0 ? argc - 1 : 0));
    // The worker starting itself again to develop one DNG (see dng_develop.h): nothing else runs.
    if (is_dng_develop_child(arguments)) return run_dng_develop_child(arguments);
    // A reader that went away must not end the worker: writes then just fail and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    // Nor a file-size limit (ulimit -f): a write past it then fails with EFBIG, which the writers
    // answer as an I/O error after removing their temporary file.
    std::signal(SIGXFSZ, SIG_IGN);
    // LibRaw's failures under memory pressure end a process; let them end a child instead.
    develop_dngs_in_child_processes(command_to_start_this_program());
    // Nor may a pool thread that cannot be started end the worker: the request that needed it is
    // answered as out of memory.
    report_pool_start_failures_as_out_of_memory();
    worker_main(argc, argv);
    return 0;
}
