#pragma once

// The desktop app's reader of the page's command arguments: the `settings` value of
// render_preview and start_export, and the `export` value of start_export. It checks form and
// type only (ranges, finiteness and paths are the worker's to judge), by the command-argument
// flavour of record_reader.h: keys in ascending byte order, one-key enumeration objects only
// with null, "fewer elements in array" for a too-long array. No field accepts null. Only `color`
// of StitchSettings has a default (the neutral adjustments), and only when its key, or its
// array element, is absent. Failures are texts without position.

#include <expected>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/json_value.h"
#include "protocol/record_reader.h"
#include "protocol/records.h"

ReadResult<StitchSettings> deserialize_stitch_settings(const JsonValue& value);
ReadResult<ExportRequest> deserialize_export_request(const JsonValue& value);

// The invocation's argument text as one JSON value; nothing but white space may follow it.
std::expected<JsonValue, JsonError> parse_argument_text(std::string_view text);
