#pragma once

// Window "main" as the app sets it up for the window seam: the context's window, its page served
// under the page's origin with the security policy, preview files through the asset protocol,
// the bridge script and its messages, the menu bar, and every page command through the access
// table: the core's commands to `core`, the open and save dialogs to the toolkit's dialogs, the
// rest refused.
//
// A save dialog answers the chosen name ending in the selected format's extension
// (save_path_for_filter). When that is not the name the dialog saw and a file of that name
// exists, the user is asked before it is replaced (the dialog asked only about the name as
// typed); a "no" goes back to the dialog with the name as typed.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"
#include "shell/app_context.h"

// `previews_dir` is the asset protocol's scope (empty refuses everything). Test launchers pass
// more command names for `core` in `extra_core_commands`.
ShellConfig main_window_config(const AppContext& context, std::filesystem::path previews_dir,
                               CommandHandler core,
                               std::function<void(std::string_view item_id)> on_menu_item,
                               std::vector<std::string> extra_core_commands = {});
