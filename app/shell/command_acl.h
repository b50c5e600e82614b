#pragma once

// The command access table of window "main": which page command goes where.
//
// The back end's nine commands go to the core (the names of its own table,
// page_command_names). Of the shell's own commands ("plugin:<plug-in>|<command>") the page may
// call the open and save dialogs only. Everything else, including a name that differs from an
// allowed one in letter case only, is refused with "Command <key> not allowed by ACL" and
// nothing runs.

#include <string>
#include <string_view>

enum class CommandRoute { Core, DialogOpen, DialogSave, Refused };

CommandRoute route_command(std::string_view key);
std::string acl_refusal_text(std::string_view key);
