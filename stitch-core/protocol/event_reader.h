#pragma once

// The desktop app's reader of worker output lines: one line to one WorkerEvent.
//
// Phase 1 reads the whole JSON value of the line (tagged_envelope.h). It must be an object,
// tagged by a member "event" that may stand anywhere, or an array whose first element is the
// tag; every other member is kept as a buffered value. Nesting is limited to 127 levels, the
// envelope counted. Its failures carry a position: "missing field `event` at line 1 column 2".
// Phase 2 decodes the variant's fields from the buffered members by the worker-line flavour of
// record_reader.h; its failures carry none. Only then may the rest of the line be white space
// (a trailing carriage return included), else "trailing characters" with its position.

#include <expected>
#include <string_view>

#include "protocol/json_reader.h"
#include "protocol/records.h"

std::expected<WorkerEvent, JsonError> deserialize_worker_event(std::string_view line);
