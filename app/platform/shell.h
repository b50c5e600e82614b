#pragma once

// The window seam: one native window "main" with the menu bar and a web view showing the app's
// page, and the bridge between page and app. One implementation per platform (shell_gtk.cpp on
// Linux: GTK 3 + WebKitGTK 4.1). No toolkit type crosses this header, and the window decides
// nothing about the page by itself: what to serve, which command goes where and how a message
// to the page is written all come in with ShellConfig (app/shell fills it in).
//
// Threads: run_shell runs the toolkit's loop on the calling thread (the main thread). Replies,
// page events and post_to_main may be used from any thread; replies and events reach the page in
// the order they were made, through one path. Every other function here, and every callback the
// window makes, runs on the main thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One of the page's files as the program carries it.
struct PageFile {
    std::string_view key;        // "/index.html", "/assets/index-….js"
    std::string_view media_type; // "text/html", "text/javascript", …
    std::string_view bytes;
};

// A request to the asset scheme, and the answer to it.
struct AssetRequest {
    std::string method;               // "GET"
    std::string uri;                  // the whole request address
    std::optional<std::string> range; // the Range header, when present
};

struct AssetResponse {
    int status = 500;
    std::string reason; // "OK", "Forbidden", …
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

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

// The steps of a file drag over the web view, as the page hears of them.
enum class DropKind { Enter, Over, Drop, Leave };

// The menu bar as data: standard items the toolkit performs itself, and text items of the app's
// own, which reach ShellConfig::on_menu_item by id.
enum class StandardAction {
    CloseWindow,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Maximize,
};
enum class MenuItemKind { Standard, Separator, Text };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::Separator;
    StandardAction action = StandardAction::CloseWindow; // Standard items only
    std::string_view label;                              // "&" marks the mnemonic letter
    std::string_view id;                                 // Text items only
};

struct Menu {
    std::string_view title;
    std::span<const MenuItem> items;
};

// A file dialog's settings.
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

struct ShellWindow {
    std::string title;
    int width = 0, height = 0;         // inner size at start
    int min_width = 0, min_height = 0; // no maximum
    std::vector<uint8_t> icon_rgba;    // icon_size² RGBA pixels, rows from the top
    uint32_t icon_size = 0;
};

// How the page is served and spoken to.
struct ShellPage {
    std::string scheme;                     // the page's own scheme
    std::string origin;                     // "<scheme>://localhost"
    std::string start_path = "/index.html"; // loaded first, and again after a crashed web process
    std::string asset_scheme;               // the scheme of local files the page may read
    std::string bridge_script; // injected at document start into the top frame of the page
    // Whether an address belongs to the page's origin: navigation elsewhere is refused, and
    // bridge messages are taken only from there.
    std::function<bool(std::string_view uri)> is_page_uri;
    // The file answering a request of the page's scheme (null: 404) and the security policy sent
    // with every one.
    std::function<const PageFile*(std::string_view uri)> find_file;
    std::string content_security_policy;
    std::function<AssetResponse(const AssetRequest& request)> answer_asset;
    // The messages the bridge script reads: a command's reply, a page event, a drop report.
    std::function<std::string(uint64_t id, const ShellReply& reply)> reply_message;
    std::function<std::string(std::string_view event, std::string_view payload_json)> event_message;
    std::function<std::string(DropKind kind, std::span<const std::string> paths, double x,
                              double y)>
        drop_message;
};

struct ShellConfig {
    std::string app_id; // the program's name towards the desktop (window class, .desktop file)
    ShellWindow window;
    ShellPage page;
    std::span<const Menu> menu_bar;
    CommandHandler commands; // every command the page sends, access check included
    std::function<void(std::string_view item_id)> on_menu_item; // our own menu items only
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

// The toolkit's open or save dialog over window "main". `done` runs once with the chosen paths
// (none when cancelled) and, when the dialog offered filters, the index in `options.filters` of
// the one selected at the end.
void show_file_dialog(
    bool save, const DialogOptions& options,
    std::function<void(std::vector<std::string> paths, std::optional<size_t> filter)> done);
// The toolkit's own question before an existing file is replaced, titled `title`; `done` runs
// once, with true when the user chose to replace it.
void ask_before_replacing(const std::filesystem::path& file, const std::string& title,
                          std::function<void(bool replace)> done);
