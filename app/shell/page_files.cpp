/*
 * Resolves a page request path to an entry of a file table and picks media types by extension.
 * find_page_file normalises the path into a key with a leading slash, then tries its candidates
 * through find_key, whose match is exact. The result points into the caller's table and lives only
 * as long as it.
 */
#include "shell/page_files.h"

#include <algorithm>
#include <cctype>

namespace {

struct MediaType {
    std::string_view extension;
    std::string_view type;
};

constexpr MediaType kMediaTypes[] = {
    {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},      {".woff2", "font/woff2"},      {".woff", "font/woff"},
    {".wasm", "application/wasm"}, {".txt", "text/plain"},
};

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // Without this check, the start position below would lie before the beginning of text.
    if (suffix.size() > text.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
        // tolower is undefined for negative values other than EOF, hence the casts.
        return std::tolower(static_cast<unsigned char>(a)) ==
               std::tolower(static_cast<unsigned char>(b));
    });
}

const PageFile* find_key(std::span<const PageFile> table, std::string_view key) {
    for (const PageFile& file : table)
        if (file.key == key) return &file;
    return nullptr;
}

} // namespace

std::string_view media_type_for(std::string_view name) {
    for (const MediaType& m : kMediaTypes)
        if (ends_with_ignoring_case(name, m.extension)) return m.type;
    return "application/octet-stream";
}

const PageFile* find_page_file(std::span<const PageFile> table, std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    // Removes every trailing slash: "/docs//" becomes "/docs", and "/" becomes empty.
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // A missing leading slash is added, so "index.html" and an empty path both give "/index.html".
    std::string key = path.empty() || path.front() != '/' ? "/" : "";
    key += path.empty() ? std::string_view("index.html") : path;

    for (const std::string& candidate : {key, key + ".html", key + "/index.html"})
        if (const PageFile* file = find_key(table, candidate)) return file;
    return find_key(table, "/index.html");
}
