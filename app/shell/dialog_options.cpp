#include "shell/dialog_options.h"

#include "protocol/argument_reader.h"
#include "protocol/json_value.h"

namespace {

const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue* found = nullptr;
    for (const JsonMember& m : object.members()) // a repeated key keeps its last value
        if (m.key() == key) found = &m.value;
    return found && found->kind() != JsonValue::Kind::Null ? found : nullptr;
}

bool read_text(const JsonValue& object, std::string_view key, std::string& out) {
    const JsonValue* value = member(object, key);
    if (!value) return true;
    if (value->kind() != JsonValue::Kind::String) return false;
    out = std::string(value->as_string());
    return true;
}

} // namespace

std::expected<DialogOptions, std::string> read_dialog_options(std::string_view args_json,
                                                              std::string_view command) {
    const auto fail = [&](std::string_view reason) {
        return std::unexpected("invalid args `options` for command `" + std::string(command) +
                               "`: " + std::string(reason));
    };
    const std::expected<JsonValue, JsonError> args = parse_argument_text(args_json);
    if (!args) return fail(to_text(args.error()));
    DialogOptions result;
    if (args->kind() != JsonValue::Kind::Object) return fail("expected an object");
    const JsonValue* options = member(*args, "options");
    if (!options) return result;
    if (options->kind() != JsonValue::Kind::Object) return fail("expected an object");
    if (!read_text(*options, "title", result.title)) return fail("title must be a string");
    if (!read_text(*options, "defaultPath", result.default_path))
        return fail("defaultPath must be a string");
    if (const JsonValue* multiple = member(*options, "multiple")) {
        if (multiple->kind() != JsonValue::Kind::Bool) return fail("multiple must be a boolean");
        result.multiple = multiple->as_bool();
    }
    if (const JsonValue* filters = member(*options, "filters")) {
        if (filters->kind() != JsonValue::Kind::Array) return fail("filters must be a list");
        for (const JsonValue& item : filters->items()) {
            if (item.kind() != JsonValue::Kind::Object) return fail("a filter must be an object");
            DialogFilter filter;
            if (!read_text(item, "name", filter.name))
                return fail("a filter name must be a string");
            if (const JsonValue* extensions = member(item, "extensions")) {
                if (extensions->kind() != JsonValue::Kind::Array)
                    return fail("extensions must be a list");
                for (const JsonValue& ext : extensions->items()) {
                    if (ext.kind() != JsonValue::Kind::String)
                        return fail("an extension must be a string");
                    filter.extensions.push_back(std::string(ext.as_string()));
                }
            }
            result.filters.push_back(std::move(filter));
        }
    }
    return result;
}
