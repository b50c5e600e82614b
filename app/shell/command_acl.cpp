/*
 * Routes a command by exact, case-sensitive comparison: the core's name table is searched first,
 * then the two dialog names, and whatever is left is refused.
 */
#include "shell/command_acl.h"

#include "core/page_commands.h"

CommandRoute route_command(std::string_view key) {
    for (std::string_view name : page_command_names())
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
