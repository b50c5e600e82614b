/*
 * Holds the menu bar as constexpr tables and maps item ids to reactions. menu_bar_model returns a
 * view of static data, so the span stays valid for the whole run. The Help items and menu_reaction
 * share the same id constants: a new Text item needs a branch there too, or choosing it yields
 * None.
 */
#include "shell/menu_model.h"

namespace {

constexpr MenuItem standard(StandardAction action, std::string_view label) {
    return {MenuItemKind::Standard, action, label, {}};
}
// CloseWindow only fills the action field here, so check kind before reading action.
constexpr MenuItem text(std::string_view id, std::string_view label) {
    return {MenuItemKind::Text, StandardAction::CloseWindow, label, id};
}
// Relies on a default MenuItem having the kind Separator.
constexpr MenuItem kSeparator{};

constexpr MenuItem kFile[] = {standard(StandardAction::CloseWindow, "Close"), kSeparator,
                              standard(StandardAction::Quit, "&Exit")};
constexpr MenuItem kEdit[] = {standard(StandardAction::Undo, "Undo"),
                              standard(StandardAction::Redo, "Redo"),
                              kSeparator,
                              standard(StandardAction::Cut, "Cu&t"),
                              standard(StandardAction::Copy, "&Copy"),
                              standard(StandardAction::Paste, "&Paste"),
                              standard(StandardAction::SelectAll, "Select &All")};
constexpr MenuItem kView[] = {standard(StandardAction::ToggleFullScreen, "Toggle Full Screen")};
constexpr MenuItem kWindow[] = {standard(StandardAction::Minimize, "&Minimize"),
                                standard(StandardAction::Maximize, "Ma&ximize"), kSeparator,
                                standard(StandardAction::CloseWindow, "Close")};
constexpr MenuItem kHelp[] = {text(kGuideItemId, "Guide"), kSeparator,
                              text(kProductsItemId, "Orbelune Products"), kSeparator,
                              text(kAboutItemId, "About Orbelune Stitcher")};

// The tests reach menus by position, File at 0 to Help at 4, so reordering breaks them.
constexpr Menu kMenuBar[] = {
    {"File", kFile}, {"Edit", kEdit}, {"View", kView}, {"Window", kWindow}, {"Help", kHelp}};

} // namespace

std::span<const Menu> menu_bar_model() {
    return kMenuBar;
}

MenuReaction menu_reaction(std::string_view id) {
    if (id == kProductsItemId) return {MenuReactionKind::OpenAddress, kHomePageAddress};
    if (id == kGuideItemId) return {MenuReactionKind::OpenAddress, kGuidePageAddress};
    if (id == kAboutItemId) return {MenuReactionKind::ShowAbout, {}};
    // Ids must match exactly, including case; anything else gets kind None and an empty address.
    return {};
}
