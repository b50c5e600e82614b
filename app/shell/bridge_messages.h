#pragma once

// The messages the app hands to the page's bridge (one JSON text each, given to the page's
// private delivery function as an argument, never spliced into script text), and the small
// payloads the shell itself writes.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/shell.h"

// {"kind":"reply","id":N,"ok":true,"value":<value_json>} ("null" when value_json is empty), or
// {"kind":"reply","id":N,"ok":false,"error":"<text>"}.
std::string reply_message(uint64_t id, bool ok, std::string_view text);
// {"kind":"event","event":"<name>","payload":<payload_json>} ("null" when empty).
std::string event_message(std::string_view event, std::string_view payload_json);

std::string_view to_text(DropKind kind);
// {"type":"drop","paths":["/a"],"position":{"x":1.0,"y":2.0}}; `paths` is written for every type
// and is empty except for "enter" and "drop".
std::string drop_payload(DropKind kind, std::span<const std::string> paths, double x, double y);

// A dialog result: null, one path, or a list of paths.
std::string dialog_result(std::span<const std::string> paths, bool multiple);
