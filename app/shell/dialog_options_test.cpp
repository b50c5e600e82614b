/*
 * Covers both halves of the dialog option code: reading the JSON arguments, with their exact error
 * texts, and fitting a chosen save path to a filter. The wrong-kind and save-path checks run over
 * case tables, with the input in the trace.
 */
#include "shell/dialog_options.h"

#include <gtest/gtest.h>

namespace {

TEST(DialogOptions, ReadsEveryMember) {
    const auto options = read_dialog_options(
        R"({"options":{"title":"Choose UP and DOWN","multiple":true,"defaultPath":"/x/pano.jpg",)"
        R"("filters":[{"name":"Camera photos","extensions":["jpg","dng"]},{"name":"All"}]}})",
        "open");
    // Stops the test on an error and prints its text, since the lines below dereference the
    // result.
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->title, "Choose UP and DOWN");
    EXPECT_TRUE(options->multiple);
    EXPECT_EQ(options->default_path, "/x/pano.jpg");
    ASSERT_EQ(options->filters.size(), 2u);
    EXPECT_EQ(options->filters[0].name, "Camera photos");
    EXPECT_EQ(options->filters[0].extensions, (std::vector<std::string>{"jpg", "dng"}));
    // The second filter names no extensions; it is kept in the list with an empty set.
    EXPECT_TRUE(options->filters[1].extensions.empty());
}

TEST(DialogOptions, DefaultsForAbsentMembers) {
    // The defaults have to hold at every depth: no options at all, null options, an empty object,
    // and members that are present but null.
    for (const char* args : {"{}", R"({"options":null})", R"({"options":{}})",
                             R"({"options":{"title":null,"multiple":null,"filters":null}})"}) {
        SCOPED_TRACE(args);
        const auto options = read_dialog_options(args, "open");
        ASSERT_TRUE(options) << options.error();
        EXPECT_EQ(options->title, "");
        EXPECT_FALSE(options->multiple);
        EXPECT_TRUE(options->filters.empty());
    }
}

TEST(DialogOptions, WrongKinds) {
    struct Case {
        const char* args;
        const char* error;
    };
    const Case kCases[] = {
        {"[]", "invalid args `options` for command `save`: expected an object"},
        {R"({"options":"x"})", "invalid args `options` for command `save`: expected an object"},
        {R"({"options":{"title":3}})",
         "invalid args `options` for command `save`: title must be a string"},
        {R"({"options":{"multiple":"yes"}})",
         "invalid args `options` for command `save`: multiple must be a boolean"},
        {R"({"options":{"filters":{}}})",
         "invalid args `options` for command `save`: filters must be a list"},
        {R"({"options":{"filters":[{"extensions":[1]}]}})",
         "invalid args `options` for command `save`: an extension must be a string"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.args);
        const auto options = read_dialog_options(c.args, "save");
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error(), c.error);
    }
    // Malformed JSON fails in the parser, so only the prefix is compared and the parser's own
    // wording is left free to change.
    const auto broken = read_dialog_options("{", "open");
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("invalid args `options` for command `open`: "));
}

TEST(DialogOptions, SavePathEndsInTheFiltersExtension) {
    const DialogFilter jpeg{"JPEG", {"jpg"}};
    const DialogFilter dng{"DNG", {"dng"}};
    const DialogFilter tiff{"TIFF", {"tif"}};
    const DialogFilter any{"All files", {"*"}};
    struct Case {
        const char* chosen;
        const DialogFilter* filter;
        const char* expected;
    };
    // The pairs sit on both sides of each rule. "pano.TIFF" under JPEG shows that a known
    // extension is replaced in any letter case, while "pano.tiff" under a "tif" filter shows that
    // a sibling extension is kept. ".pano" and "out.d" hold dots that do not start an extension,
    // and the "*" and null filters leave the path alone.
    const Case kCases[] = {
        {"/out/noext", &dng, "/out/noext.dng"},      {"/out/pano.png", &jpeg, "/out/pano.jpg"},
        {"/out/pano.TIFF", &jpeg, "/out/pano.jpg"},  {"/out/pano.jpeg", &dng, "/out/pano.dng"},
        {"/out/pano.jpg", &jpeg, "/out/pano.jpg"},   {"/out/PANO.JPG", &jpeg, "/out/PANO.JPG"},
        {"/out/pano.jpeg", &jpeg, "/out/pano.jpeg"}, {"/out/pano.tiff", &tiff, "/out/pano.tiff"},
        {"/out/pano.v2", &jpeg, "/out/pano.v2.jpg"}, {"/out/pano.", &jpeg, "/out/pano.jpg"},
        {"/out/.pano", &jpeg, "/out/.pano.jpg"},     {"/out.d/pano", &jpeg, "/out.d/pano.jpg"},
        {"/out/pano.png", &any, "/out/pano.png"},    {"/out/pano.png", nullptr, "/out/pano.png"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.chosen);
        EXPECT_EQ(save_path_for_filter(c.chosen, c.filter), c.expected);
    }
}

} // namespace
