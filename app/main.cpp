// orbelune_stitcher: the desktop app's entry. Start-up order: the back end and its state, the
// menu and command registrations, the application context on a thread with an 8 MiB stack, then
// the window's loop until the user quits.

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "core/page_commands.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "shell/app_context.h"
#include "shell/main_window.h"
#include "shell/menu_events.h"

std::span<const PageFile> app_page_files(); // generated from the page build

namespace {

constexpr int kFatalExit = 101;
constexpr size_t kContextStackBytes = 8u << 20;

struct ContextJob {
    std::span<const PageFile> page_files;
    std::optional<AppContext> context;
    std::string fault;
};

void* context_thread_main(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->context = build_app_context(job->page_files);
    } catch (const std::exception& e) {
        job->fault = e.what();
    } catch (...) {
        job->fault = "unknown fault";
    }
    return nullptr;
}

// The context is built on a thread of its own with an 8 MiB stack, as the configuration's
// builder needs; a failure here ends the program before any window exists.
std::optional<AppContext> build_context_on_large_stack(std::span<const PageFile> page_files) {
    ContextJob job{page_files, std::nullopt, {}};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
    pthread_t thread;
    if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context)
        std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                     job.fault.c_str());
    return std::move(job.context);
}

// The core's desktop services, from this platform's seam.
AppServices desktop_services() {
    AppServices services;
    services.emit_event = [](std::string_view event, std::string payload) {
        emit_page_event(event, std::move(payload));
    };
    services.open_uri = open_with_default_handler;
    services.reveal_file = show_in_file_manager;
    services.cache_dir = []() -> std::expected<std::filesystem::path, std::string> {
        auto base = user_cache_dir();
        if (!base) return std::unexpected(base.error());
        return *base / kAppIdentifier;
    };
    services.worker_path = worker_beside_executable();
    return services;
}

} // namespace

int main() {
    // The back end and its state exist before anything can send it a command.
    const AppServices services = desktop_services();
    std::unique_ptr<AppCore, void (*)(AppCore*)> core = make_app_core(services);

    CommandHandler dispatch = [&core](std::string_view command, std::string_view args,
                                      ShellReplyFn reply) {
        invoke_handler(*core, command, args, [reply = std::move(reply)](CommandReply answer) {
            reply({answer.ok, std::move(answer.text)});
        });
    };
    auto on_menu_item = [&core, &services](std::string_view id) {
        handle_menu_event(*core, services, id);
    };

    std::optional<AppContext> context = build_context_on_large_stack(app_page_files());
    if (!context) return kFatalExit;

    std::filesystem::path previews_dir;
    if (services.cache_dir)
        if (auto cache = services.cache_dir()) previews_dir = *cache / "previews";
    const std::expected<void, std::string> ran =
        run_shell(main_window_config(*context, previews_dir, dispatch, on_menu_item));
    shutdown_app_core(*core); // running exports end with the window
    if (!ran) {
        std::fprintf(stderr, "error while running Orbelune Stitcher: %s\n", ran.error().c_str());
        return kFatalExit;
    }
    return 0;
}
