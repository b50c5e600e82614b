#pragma once

// What the app does when one of its own menu items is chosen: Guide and Orbelune Products open
// the maker's pages with the default handler (a failure is ignored), About brings window "main"
// forward and sends "show-about" to the page. Standard items never arrive here.

#include <string_view>

#include "core/page_commands.h"

void handle_menu_event(AppCore& core, const AppServices& services, std::string_view item_id);
