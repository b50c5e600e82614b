/*
 * Writes one path member, checking its UTF-8 only after the key, so a refusal leaves a key without
 * a value behind.
 */
#include "protocol/record_writer.h"

#include "protocol/utf8.h"

WriteStatus write_path_field(JsonObjectWriter& object, std::string_view key,
                             std::string_view path) {
    write_member_key(object, key);
    if (!is_valid_utf8(path))
        return std::unexpected(std::string("path contains invalid UTF-8 characters"));
    append_json_string(object.out, path);
    return {};
}
