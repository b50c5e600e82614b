#pragma once

// The JSON text of worker requests as the desktop app writes them: compact, the `action` tag
// first, every member written (`defer_display_render` also when false, `color` always), in the
// key order of the request tables (record_fields.h). Floats and texts are written by the same
// field writers the worker uses for its events, so both programs agree byte for byte.

#include <expected>
#include <string>
#include <string_view>

#include "protocol/json_writer.h"
#include "protocol/record_writer.h"
#include "protocol/records.h"

// Fails only with the text of write_path_field (`up_path`, `down_path`, and the preview
// `destination`); the `destination` inside `export` is plain text and never fails.
std::expected<void, std::string> serialize_worker_request(const WorkerRequest& request,
                                                          std::string& out);
