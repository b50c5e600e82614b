/*
 * Probes single pixels of the rendered icon for clear corners, an opaque centre and the warm and
 * cool halves, at several sizes.
 */
#include "shell/app_icon.h"

#include <gtest/gtest.h>

namespace {

TEST(AppIcon, WindowIconShape) {
    const std::vector<uint8_t> icon = render_app_icon(32);
    ASSERT_EQ(icon.size(), 4096u);
    const auto alpha = [&](int x, int y) { return icon[(y * 32 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0); // rounded corners are clear
    EXPECT_EQ(alpha(31, 31), 0);
    EXPECT_EQ(alpha(16, 16), 255);
    // Rows 10 and 22 lie inside the disc and well off the seam, so they show the plain half
    // colours.
    EXPECT_GT(icon[(10 * 32 + 16) * 4 + 0], icon[(10 * 32 + 16) * 4 + 2]); // warm upper half
    EXPECT_LT(icon[(22 * 32 + 16) * 4 + 0], icon[(22 * 32 + 16) * 4 + 2]); // cool lower half
}

TEST(AppIcon, SameDrawingAtEverySize) {
    for (uint32_t size : {16u, 48u, 128u, 256u}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> icon = render_app_icon(size);
        // Fatal on mismatch, because the checks below index into the buffer.
        ASSERT_EQ(icon.size(), size * size * 4);
        EXPECT_EQ(icon[3], 0);
        EXPECT_EQ(icon[((size / 2) * size + size / 2) * 4 + 3], 255);
    }
}

} // namespace
