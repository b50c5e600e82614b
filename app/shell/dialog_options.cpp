/*
 * Turns a dialog command's JSON arguments into DialogOptions and works out the path a save dialog
 * should answer. read_dialog_options parses the text once, walks it with member and read_text, and
 * returns at the first value of a wrong kind, so the caller gets either a complete result or an
 * error text. save_path_for_filter works on strings alone and uses the extension tables to tell a
 * known export extension from an ordinary dot in a name.
 */
#include "shell/dialog_options.h"

#include <span>

#include "protocol/argument_reader.h"
#include "protocol/json_value.h"

namespace {

// The export formats' file-name extensions, the usual one first.
constexpr std::string_view kJpegExtensions[] = {"jpg", "jpeg"};
constexpr std::string_view kPngExtensions[] = {"png"};
constexpr std::string_view kTiffExtensions[] = {"tif", "tiff"};
constexpr std::string_view kDngExtensions[] = {"dng"};
// Each entry views one of the arrays above, which live as long as the program, so a span returned
// by export_format_of stays valid and its data pointer identifies the format.
constexpr std::span<const std::string_view> kExportExtensions[] = {kJpegExtensions, kPngExtensions,
                                                                   kTiffExtensions, kDngExtensions};

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool same_letters(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The export format whose extensions hold `extension`; empty when none does.
std::span<const std::string_view> export_format_of(std::string_view extension) {
    for (std::span<const std::string_view> format : kExportExtensions)
        for (std::string_view known : format)
            if (same_letters(known, extension)) return format;
    return {};
}

// A null value is reported like an absent member, so callers keep their defaults; a null in the
// last of several repeated keys also hides the earlier values. The result points into `object` and
// must not outlive it.
const JsonValue* member(const JsonValue& object, std::string_view key) {
    const JsonValue* found = nullptr;
    for (const JsonMember& m : object.members()) // a repeated key keeps its last value
        if (m.key() == key) found = &m.value;
    return found && found->kind() != JsonValue::Kind::Null ? found : nullptr;
}

// False means a wrong kind. An absent or null member returns true and leaves `out` as it was.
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

std::string save_path_for_filter(std::string_view chosen, const DialogFilter* filter) {
    std::string_view wanted;
    if (filter && !filter->extensions.empty()) wanted = filter->extensions.front();
    // ".jpg" and "jpg" are treated alike.
    if (!wanted.empty() && wanted.front() == '.') wanted.remove_prefix(1);
    if (wanted.empty() || wanted == "*") return std::string(chosen);

    const size_t slash = chosen.rfind('/');
    // The dot is looked for only after the last slash, so the folder in "/out.d/pano" does not
    // count as having an extension.
    const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view name = chosen.substr(name_start);
    size_t dot = name.rfind('.');
    if (dot == 0) dot = std::string_view::npos; // ".pano" is a hidden name, not an extension
    std::string_view stem = chosen;
    if (dot != std::string_view::npos) {
        const std::string_view extension = name.substr(dot + 1);
        const std::span<const std::string_view> format = export_format_of(extension);
        const std::span<const std::string_view> wanted_format = export_format_of(wanted);
        if (same_letters(extension, wanted)) return std::string(chosen);
        // Equal data pointers mean both extensions came from the same array, as "jpeg" and "jpg"
        // do. The empty check is needed because two unknown extensions both give an empty span and
        // would otherwise match.
        if (!format.empty() && format.data() == wanted_format.data()) return std::string(chosen);
        // A replaced export extension goes; so does a lone dot at the end ("pano.").
        if (!format.empty() || extension.empty()) stem = chosen.substr(0, name_start + dot);
    }
    std::string path(stem);
    path += '.';
    path += wanted;
    return path;
}
