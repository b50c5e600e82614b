#pragma once

// The window's menu bar as data (the records of platform/shell.h): five menus, the standard items
// the toolkit performs itself and the three Help items of our own. The window turns it into
// widgets; the ids of our items reach `menu_reaction`.

#include <span>
#include <string_view>

#include "core/maker_pages.h"
#include "platform/shell.h"

std::span<const Menu> menu_bar_model();

inline constexpr std::string_view kGuideItemId = "orbelune-stitcher-guide";
inline constexpr std::string_view kProductsItemId = "orbelune-products";
inline constexpr std::string_view kAboutItemId = "about-orbelune-stitcher";

// What an activated item asks of the app: open an address, show About, or nothing (the standard
// items and unknown ids).
enum class MenuReactionKind { None, OpenAddress, ShowAbout };
struct MenuReaction {
    MenuReactionKind kind = MenuReactionKind::None;
    std::string_view address;
};
MenuReaction menu_reaction(std::string_view id);
