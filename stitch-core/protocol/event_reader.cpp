/*
 * Turns one output line into a WorkerEvent by passing a single JsonReader through the envelope,
 * the variant's fields and the end check. The order of these steps decides which error is reported
 * when a line has several faults.
 */
#include "protocol/event_reader.h"

#include <utility>

#include "protocol/record_fields.h"
#include "protocol/record_reader.h"
#include "protocol/tagged_envelope.h"

namespace {

constexpr ReaderFlavour kFlavour = ReaderFlavour::WorkerLine;

} // namespace

std::expected<WorkerEvent, JsonError> deserialize_worker_event(std::string_view line) {
    // Built on the first call and shared by later ones, since the rules depend on the type alone.
    static const EnvelopeRules kRules{WireFamily<WorkerEvent>::name,
                                      WireFamily<WorkerEvent>::tag_key, family_tags<WorkerEvent>(),
                                      /*judge_bracketed_tag_unread=*/false,
                                      /*repeated_tag_reported_after_close=*/false};
    JsonReader reader{line};
    auto envelope = read_tagged_envelope(reader, kRules);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto event = read_wire_alternative<WorkerEvent>(envelope->tag, envelope->fields, kFlavour);
    if (!event) return std::unexpected(JsonError{std::move(event.error())});
    // Must stay after the field decoding: {"event":"progress"} x has to report the missing
    // request_id, not the trailing x.
    if (auto end = expect_end_of_input(reader); !end) return std::unexpected(end.error());
    return std::move(*event);
}
