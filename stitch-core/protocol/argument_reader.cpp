/*
 * Binds the settings and export records to the shared record reader's command-argument flavour,
 * and turns argument text into the one JSON value they take.
 */
#include "protocol/argument_reader.h"

#include <utility>

ReadResult<StitchSettings> deserialize_stitch_settings(const JsonValue& value) {
    return read_wire_record<StitchSettings>(value, ReaderFlavour::CommandArgument);
}

ReadResult<ExportRequest> deserialize_export_request(const JsonValue& value) {
    return read_wire_record<ExportRequest>(value, ReaderFlavour::CommandArgument);
}

std::expected<JsonValue, JsonError> parse_argument_text(std::string_view text) {
    JsonReader reader{text};
    auto value = read_json_value(reader);
    if (!value) return std::unexpected(value.error());
    // `{} x` gets past the value read and fails only here.
    if (auto end = expect_end_of_input(reader); !end) return std::unexpected(end.error());
    return value;
}
