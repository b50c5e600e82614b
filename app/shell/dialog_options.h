#pragma once

// The arguments of the page's dialog commands: {options: {title, multiple, defaultPath,
// filters: [{name, extensions}]}}. Absent or null members take their defaults; a member of the
// wrong kind fails with "invalid args `options` for command `<open|save>`: <reason>".

#include <expected>
#include <string>
#include <string_view>
#include <vector>

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions; // "jpg", "dng"; matched in any letter case
};

struct DialogOptions {
    std::string title;
    bool multiple = false;
    std::string default_path;
    std::vector<DialogFilter> filters;
};

// `command` is "open" or "save", for the error text.
std::expected<DialogOptions, std::string> read_dialog_options(std::string_view args_json,
                                                              std::string_view command);
