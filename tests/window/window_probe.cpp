// Test launcher for the window: the real shell and back end with the probe page, which checks
// the bridge from inside and reports through the command "probe_report".
//
//   window_probe --cache <folder> --worker <program> --http-port <port>
//
// The back end is the real one, with the worker and the desktop services given here: links and
// reveals are printed as "OPEN <uri>" and "REVEAL <path>".
// Prints "ASSET <status> <uri>" for each asset answer and "RESULT <json>" with the page's
// report, then exits 0 once the window is closed (3 when the page never reports).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "core/page_commands.h"
#include "platform/shell.h"
#include "shell/app_context.h"
#include "shell/menu_model.h"

std::span<const PageFile> probe_page_files();

namespace {

// The probe's own commands, answered before the app's dispatch.
bool probe_command(std::string_view command, std::string_view args, const ShellReplyFn& reply) {
    if (command == "probe_menu") {
        const bool found = activate_menu_item(kAboutItemId);
        reply({found, found ? "" : "no About item"});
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

}  // namespace

int main(int argc, char** argv) {
    std::string cache, worker, port = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--cache") == 0) cache = argv[i + 1];
        if (std::strcmp(argv[i], "--worker") == 0) worker = argv[i + 1];
        if (std::strcmp(argv[i], "--http-port") == 0) port = argv[i + 1];
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(90));
        std::printf("TIMEOUT\n");
        std::fflush(stdout);
        _exit(3);
    }).detach();

    AppServices services;
    services.emit_event = [](std::string_view event, std::string payload) {
        emit_page_event(event, std::move(payload));
    };
    services.open_uri = [](const std::string& uri) -> std::expected<void, std::string> {
        std::printf("OPEN %s\n", uri.c_str());
        if (uri.starts_with("mailto:")) return std::unexpected("no mail program is set up");
        return {};
    };
    services.reveal_file = [](const std::filesystem::path& file)
        -> std::expected<void, std::string> {
        std::printf("REVEAL %s\n", file.c_str());
        return {};
    };
    services.cache_dir = [cache]() -> std::expected<std::filesystem::path, std::string> {
        return std::filesystem::path(cache);
    };
    services.worker_path = worker;
    auto core = make_app_core(services);

    AppContext context = build_app_context(probe_page_files());
    ShellConfig config;
    config.app_id = "app.orbelune.stitcher.probe";
    config.window = context.window;
    config.page_files = context.page_files;
    config.start_path = "/index.html?port=" + port + "&cache=" + cache;
    config.previews_dir = std::filesystem::path(cache) / "previews";
    config.core = [&core](std::string_view command, std::string_view args, ShellReplyFn reply) {
        if (probe_command(command, args, reply)) return;
        invoke_handler(*core, command, args, [reply = std::move(reply)](CommandReply answer) {
            reply({answer.ok, std::move(answer.text)});
        });
    };
    config.extra_core_commands = {"probe_menu", "probe_report"};
    config.on_menu_item = [&core](std::string_view id) {
        if (menu_reaction(id).kind == MenuReactionKind::ShowAbout) {
            present_main_window();
            emit_show_about(*core);
        }
    };
    config.on_asset_answer = [](std::string_view uri, int status) {
        std::printf("ASSET %d %.*s\n", status, int(uri.size()), uri.data());
    };
    const auto ran = run_shell(std::move(config));
    shutdown_app_core(*core);
    if (!ran) {
        std::fprintf(stderr, "window_probe: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
