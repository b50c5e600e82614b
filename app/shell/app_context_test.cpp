/*
 * Pins the built-in values that reach the context, the refusal of page files without an index, and
 * the exact JSON of the About payload.
 */
#include "shell/app_context.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/page_payloads.h"

namespace {

TEST(AppContext, WindowMain) {
    // The context holds only a span over this array, so the array has to live as long as the
    // context is used.
    const PageFile files[] = {{"/index.html", "text/html", "<!doctype html>"}};
    const AppContext context = build_app_context(files);
    EXPECT_EQ(context.product_name, "Orbelune Stitcher");
    EXPECT_EQ(context.version, "0.1.0");
    EXPECT_EQ(context.identifier, "app.orbelune.stitcher");
    EXPECT_EQ(context.window.title, "Orbelune Stitcher");
    EXPECT_EQ(context.window.width, 1280);
    EXPECT_EQ(context.window.height, 820);
    EXPECT_EQ(context.window.min_width, 940);
    EXPECT_EQ(context.window.min_height, 680);
    EXPECT_EQ(context.window.icon_size, 32u);
    EXPECT_EQ(context.window.icon_rgba.size(), 4096u);
    EXPECT_EQ(context.page_files.size(), 1u);
}

TEST(AppContext, PageWithoutIndexIsAFault) {
    // The built-in version passes its own check, so the exception here comes from the missing
    // index.
    const PageFile files[] = {{"/app.js", "text/javascript", ""}};
    EXPECT_THROW(build_app_context(files), std::logic_error);
}

TEST(AppContext, AboutPayload) {
    EXPECT_EQ(write_about_payload(kPackageVersion), R"({"version":"0.1.0"})");
}

} // namespace
