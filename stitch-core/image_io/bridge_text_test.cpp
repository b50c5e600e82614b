/*
 * Checks the bridge's text conversions: a table of camera fields run through camera_text_from_c,
 * then single calls for the length limit, a null buffer and the DNG path's NUL check.
 */
#include "image_io/bridge_text.h"

#include <cstring>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(BridgeText, Conversions) {
    struct Case {
        const char* name;
        std::string field; // bytes of the 128-byte camera field before its NUL
        std::optional<std::string> camera;
    };
    const Case cases[] = {
        {"plain", "DJI FCA188", "DJI FCA188"},
        {"trimmed", "  DJI FCA188 \t", "DJI FCA188"},
        {"only spaces", "    ", std::nullopt},
        {"empty", "", std::nullopt},
        {"Unicode white space trimmed",
         "\xC2\xA0"
         "DJI\xE3\x80\x80",
         "DJI"},
        {"invalid UTF-8 replaced", "DJI \xFF", "DJI \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The zero fill supplies the ending NUL, so a case's field must stay under 128 bytes.
        char field[128] = {};
        std::memcpy(field, c.field.data(), c.field.size());
        EXPECT_EQ(camera_text_from_c(field, sizeof field), c.camera);
    }
    // Unterminated buffers stop at their length.
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(text_from_c(unterminated, 2), "ab");
    EXPECT_EQ(text_from_c(nullptr, 5), "");

    EXPECT_EQ(*dng_path_to_c_string("/a/b.dng"), "/a/b.dng");
    // The explicit length 8 keeps the bytes after the NUL; the bare literal would end at "/a".
    const auto nul = dng_path_to_c_string(std::string("/a\0b.dng", 8));
    // Ends the test if the call succeeded, since error() needs a failed result.
    ASSERT_FALSE(nul);
    EXPECT_EQ(format_worker_error(nul.error()),
              "Could not decode DNG: DNG path contains a null byte");
}

} // namespace
