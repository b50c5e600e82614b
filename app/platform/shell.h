#pragma once

// The window seam: one native window "main" with the menu bar and a web view showing the app's
// page, and the bridge between page and app. One implementation per platform (shell_gtk.cpp on
// Linux: GTK 3 + WebKitGTK 4.1). No toolkit type crosses this header.
//
// Threads: run_shell runs the toolkit's loop on the calling thread (the main thread). Replies,
// page events and post_to_main may be used from any thread; replies and events reach the page in
// the order they were made, through one path.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_files.h"

// A command's answer: ok → `text` is the reply value as JSON (empty means null); else `text` is
// the error string the page receives.
struct ShellReply {
    bool ok = false;
    std::string text;
};
using ShellReplyFn = std::function<void(ShellReply)>;
// Runs one page command; calls `reply` exactly once, on any thread.
using CommandHandler =
    std::function<void(std::string_view command, std::string_view args_json, ShellReplyFn reply)>;

struct ShellWindow {
    std::string title;
    int width = 0, height = 0;         // inner size at start
    int min_width = 0, min_height = 0; // no maximum
    std::vector<uint8_t> icon_rgba;    // icon_size² RGBA pixels, rows from the top
    uint32_t icon_size = 0;
};

struct ShellConfig {
    std::string app_id; // the program's name towards the desktop (window class, .desktop file)
    ShellWindow window;
    std::span<const PageFile> page_files; // must hold "/index.html"
    std::string start_path = "/index.html";
    std::filesystem::path previews_dir; // the asset protocol's scope; empty refuses everything
    CommandHandler core;                // the back end's commands (after the access check)
    std::function<void(std::string_view item_id)> on_menu_item; // our own menu items only
    // Test launchers only: more command names handed to `core`, and a report of each asset
    // answer's status.
    std::vector<std::string> extra_core_commands;
    std::function<void(std::string_view uri, int status)> on_asset_answer;
};

// Opens the toolkit (fails with its reason when there is no display), builds the menu and window
// "main", loads the page and runs the loop until the window is closed or Exit is chosen.
std::expected<void, std::string> run_shell(ShellConfig config);

// Runs `task` on the main loop, after the tasks posted before it.
void post_to_main(std::function<void()> task);
// Sends a page event to the window (dropped when there is none).
void emit_page_event(std::string_view event, std::string payload_json);
// Shows, un-minimises and focuses window "main"; false when it does not exist.
bool present_main_window();
// Activates one of our own menu items as a click would (test launchers); false when unknown.
bool activate_menu_item(std::string_view item_id);
// Ends the loop; run_shell then returns.
void quit_shell();
