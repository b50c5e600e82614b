#include "shell/command_acl.h"

namespace {

constexpr std::string_view kCoreCommands[] = {
    "get_capabilities",       "inspect_pair",         "render_preview",
    "start_export",           "cancel_job",           "reveal_in_folder",
    "open_orbelune_products", "open_orbelune_design", "open_support_email",
};

} // namespace

std::span<const std::string_view> core_command_names() {
    return kCoreCommands;
}

CommandRoute route_command(std::string_view key) {
    for (std::string_view name : kCoreCommands)
        if (key == name) return CommandRoute::Core;
    if (key == "plugin:dialog|open") return CommandRoute::DialogOpen;
    if (key == "plugin:dialog|save") return CommandRoute::DialogSave;
    return CommandRoute::Refused;
}

std::string acl_refusal_text(std::string_view key) {
    std::string text = "Command ";
    text += key;
    text += " not allowed by ACL";
    return text;
}
