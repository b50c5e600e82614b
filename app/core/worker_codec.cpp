/*
 * Turns a request into one command-line argument and a finished worker's output into a list of
 * events. Both directions stop at the first fault and hand back its text.
 */
#include "core/worker_codec.h"

#include "protocol/base64.h"
#include "protocol/event_reader.h"
#include "protocol/request_json.h"
#include "protocol/utf8.h"

std::expected<std::string, std::string> encode_worker_request(const WorkerRequest& request) {
    std::string json;
    json.reserve(128);
    if (auto ok = serialize_worker_request(request, json); !ok) return std::unexpected(ok.error());
    return encode_base64(json);
}

std::expected<std::vector<WorkerEvent>, std::string> parse_worker_output(std::string_view text) {
    std::vector<WorkerEvent> events;
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        // Without a line feed the count is npos and takes all that is left: "a\r\nb" gives "a",
        // then "b".
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view{} : text.substr(newline + 1);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        // Trimming serves this test alone; the reader gets the untrimmed line, so its columns
        // count from the line's true start.
        if (trim_unicode_white_space(line).empty()) continue;
        auto event = deserialize_worker_event(line);
        // Events already read from earlier lines are dropped with the error.
        if (!event) return std::unexpected(to_text(event.error()));
        events.push_back(std::move(*event));
    }
    return events;
}
