#pragma once

// The worker's request reader: one JSON text to one WorkerRequest, strict about presence and
// types, lenient about key order and unknown keys. The whole text is read and checked before the
// variant's fields are decoded, so syntax errors and trailing characters win over field errors.
// Errors about the text and the "action" tag carry a position; field errors carry none.

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/records.h"

// From a line of text (already valid UTF-8).
std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::string_view text);
// From raw bytes (a decoded command-line value); every JSON string must be valid UTF-8.
std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::span<const uint8_t> bytes);
