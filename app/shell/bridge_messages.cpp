/*
 * Builds JSON by appending to one string, with no document tree in between. Plain text such as an
 * error, an event name or a path goes through append_json_string, while values and payloads are
 * taken as finished JSON and copied in unchanged. drop_payload and dialog_result produce such
 * finished JSON, ready to be passed on to event_message or reply_message.
 */
#include "shell/bridge_messages.h"

#include "protocol/json_writer.h"

std::string reply_message(uint64_t id, bool ok, std::string_view text) {
    std::string out = "{\"kind\":\"reply\",\"id\":" + std::to_string(id);
    if (ok) {
        out += ",\"ok\":true,\"value\":";
        // The value has to be valid JSON already, because it is neither checked nor quoted here.
        // Empty text would leave nothing after the colon, so null is written.
        out += text.empty() ? std::string_view("null") : text;
    } else {
        out += ",\"ok\":false,\"error\":";
        append_json_string(out, text);
    }
    out += '}';
    return out;
}

std::string event_message(std::string_view event, std::string_view payload_json) {
    std::string out = "{\"kind\":\"event\",\"event\":";
    append_json_string(out, event);
    out += ",\"payload\":";
    out += payload_json.empty() ? std::string_view("null") : payload_json;
    out += '}';
    return out;
}

std::string_view to_text(DropKind kind) {
    switch (kind) {
    case DropKind::Enter:
        return "enter";
    case DropKind::Over:
        return "over";
    case DropKind::Drop:
        return "drop";
    case DropKind::Leave:
        return "leave";
    }
    return "leave";
}

std::string drop_payload(DropKind kind, std::span<const std::string> paths, double x, double y) {
    std::string out = "{\"type\":";
    append_json_string(out, to_text(kind));
    out += ",\"paths\":[";
    const bool with_paths = kind == DropKind::Enter || kind == DropKind::Drop;
    for (size_t i = 0; with_paths && i < paths.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, paths[i]);
    }
    out += "],\"position\":{\"x\":" + format_f64(x) + ",\"y\":" + format_f64(y) + "}}";
    return out;
}

std::string dialog_result(std::span<const std::string> paths, bool multiple) {
    if (paths.empty()) return "null";
    std::string out;
    // With `multiple` false only the first path is answered and the others are dropped.
    if (!multiple) {
        append_json_string(out, paths.front());
        return out;
    }
    out = "[";
    for (size_t i = 0; i < paths.size(); ++i) {
        if (i) out += ',';
        append_json_string(out, paths[i]);
    }
    return out + "]";
}
