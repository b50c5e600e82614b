/*
 * Exercises path lookup and media types against small in-memory tables. Each file's bytes are a
 * distinct word, so a result shows which entry was chosen.
 */
#include "shell/page_files.h"

#include <gtest/gtest.h>

namespace {

const PageFile kTable[] = {
    {"/index.html", "text/html", "INDEX"},
    {"/assets/index-AB12.js", "text/javascript", "JS"},
    {"/assets/index-CD34.css", "text/css", "CSS"},
    {"/guide.html", "text/html", "GUIDE"},
    {"/docs/index.html", "text/html", "DOCS"},
};

TEST(PageFiles, FindsFilesAndFallsBack) {
    struct Case {
        const char* request;
        const char* expected;
    };
    // The ".." row gives INDEX through the last fallback: the path is not resolved, and no key
    // matches it literally.
    const Case kCases[] = {
        {"/index.html", "INDEX"},
        {"/", "INDEX"},
        {"", "INDEX"},
        {"/assets/index-AB12.js", "JS"},
        {"/assets/index-CD34.css?v=2#top", "CSS"},
        {"/guide", "GUIDE"},                // + ".html"
        {"/docs", "DOCS"},                  // + "/index.html"
        {"/docs/", "DOCS"},                 // trailing "/" dropped first
        {"/nowhere/at/all.js", "INDEX"},    // last fallback
        {"/ASSETS/index-AB12.js", "INDEX"}, // keys match exactly
        {"/assets/../index.html", "INDEX"},
        {"index.html", "INDEX"},
    };
    for (const Case& c : kCases) {
        // Adds the request to any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.request);
        const PageFile* file = find_page_file(kTable, c.request);
        // Must be an ASSERT, because the next line dereferences the pointer.
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->bytes, c.expected);
    }
}

TEST(PageFiles, NoIndexMeansNoAnswer) {
    // With no "/index.html" in the table, the last fallback finds nothing either, so "/missing"
    // gives null while an exact key still works.
    const PageFile only_js[] = {{"/a.js", "text/javascript", "JS"}};
    EXPECT_EQ(find_page_file(only_js, "/missing"), nullptr);
    EXPECT_EQ(find_page_file(only_js, "/a.js")->bytes, "JS");
}

TEST(PageFiles, MediaTypes) {
    EXPECT_EQ(media_type_for("/index.html"), "text/html");
    EXPECT_EQ(media_type_for("/assets/index-x.js"), "text/javascript");
    // Upper-case extensions must match the lower-case table entries, here and for ".JPG" below.
    EXPECT_EQ(media_type_for("/assets/index-x.CSS"), "text/css");
    EXPECT_EQ(media_type_for("/favicon.svg"), "image/svg+xml");
    EXPECT_EQ(media_type_for("/PREVIEW.JPG"), "image/jpeg");
    EXPECT_EQ(media_type_for("/data.bin"), "application/octet-stream");
    // A name without an extension gets the same default type as an unknown one.
    EXPECT_EQ(media_type_for("/noext"), "application/octet-stream");
}

} // namespace
