#pragma once

// The window's menu bar as data: five menus, the standard items the toolkit performs itself and
// the three Help items of our own. The GTK shell turns it into widgets; the ids of our items reach
// `menu_reaction`.

#include <span>
#include <string>
#include <string_view>

enum class StandardAction {
    CloseWindow,
    Quit,
    Undo,
    Redo,
    Cut,
    Copy,
    Paste,
    SelectAll,
    ToggleFullScreen,
    Minimize,
    Maximize,
};
enum class MenuItemKind { Standard, Separator, Text };

struct MenuItem {
    MenuItemKind kind = MenuItemKind::Separator;
    StandardAction action = StandardAction::CloseWindow; // Standard items only
    std::string_view label;                              // "&" marks the mnemonic letter
    std::string_view id;                                 // Text items only
};

struct Menu {
    std::string_view title;
    std::span<const MenuItem> items;
};

std::span<const Menu> menu_bar_model();

// "&Exit" → "_Exit" for GTK's mnemonic labels; a literal "_" is doubled.
std::string gtk_mnemonic_label(std::string_view label);

inline constexpr std::string_view kGuideItemId = "orbelune-stitcher-guide";
inline constexpr std::string_view kProductsItemId = "orbelune-products";
inline constexpr std::string_view kAboutItemId = "about-orbelune-stitcher";

// The maker's pages the Help menu opens.
inline constexpr std::string_view kHomePageAddress = "https://orbelune.com/";
inline constexpr std::string_view kGuidePageAddress = "https://orbelune.com/tools/stitcher";

// What an activated item asks of the app: open an address, show About, or nothing (the standard
// items and unknown ids).
enum class MenuReactionKind { None, OpenAddress, ShowAbout };
struct MenuReaction {
    MenuReactionKind kind = MenuReactionKind::None;
    std::string_view address;
};
MenuReaction menu_reaction(std::string_view id);
