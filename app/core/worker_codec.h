#pragma once

// The app's two ends of a worker run: the command-line text of a request, and the events of a
// finished worker's standard output.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

// The request's JSON as padded standard base64, the argument after "--request-base64". Fails
// only with "path contains invalid UTF-8 characters" (no worker may be started then).
std::expected<std::string, std::string> encode_worker_request(const WorkerRequest& request);

// Reads the whole standard output of a worker that exited with status 0, already decoded with
// U+FFFD for ill-formed UTF-8. Lines are cut at "\n" (a "\r" before it removed; a non-empty rest
// after the last "\n" is a last line); empty lines and lines of Unicode white space are skipped;
// every other line, untrimmed, is one event. The first line that is not an event ends the read
// with the reader's text ("... at line 1 column C" for a fault in the JSON text itself).
std::expected<std::vector<WorkerEvent>, std::string> parse_worker_output(std::string_view text);
