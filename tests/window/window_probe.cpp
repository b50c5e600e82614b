// Test launcher for the window: the real shell and back end with the probe page, which checks
// the bridge from inside and reports through the command "probe_report".
//
//   window_probe --worker <program> --http-port <port> --drag-file <file>
//
// The back end and the desktop services are the real ones; only the worker is given here.
// Prints "ASSET <status> <uri>" for each asset answer and "RESULT <json>" with the page's
// report, then exits 0 once the window is closed (3 when the page never reports).

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/page_commands.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "shell/app_context.h"
#include "shell/main_window.h"
#include "shell/menu_events.h"
#include "shell/menu_model.h"

std::span<const PageFile> probe_page_files();

namespace {

// The probe's own commands, answered before the app's dispatch.
bool probe_command(std::string_view command, std::string_view args, const ShellReplyFn& reply) {
    if (command == "probe_menu") { // {"item": "<menu item id>"}
        bool found = false;
        for (std::string_view id : {kAboutItemId, kGuideItemId, kProductsItemId})
            if (args.find("\"" + std::string(id) + "\"") != std::string_view::npos)
                found = activate_menu_item(id);
        reply({found, found ? "" : "no such menu item"});
        return true;
    }
    if (command == "probe_drag_ready") { // the test script now drags a file onto the page
        std::printf("DRAG READY\n");
        std::fflush(stdout);
        reply({true, ""});
        return true;
    }
    if (command == "probe_drag_seen") { // {"type": "<drag event the page just saw>"}
        std::printf("DRAG SEEN %.*s\n", int(args.size()), args.data());
        std::fflush(stdout);
        reply({true, ""});
        return true;
    }
    if (command == "probe_report") {
        std::printf("RESULT %.*s\n", int(args.size()), args.data());
        std::fflush(stdout);
        reply({true, ""});
        quit_shell();
        return true;
    }
    return false;
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer user) {
    const char* uris[] = {static_cast<std::string*>(user)->c_str(), nullptr};
    gtk_selection_data_set_uris(data, const_cast<char**>(uris));
}

// A small window the test script drags a file from: the drop target is the real web view.
void open_drag_source(const std::string& file) {
    if (file.empty() || !gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Probe drag source");
    gtk_window_set_default_size(GTK_WINDOW(window), 200, 200);
    gtk_window_move(GTK_WINDOW(window), 1350, 100);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window), box);
    static const GtkTargetEntry kTargets[] = {{const_cast<char*>("text/uri-list"), 0, 0}};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, kTargets, 1, GDK_ACTION_COPY);
    char* uri_text = g_filename_to_uri(file.c_str(), nullptr, nullptr);
    auto* uri = new std::string(uri_text ? uri_text : "");
    g_free(uri_text);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), uri);
    gtk_widget_show_all(window);
}

} // namespace

int main(int argc, char** argv) {
    std::string worker, port = "0", drag_file;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--worker") == 0) worker = argv[i + 1];
        if (std::strcmp(argv[i], "--http-port") == 0) port = argv[i + 1];
        if (std::strcmp(argv[i], "--drag-file") == 0) drag_file = argv[i + 1];
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(240));
        std::printf("TIMEOUT\n");
        std::fflush(stdout);
        _exit(3);
    }).detach();

    // The desktop services are the real ones; only the worker is scripted.
    AppServices services;
    services.emit_event = [](std::string_view event, std::string payload) {
        emit_page_event(event, std::move(payload));
    };
    services.open_uri = open_with_default_handler;
    services.reveal_file = show_in_file_manager;
    const std::filesystem::path cache = user_cache_dir().value_or("") / kAppIdentifier;
    services.cache_dir = [cache]() -> std::expected<std::filesystem::path, std::string> {
        return cache;
    };
    services.worker_path = worker;
    auto core = make_app_core(services);

    AppContext context = build_app_context(probe_page_files());
    CommandHandler commands = [&core](std::string_view command, std::string_view args,
                                      ShellReplyFn reply) {
        if (probe_command(command, args, reply)) return;
        invoke_handler(*core, command, args, [reply = std::move(reply)](CommandReply answer) {
            reply({answer.ok, std::move(answer.text)});
        });
    };
    auto on_menu_item = [&core, &services](std::string_view id) {
        handle_menu_event(*core, services, id);
    };
    ShellConfig config =
        main_window_config(context, cache / "previews", commands, on_menu_item,
                           {"probe_menu", "probe_drag_ready", "probe_drag_seen", "probe_report"});
    config.app_id = "app.orbelune.stitcher.probe";
    config.page.start_path = "/index.html?port=" + port + "&cache=" + cache.string();
    config.page.answer_asset =
        [answer = std::move(config.page.answer_asset)](const AssetRequest& request) {
            AssetResponse response = answer(request);
            std::printf("ASSET %d %s\n", response.status, request.uri.c_str());
            return response;
        };
    open_drag_source(drag_file);
    const auto ran = run_shell(std::move(config));
    shutdown_app_core(*core);
    if (!ran) {
        std::fprintf(stderr, "window_probe: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
