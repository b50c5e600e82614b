/*
 * Runs the worker's request loop. A request comes either from one base64 argument or from standard
 * input, where bytes are gathered into lines and each line is decoded and passed to the request
 * handler before the next is looked at. Input that cannot be decoded is answered here with a
 * failed event; failures after decoding are the handler's to report. One EventWriter, made at the
 * start, carries the answers in both modes.
 */
#include "protocol/worker_main.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

#include "protocol/base64.h"
#include "protocol/event_writer.h"
#include "protocol/request_decode.h"
#include "protocol/request_handler.h"
#include "protocol/utf8.h"
#include "protocol/worker_error.h"

namespace {

// The nil identifier stands in because no request identifier could be read.
void emit_unread_failure(EventWriter& writer, ErrorCode code, std::string message) {
    write_event(writer, FailedEvent{kNilUuid, std::nullopt, code, std::move(message)});
}

void answer_encoded_request(EventWriter& writer, std::string_view encoded) {
    auto bytes = decode_base64(encoded);
    if (!bytes) {
        emit_unread_failure(writer, ErrorCode::ProtocolError, "Invalid encoded request: " + bytes.error());
        return;
    }
    auto request = deserialize_worker_request(std::span<const uint8_t>(*bytes));
    if (!request) {
        emit_unread_failure(writer, ErrorCode::ProtocolError,
                            "Invalid encoded request: " + to_text(request.error()));
        return;
    }
    handle_request(std::move(*request), event_sink_for(writer));
}

// Answers one line; false when the stream must not be read further.
bool answer_line(EventWriter& writer, std::string_view line) {
    // Checked first because is_blank_line expects valid UTF-8. Bad bytes end the stream, whereas
    // bad JSON below costs only its own line.
    if (!is_valid_utf8(line)) {
        emit_unread_failure(writer, ErrorCode::IoError, "stream did not contain valid UTF-8");
        return false;
    }
    // Accepts CRLF line ends; just one carriage return is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (is_blank_line(line)) return true;
    auto request = deserialize_worker_request(line);
    if (!request) {
        emit_unread_failure(writer, ErrorCode::ProtocolError,
                            "Invalid JSON request: " + to_text(request.error()));
        return true;
    }
    handle_request(std::move(*request), event_sink_for(writer));
    return true;
}

// Requests are answered as their lines arrive, strictly one after another.
void answer_request_stream(EventWriter& writer, int input_fd) {
    // Holds the bytes not yet answered, since a read can end in the middle of a line or a
    // character.
    std::string pending;
    char chunk[65536];
    while (true) {
        const ssize_t count = ::read(input_fd, chunk, sizeof chunk);
        if (count < 0) {
            if (errno == EINTR) continue;
            emit_unread_failure(writer, ErrorCode::IoError, os_error_text(errno));
            return;
        }
        if (count == 0) break;
        pending.append(chunk, static_cast<size_t>(count));
        size_t start = 0;
        for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            if (!answer_line(writer, std::string_view(pending).substr(start, end - start))) return;
        // Dropped once per read, after its complete lines: "a\nb" answers a and keeps b for the
        // next chunk.
        pending.erase(0, start);
    }
    // A last line without a newline is still a request.
    if (!pending.empty()) answer_line(writer, pending);
}

void worker_main(int argc, char** argv) {
    EventWriter writer;
    // Skips the program name; with argc 0 the span is empty instead of starting past the array.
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
        // A flag with no value counts as absent, so the worker then reads standard input.
        return std::nullopt;
    }
    return std::nullopt;
}

bool is_blank_line(std::string_view line) {
    uint32_t code_point = 0;
    for (size_t i = 0; i < line.size();) {
        const size_t length = decode_utf8(line, i, code_point);
        // Length 0 must return here, or the index would never advance. An empty line skips the
        // loop and is blank.
        if (length == 0 || !is_unicode_white_space(code_point)) return false;
        i += length;
    }
    return true;
}

int worker_entry(int argc, char** argv) {
    // A reader that went away must not end the worker: writes then just fail and are ignored.
    std::signal(SIGPIPE, SIG_IGN);
    worker_main(argc, argv);
    return 0;
}
