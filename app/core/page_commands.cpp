#include "core/page_commands.h"

struct AppCore {
    AppServices services;
};

std::unique_ptr<AppCore, void (*)(AppCore*)> make_app_core(AppServices services) {
    return {new AppCore{std::move(services)}, [](AppCore* core) { delete core; }};
}

void invoke_handler(AppCore&, std::string_view command, std::string_view,
                    std::function<void(CommandReply)> reply) {
    reply(CommandReply{false, "unknown command `" + std::string(command) + "`"});
}

void emit_show_about(AppCore&) {}

void shutdown_app_core(AppCore&) {}
