#pragma once

// The front door of gorvane: one request given as "--request-base64 <value>" on the command
// line, or else a stream of requests, one JSON text per line, on standard input. Every answer is
// an event line on standard output.

#include <optional>
#include <span>
#include <string_view>

// The process entry: 0 whatever was answered.
int worker_entry(int argc, char** argv);

// The value after the first argument that is exactly "--request-base64", if there is one;
// `arguments` excludes the program name.
std::optional<std::string_view> find_encoded_request(std::span<char* const> arguments);

// Standard-input mode: answers the stream of request lines read from input_fd until its end.
struct EventWriter;
void answer_request_stream(EventWriter& writer, int input_fd);

// True when the line holds nothing but Unicode white space (it must be valid UTF-8).
bool is_blank_line(std::string_view line);
