/*
 * Assembles the main window's ShellConfig from the shell's smaller parts and carries page commands
 * to their answer. A command is routed first, then goes to the core, is refused, or opens a
 * dialog. Dialogs run through callbacks: run_dialog reads the options, open_dialog shows the
 * dialog, and finish_save settles the path and may open the dialog again. The reply function
 * travels along, and each branch either calls it or hands it on.
 */
#include "shell/main_window.h"

#include <memory>
#include <optional>
#include <system_error>

#include "shell/asset_protocol.h"
#include "shell/bridge_messages.h"
#include "shell/command_acl.h"
#include "shell/content_policy.h"
#include "shell/dialog_options.h"
#include "shell/menu_model.h"
#include "shell/page_files.h"

std::span<const PageFile> bridge_script_files(); // generated from app/shell/bridge

namespace {

// Declared ahead because finish_save and open_dialog call each other.
void open_dialog(bool save, DialogOptions options, ShellReplyFn reply);

void finish_save(DialogOptions options, std::string chosen, std::optional<size_t> filter_index,
                 ShellReplyFn reply) {
    // The first filter counts when the dialog reports no index or one past the end of the list.
    const DialogFilter* filter = options.filters.empty() ? nullptr : &options.filters.front();
    if (filter_index && *filter_index < options.filters.size())
        filter = &options.filters[*filter_index];
    std::string path = save_path_for_filter(chosen, filter);
    std::error_code error;
    // The error_code overload returns false for a failed lookup instead of throwing, so such a
    // path is answered without a question.
    if (path == chosen || !std::filesystem::exists(path, error)) {
        reply({true, dialog_result(std::span(&path, 1), false)});
        return;
    }
    // Copied out here because `options` is moved into the callback below.
    const std::string title = options.title.empty() ? "Save File" : options.title;
    ask_before_replacing(path, title,
                         [options = std::move(options), chosen = std::move(chosen), path,
                          reply = std::move(reply)](bool replace) mutable {
                             if (replace) {
                                 reply({true, dialog_result(std::span(&path, 1), false)});
                                 return;
                             }
                             // Keeps the other options and offers the typed name again: "pano",
                             // not the "pano.jpg" that was turned down.
                             options.default_path = chosen;
                             open_dialog(true, std::move(options), std::move(reply));
                         });
}

void open_dialog(bool save, DialogOptions options, ShellReplyFn reply) {
    // The handler needs the options after the dialog has closed, so it shares ownership of the
    // object the dialog was given. finish_save moves them out, which leaves the handler good for
    // one call.
    auto shared = std::make_shared<DialogOptions>(std::move(options));
    show_file_dialog(save, *shared,
                     [save, shared, reply = std::move(reply)](std::vector<std::string> paths,
                                                              std::optional<size_t> filter) {
                         if (save && paths.size() == 1)
                             return finish_save(std::move(*shared), std::move(paths.front()),
                                                filter, reply);
                         // A save masks `multiple`, so it never answers a list. An empty list of
                         // paths becomes null in either mode.
                         reply({true, dialog_result(paths, !save && shared->multiple)});
                     });
}

void run_dialog(bool save, std::string_view args_json, ShellReplyFn reply) {
    std::expected<DialogOptions, std::string> options =
        read_dialog_options(args_json, save ? "save" : "open");
    if (!options) {
        reply({false, options.error()});
        return;
    }
    open_dialog(save, std::move(*options), std::move(reply));
}

} // namespace

ShellConfig main_window_config(const AppContext& context, std::filesystem::path previews_dir,
                               CommandHandler core,
                               std::function<void(std::string_view item_id)> on_menu_item,
                               std::vector<std::string> extra_core_commands) {
    ShellConfig config;
    config.app_id = context.identifier;
    config.window = context.window;
    config.menu_bar = menu_bar_model();
    config.on_menu_item = std::move(on_menu_item);

    ShellPage& page = config.page;
    page.scheme = kPageScheme;
    page.origin = kPageOrigin;
    page.asset_scheme = kAssetScheme;
    const std::span<const PageFile> bridge = bridge_script_files();
    // Only the first generated file is used; with none, bridge_script keeps its default.
    if (!bridge.empty()) page.bridge_script = bridge.front().bytes;
    page.is_page_uri = is_page_origin_uri;
    page.find_file = [files = context.page_files](std::string_view uri) -> const PageFile* {
        if (!is_page_origin_uri(uri)) return nullptr;
        return find_page_file(files, uri.substr(kPageOrigin.size()));
    };
    page.content_security_policy = content_security_policy();
    page.answer_asset = [previews_dir = std::move(previews_dir)](const AssetRequest& request) {
        return answer_asset_request(request, previews_dir);
    };
    page.reply_message = [](uint64_t id, const ShellReply& reply) {
        return reply_message(id, reply.ok, reply.text);
    };
    page.event_message = event_message;
    // The drop payload is wrapped as the payload of an ordinary event named "drag-drop", so a drop
    // reaches the page in the same form as other events.
    page.drop_message = [](DropKind kind, std::span<const std::string> paths, double x, double y) {
        return event_message("drag-drop", drop_payload(kind, paths, x, y));
    };

    config.commands = [core = std::move(core), extra = std::move(extra_core_commands)](
                          std::string_view command, std::string_view args_json,
                          ShellReplyFn reply) {
        CommandRoute route = route_command(command);
        // Runs after the table, so a listed name goes to the core whatever route the table gave
        // it.
        for (const std::string& name : extra)
            if (command == name) route = CommandRoute::Core;
        switch (route) {
        case CommandRoute::Core:
            // Without a core handler the page still gets an answer, a failed reply naming the
            // command.
            if (core) {
                core(command, args_json, std::move(reply));
            } else {
                reply({false, "The app has no command " + std::string(command)});
            }
            break;
        case CommandRoute::DialogOpen:
            run_dialog(false, args_json, std::move(reply));
            break;
        case CommandRoute::DialogSave:
            run_dialog(true, args_json, std::move(reply));
            break;
        case CommandRoute::Refused:
            reply({false, acl_refusal_text(command)});
            break;
        }
    };
    return config;
}
