// Texts in GTK's syntax, and the dialog filters as GTK itself matches them: camera files arrive
// as ".JPG" and ".DNG".

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/gtk_text.h"

namespace {

// GTK skips a rule whose needed fields are not flagged in `contains`, so without the display-name
// flag no pattern would be tried and each name would be refused.
bool gtk_accepts(GtkFileFilter* filter, const char* name) {
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name;
    return gtk_file_filter_filter(filter, &info);
}

TEST(ShellGtk, FilterPatternsIgnoreLetterCase) {
    GtkFileFilter* filter = gtk_file_filter_new();
    // A new filter starts with a floating reference. Sinking it makes the test the owner, and the
    // unref at the end gives that reference back.
    g_object_ref_sink(filter);
    for (const char* ext : {"jpg", "dng"})
        gtk_file_filter_add_pattern(filter, case_insensitive_pattern(ext).c_str());
    struct Case {
        const char* name;
        bool accepted;
    };
    // A pattern has to match the whole name: "x.JPG.txt" fails because text follows the extension,
    // "xjpg" because it has no dot.
    const Case kCases[] = {
        {"DJI_0001_UP.JPG", true}, {"DJI_0001_DOWN.DNG", true},
        {"pano.jpg", true},        {"Pano.Jpg", true},
        {"x.dng", true},           {"x.png", false},
        {"x.jpeg", false},         {"xjpg", false},
        {"x.JPG.txt", false},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(gtk_accepts(filter, c.name), c.accepted);
    }
    g_object_unref(filter);
}

TEST(GtkText, CaseInsensitivePatterns) {
    EXPECT_EQ(case_insensitive_pattern("jpg"), "*.[jJ][pP][gG]");
    EXPECT_EQ(case_insensitive_pattern(".DNG"), "*.[dD][nN][gG]");
    EXPECT_EQ(case_insensitive_pattern("tif2"), "*.[tT][iI][fF]2");
    EXPECT_EQ(case_insensitive_pattern("*"), "*");
    // The bracket is wrapped in a set of its own, since a bare one would open a glob set.
    EXPECT_EQ(case_insensitive_pattern("a[b"), "*.[aA][[][bB]");
}

TEST(GtkText, MnemonicLabels) {
    EXPECT_EQ(gtk_mnemonic_label("&Exit"), "_Exit");
    EXPECT_EQ(gtk_mnemonic_label("Cu&t"), "Cu_t");
    EXPECT_EQ(gtk_mnemonic_label("Select &All"), "Select _All");
    EXPECT_EQ(gtk_mnemonic_label("Guide"), "Guide");
    // GTK reads a single underscore as the mnemonic mark, so a literal one is doubled.
    EXPECT_EQ(gtk_mnemonic_label("a_b"), "a__b");
    EXPECT_EQ(gtk_mnemonic_label("R&&D"), "R&D");
}

} // namespace
