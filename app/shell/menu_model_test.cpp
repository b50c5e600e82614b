/*
 * Pins down the menu bar's contents and the reaction to each item id. describe flattens a menu
 * into one line, so a changed label, id, order or separator shows up as a text difference. The
 * actions are absent from that text and get a separate test by index.
 */
#include "shell/menu_model.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One line per menu: "Title: item | item", separators as "-", our items as "label=id".
std::string describe(const Menu& menu) {
    std::string out = std::string(menu.title) + ":";
    for (const MenuItem& item : menu.items) {
        // The space goes before each item, so the line never ends in one.
        out += " ";
        switch (item.kind) {
        case MenuItemKind::Separator:
            out += "-";
            break;
        case MenuItemKind::Standard:
            out += item.label;
            break;
        case MenuItemKind::Text:
            out += std::string(item.label) + "=" + std::string(item.id);
            break;
        }
    }
    return out;
}

TEST(MenuModel, MenuBarAsData) {
    const char* kExpected[] = {
        "File: Close - &Exit",
        "Edit: Undo Redo - Cu&t &Copy &Paste Select &All",
        "View: Toggle Full Screen",
        "Window: &Minimize Ma&ximize - Close",
        "Help: Guide=orbelune-stitcher-guide - Orbelune Products=orbelune-products - "
        "About Orbelune Stitcher=about-orbelune-stitcher",
    };
    const auto menus = menu_bar_model();
    // ASSERT stops the test on a count mismatch, before the loop could index past the end of
    // kExpected.
    ASSERT_EQ(menus.size(), std::size(kExpected));
    for (size_t i = 0; i < menus.size(); ++i)
        EXPECT_EQ(describe(menus[i]), kExpected[i]);
}

TEST(MenuModel, StandardActions) {
    const auto menus = menu_bar_model();
    EXPECT_EQ(menus[0].items[0].action, StandardAction::CloseWindow);
    // Separators take up an index: in File, Close is 0, the separator 1 and Exit 2.
    EXPECT_EQ(menus[0].items[2].action, StandardAction::Quit);
    EXPECT_EQ(menus[1].items[6].action, StandardAction::SelectAll);
    EXPECT_EQ(menus[2].items[0].action, StandardAction::ToggleFullScreen);
    EXPECT_EQ(menus[3].items[1].action, StandardAction::Maximize);
}

TEST(MenuModel, Reactions) {
    EXPECT_EQ(menu_reaction("orbelune-products").kind, MenuReactionKind::OpenAddress);
    EXPECT_EQ(menu_reaction("orbelune-products").address, kHomePageAddress);
    EXPECT_EQ(menu_reaction("orbelune-stitcher-guide").address, kGuidePageAddress);
    EXPECT_TRUE(kGuidePageAddress.ends_with("/tools/stitcher"));
    EXPECT_EQ(menu_reaction("about-orbelune-stitcher").kind, MenuReactionKind::ShowAbout);
    // An empty id, a known id in other letter case and plain words like the standard labels must
    // all yield None.
    for (const char* id : {"", "About-Orbelune-Stitcher", "close", "quit", "copy"})
        EXPECT_EQ(menu_reaction(id).kind, MenuReactionKind::None) << id;
}

} // namespace
