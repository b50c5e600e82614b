/*
 * Checks from literal byte strings how ill-formed UTF-8 is replaced and how Unicode white space is
 * trimmed from both ends of a text.
 */
#include "protocol/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

TEST(Utf8, LossyTextReplacesEachIllFormedSequenceOnce) {
    // The number of marks is the point: E2 82 could begin a valid sequence, so both bytes share
    // one mark, but A0 cannot follow ED, so ED A0 80 gives three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain caf\xC3\xA9", "plain caf\xC3\xA9"},
        {"a\xE2\x82z", "a" + kReplacement + "z"},            // a cut three-byte sequence
        {"a\xF0\x9F\x98z", "a" + kReplacement + "z"},        // a cut four-byte sequence
        {"\xFF\xFE", kReplacement + kReplacement},           // bytes that start nothing
        {"\xC0\xAF", kReplacement + kReplacement},           // overlong form
        {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement}, // a surrogate
        {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
        {"end\xE2", "end" + kReplacement},
    };
    for (const auto& [text, lossy] : cases) EXPECT_EQ(lossy_utf8_text(text), lossy) << text;
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0\t 1.5 \xE3\x80\x80\n"), "1.5");
    // Next line (C2 85) in front and line separator (E2 80 A8) behind.
    EXPECT_EQ(trim_unicode_white_space("\xC2\x85x\xE2\x80\xA8"), "x");
    EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF"); // stops at what it cannot read
    EXPECT_EQ(trim_unicode_white_space("\xC2\xA0"), "");
}

} // namespace
