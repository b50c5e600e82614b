#pragma once

// The asset protocol: how the page reads preview files ("asset://localhost/<absolute path,
// percent-encoded as one segment>[?query]").
//
// Rules, in order:
//   - only GET (anything else: 405);
//   - the path after the host is percent-decoded (query and fragment dropped), made absolute and
//     normalised lexically, so "..", "%2e%2e" and "%2F" tricks resolve before any check;
//   - the resolved file, symbolic links followed, must lie strictly inside the canonical
//     previews folder, compared component by component (a sibling "previews-x", the folder
//     itself, a file directly in the cache folder or a link leading out: 403);
//   - inside the scope, anything that is not an existing regular file: 404;
//   - one "bytes=" range: 206 with Content-Range; an unsatisfiable one: 416; several ranges or a
//     malformed header: ignored, the whole file with 200.
// Every answer names the page's origin in Access-Control-Allow-Origin, so a canvas may read an
// image loaded in anonymous cross-origin mode.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/shell.h"

// Largest file the protocol reads into memory; previews are a few hundred kilobytes.
inline constexpr std::uintmax_t kMaxAssetBytes = 256ull << 20;

// The file the address names, or nothing when the address has no usable path.
std::optional<std::filesystem::path> asset_path_from_uri(std::string_view uri);

// Answers one request against the previews folder (the application cache folder's "previews").
AssetResponse answer_asset_request(const AssetRequest& request,
                                   const std::filesystem::path& previews_dir);
