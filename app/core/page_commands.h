#pragma once

// The seam between the window shell and the back end: the shell hands every page command to
// invoke_handler and forwards the events the core emits to its page. Everything here runs on the
// thread of the GLib main context; nothing needs a display.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct AppServices { // injected; tests pass fakes
    // To the page ("job-progress", "job-complete", "job-failed", "show-about"), main thread.
    std::function<void(std::string_view event, std::string payload_json)> emit_event;
    // Opening a link and revealing a file wait on other programs: each answers through `done`,
    // once, from the main loop (or at once when it cannot start).
    using Done = std::function<void(std::expected<void, std::string>)>;
    std::function<void(const std::string& uri, Done done)> open_uri;
    std::function<void(const std::filesystem::path& file, Done done)> reveal_file;
    // The per-user cache folder joined with the app identifier.
    std::function<std::expected<std::filesystem::path, std::string>()> cache_dir;
    // <dir of /proc/self/exe>/gorvane by default; empty when the executable's folder is unknown.
    std::filesystem::path worker_path;
};

// An export keeps every core busy for minutes; its worker runs this much nicer than the app, so
// the window (and its previews, at the app's priority) still get their share.
inline constexpr int kExportWorkerNiceness = 10;

struct AppCore; // AppState, jobs, services
struct AppState;

std::unique_ptr<AppCore, void (*)(AppCore*)> make_app_core(AppServices services);

struct CommandReply {
    bool ok = false;
    std::string text; // ok: the reply's JSON text; else the error string
};

// Runs one of the nine page commands by name; `reply` is called exactly once, on the main
// thread: before returning for cancel_job and for refusals that start no worker or service, from
// the main loop once the desktop service has answered for reveal_in_folder and the three links,
// else from the main loop once the worker has answered (start_export: once it has started).
// `args_json` is the page's argument object. An exception inside a command rejects the call
// with its text. An unknown name is answered with "command <name> not found".
void invoke_handler(AppCore& core, std::string_view command, std::string_view args_json,
                    std::function<void(CommandReply)> reply);

// The names invoke_handler knows, in one table with their commands; the window's access check
// lets exactly these through to the core.
std::vector<std::string_view> page_command_names();

// The Help menu's About item: "show-about" with the app's package version.
void emit_show_about(AppCore& core, std::string_view version);

// Kills the running export workers, as a cancel would (app quit).
void shutdown_app_core(AppCore& core);

// The loaded pairs and running jobs, for tests and diagnostics.
AppState& app_state(AppCore& core);
