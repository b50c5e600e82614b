#pragma once

// The arguments of the page's dialog commands, read into DialogOptions (platform/shell.h):
// {options: {title, multiple, defaultPath, filters: [{name, extensions}]}}. Absent or null
// members take their defaults; a member of the wrong kind fails with "invalid args `options` for
// command `<open|save>`: <reason>".

#include <expected>
#include <string>
#include <string_view>

#include "platform/shell.h"

// `command` is "open" or "save", for the error text.
std::expected<DialogOptions, std::string> read_dialog_options(std::string_view args_json,
                                                              std::string_view command);

// The path a save dialog answers for the path the user chose under `filter` (the filter selected
// when the dialog closed; null when it offered none): the file name ends in the filter's first
// extension, as the page expects a file of that format to. A name without an extension gets it
// ("noext" → "noext.dng"); a name ending in another export format's extension has it replaced
// ("pano.png" under JPEG → "pano.jpg"); a name already ending in an extension of the filter's
// format, in any letter case, is kept ("PANO.JPG", "pano.jpeg"); any other ending stays part of
// the name ("pano.v2" → "pano.v2.jpg"). Without a usable extension ("" or "*") the path is kept.
std::string save_path_for_filter(std::string_view chosen, const DialogFilter* filter);
