#include "platform/services.h"

#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace {

TEST(DesktopServices, CacheFolderAndWorkerPath) {
    auto cache = app_cache_dir();
    ASSERT_TRUE(cache);
    EXPECT_EQ(*cache, std::filesystem::path(g_get_user_cache_dir()) / "app.orbelune.stitcher");

    const std::filesystem::path worker = worker_beside_executable();
    EXPECT_EQ(worker.filename(), "gorvane");
    EXPECT_EQ(worker.parent_path(), std::filesystem::read_symlink("/proc/self/exe").parent_path());
}

TEST(DesktopServices, LinkWithoutAHandlerFailsWithText) {
    auto opened = open_with_default_handler("orbelune-no-such-scheme:x");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
}

} // namespace
