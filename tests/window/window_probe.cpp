// Test launcher for the window: the real shell with a scripted back end and the probe page,
// which checks the bridge from inside and reports through the command "probe_report".
//
//   window_probe --previews <folder> --http-port <port>
//
// Prints "ASSET <status> <uri>" for each asset answer and "RESULT <json>" with the page's
// report, then exits 0 once the window is closed (3 when the page never reports).

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/shell.h"
#include "shell/app_context.h"
#include "shell/menu_model.h"

std::span<const PageFile> probe_page_files();

namespace {

constexpr const char* kJobId = "6f1c3a52-8a4e-4c0e-9d55-3c1f0b7e2a10";

std::string progress_payload(int percent) {
    return std::string(R"({"jobId":")") + kJobId + R"(","stage":"project","progress":)" +
           std::to_string(percent) + R"(,"message":"step )" + std::to_string(percent) + "\"}";
}

std::atomic<bool> g_export_cancelled{false};
std::mutex g_threads_mutex;
std::vector<std::thread> g_threads;

void spawn(std::function<void()> body) {
    std::lock_guard lock(g_threads_mutex);
    g_threads.emplace_back(std::move(body));
}

// Stands in for the back end: each command answers from another thread, as the real ones do.
void fake_core(std::string_view command, std::string_view args, ShellReplyFn reply) {
    const std::string name(command), args_json(args);
    if (name == "get_capabilities") {
        spawn([reply] {
            reply({true, R"({"gpuBackend":"probe","rawSupport":true,"outputFormats":["jpg","png"],"maxOutputWidth":8192})"});
        });
    } else if (name == "render_preview") {
        // Progress first, the reply after it, all from a worker thread.
        spawn([reply] {
            for (int p : {10, 50, 90}) emit_page_event("job-progress", progress_payload(p));
            reply({true, R"({"path":"/x.jpg","width":1024,"height":512})"});
        });
    } else if (name == "start_export") {
        g_export_cancelled = false;
        reply({true, std::string(R"({"jobId":")") + kJobId + "\"}"});
        const bool slow = args_json.find("\"slow\":true") != std::string::npos;
        spawn([slow] {
            for (int p = 0; p <= 100; p += 20) {
                std::this_thread::sleep_for(std::chrono::milliseconds(slow ? 150 : 30));
                if (g_export_cancelled) return;
                emit_page_event("job-progress", progress_payload(p));
            }
            emit_page_event("job-complete", std::string(R"({"jobId":")") + kJobId +
                                                R"(","destination":"/out/pano.jpg"})");
        });
    } else if (name == "cancel_job") {
        g_export_cancelled = true;
        reply({true, ""});
    } else if (name == "inspect_pair") {
        reply({false, "invalid args `upPath` for command `inspect_pair`: missing field `upPath`"});
    } else if (name == "reveal_in_folder") {
        reply({false, "The exported panorama could not be found"});
    } else if (name == "open_orbelune_products" || name == "open_orbelune_design" ||
               name == "open_support_email") {
        reply({true, ""});
    } else if (name == "probe_menu") {
        const bool found = activate_menu_item(kAboutItemId);
        reply({found, found ? "" : "no About item"});
    } else if (name == "probe_report") {
        std::printf("RESULT %s\n", args_json.c_str());
        std::fflush(stdout);
        reply({true, ""});
        quit_shell();
    } else {
        reply({false, "probe: unexpected command " + name});
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string previews, port = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--previews") == 0) previews = argv[i + 1];
        if (std::strcmp(argv[i], "--http-port") == 0) port = argv[i + 1];
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::thread([] {
        std::this_thread::sleep_for(std::chrono::seconds(90));
        std::printf("TIMEOUT\n");
        std::fflush(stdout);
        _exit(3);
    }).detach();

    AppContext context = build_app_context(probe_page_files());
    ShellConfig config;
    config.app_id = "app.orbelune.stitcher.probe";
    config.window = context.window;
    config.page_files = context.page_files;
    config.start_path = "/index.html?port=" + port + "&previews=" + previews;
    config.previews_dir = previews;
    config.core = fake_core;
    config.extra_core_commands = {"probe_menu", "probe_report"};
    config.on_menu_item = [&context](std::string_view id) {
        if (menu_reaction(id).kind == MenuReactionKind::ShowAbout) {
            present_main_window();
            emit_page_event("show-about", about_payload(context.version));
        }
    };
    config.on_asset_answer = [](std::string_view uri, int status) {
        std::printf("ASSET %d %.*s\n", status, int(uri.size()), uri.data());
    };
    auto ran = run_shell(std::move(config));
    g_export_cancelled = true;
    for (std::thread& t : g_threads) t.join();
    if (!ran) {
        std::fprintf(stderr, "window_probe: %s\n", ran.error().c_str());
        return 1;
    }
    return 0;
}
