#include "protocol/request_decode.h"

#include <string>
#include <utility>

#include "protocol/record_fields.h"
#include "protocol/record_reader.h"
#include "protocol/tagged_envelope.h"

namespace {

std::expected<WorkerRequest, JsonError> decode_request(std::string_view input) {
    static const EnvelopeRules kRules{WireFamily<WorkerRequest>::name,
                                      WireFamily<WorkerRequest>::tag_key,
                                      family_tags<WorkerRequest>(),
                                      /*judge_bracketed_tag_unread=*/true,
                                      /*repeated_tag_reported_after_close=*/true};
    JsonReader reader{input};
    reader.child_counts = count_json_children(input);
    auto envelope = read_tagged_envelope(reader, kRules);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    // The whole text is checked before any field of the variant is looked at.
    if (auto end = expect_end_of_input(reader); !end)
        return std::unexpected(std::move(end.error()));
    ReadResult<WorkerRequest> request = read_wire_alternative<WorkerRequest>(
        envelope->tag, envelope->fields, ReaderFlavour::WorkerLine);
    if (!request) return std::unexpected(JsonError{std::move(request.error())});
    return std::move(*request);
}

} // namespace

std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::string_view text) {
    return decode_request(text);
}

std::expected<WorkerRequest, JsonError> deserialize_worker_request(std::span<const uint8_t> bytes) {
    // The reader checks every string for valid UTF-8, which is all the byte form adds.
    return decode_request(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
