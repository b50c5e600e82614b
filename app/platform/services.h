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

// The answer of a desktop service: nothing, or the system's text of what failed.
using ServiceResult = std::expected<void, std::string>;
using ServiceDone = std::function<void(ServiceResult)>;

// The two services below wait on other programs (a launcher, the file manager on the session
// bus), so they never block the caller: `done` runs once, from the main loop, with the answer.

// Opens a web address or "mailto:" link with the default handler.
void open_with_default_handler(const std::string& uri, ServiceDone done);

// Asks the file manager to show the file selected; where none offers that, opens the file's
// folder with the default handler.
void show_in_file_manager(const std::filesystem::path& file, ServiceDone done);

// The per-user cache folder joined with kAppIdentifier (not created here).
std::expected<std::filesystem::path, std::string> app_cache_dir();

// "gorvane" in the folder of the running executable; empty when that folder is unknown.
std::filesystem::path worker_beside_executable();

// All of the above, with the shell's sender of page events.
AppServices
desktop_services(std::function<void(std::string_view event, std::string payload_json)> emit_event);
