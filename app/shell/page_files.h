#pragma once

// The page's files as the program carries them, and how a page request finds one.

#include <span>
#include <string>
#include <string_view>

struct PageFile {
    std::string_view key;        // "/index.html", "/assets/index-….js"
    std::string_view media_type; // "text/html", "text/javascript", …
    std::string_view bytes;
};

// Media type for a file name, by its extension (case-insensitive); "application/octet-stream"
// when unknown.
std::string_view media_type_for(std::string_view name);

// The file answering a page request path such as "/", "/index.html?x#y" or "/about/".
// Query and fragment are dropped, then a trailing "/"; an empty path means "/index.html".
// Tried in order: the path, the path + ".html", the path + "/index.html", "/index.html".
// Null only when the table has no "/index.html".
const PageFile* find_page_file(std::span<const PageFile> table, std::string_view request_path);
