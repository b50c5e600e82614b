#pragma once

// How a page request finds one of the page's files (PageFile, platform/shell.h).

#include <span>
#include <string>
#include <string_view>

#include "platform/shell.h"

// Media type for a file name, by its extension (case-insensitive); "application/octet-stream"
// when unknown.
std::string_view media_type_for(std::string_view name);

// The file answering a page request path such as "/", "/index.html?x#y" or "/about/".
// Query and fragment are dropped, then a trailing "/"; an empty path means "/index.html".
// Tried in order: the path, the path + ".html", the path + "/index.html", "/index.html".
// Null only when the table has no "/index.html".
const PageFile* find_page_file(std::span<const PageFile> table, std::string_view request_path);
