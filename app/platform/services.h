#pragma once

// The desktop services the app core is given (AppServices), in their form for this platform:
// open a link with the default handler, show a file in the file manager, the per-user cache
// folder, and the worker program beside the app's executable. No toolkit type crosses here.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/page_commands.h"

inline constexpr std::string_view kAppIdentifier = "app.orbelune.stitcher";

// A web address or "mailto:" link; fails with the system's text.
std::expected<void, std::string> open_with_default_handler(const std::string& uri);

// Asks the file manager to show the file selected; where none offers that, opens the file's
// folder with the default handler. Fails with the system's text.
std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& file);

// The per-user cache folder joined with kAppIdentifier (not created here).
std::expected<std::filesystem::path, std::string> app_cache_dir();

// "gorvane" in the folder of the running executable; empty when that folder is unknown.
std::filesystem::path worker_beside_executable();

// All of the above, with the shell's sender of page events.
AppServices
desktop_services(std::function<void(std::string_view event, std::string payload_json)> emit_event);
