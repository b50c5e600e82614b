#pragma once

// The JSON text of worker requests as the desktop app writes them: compact, the `action` tag
// first, every member written (`defer_display_render` also when false, `color` always), in the
// key order the worker's request reader documents. Floats and texts are written by the same
// field writers the worker uses for its events, so both programs agree byte for byte.

#include <expected>
#include <string>
#include <string_view>

#include "protocol/json_writer.h"
#include "protocol/records.h"

// A file-system path as a JSON string. The key and ":" are written first; a path that is not
// valid UTF-8 then fails with "path contains invalid UTF-8 characters" and the caller discards
// the unfinished text.
std::expected<void, std::string> write_path_field(JsonObjectWriter& object, std::string_view key,
                                                  std::string_view path);

// Fails only with the text of write_path_field (`up_path`, `down_path`, and the preview
// `destination`); the `destination` inside `export` is plain text and never fails.
std::expected<void, std::string> serialize_worker_request(const WorkerRequest& request,
                                                          std::string& out);

void serialize_stitch_settings(const StitchSettings& settings, std::string& out);
void serialize_lens_transform(const LensTransform& lens, std::string& out);
void serialize_export_request(const ExportRequest& request, std::string& out);
