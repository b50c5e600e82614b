/*
 * Runs tables of base64 text through decode_base64 and encode_base64. The valid table is checked
 * in both directions, so a pair there must be the single canonical spelling of its bytes. The
 * rejected table pins whole error texts, including the decimal byte value and offset, so rewording
 * a message in the decoder fails here.
 */
#include "protocol/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Folds both outcomes into one string, so a table row needs just one comparison. The "error: "
// prefix keeps a failure from passing as decoded bytes.
std::string decoded_or_error(std::string_view text) {
    auto bytes = decode_base64(text);
    if (!bytes) return "error: " + bytes.error();
    return std::string(bytes->begin(), bytes->end());
}

TEST(Base64, DecodesCanonicalText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"QQ==", "A"}, {"QUI=", "AB"}, {"QUJD", "ABC"}, {"QUJDRA==", "ABCD"},
        {"e30=", "{}"}, {"/w==", "\xff"}, {"+/+/", "\xfb\xff\xbf"},
        // Long enough to cross any block handling.
        {"QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5eg==",
         "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(decoded_or_error(text), bytes) << text;
        EXPECT_EQ(encode_base64(bytes), text) << text; // the app's writer gives the same text
    }
}

// An offset counts from 0 and names the first symbol at fault. In "QR==", R stands for 17, binary
// 010001; the first byte takes its upper two bits, and the lower four, 0001, are not zero, hence
// symbol 82 at offset 1.
TEST(Base64, RejectsWithExactTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"QQ", "Invalid padding"},                       // padding missing
        {"QUI", "Invalid padding"},
        {"QQ=", "Invalid padding"},                      // not the amount needed
        {"QUJDRA", "Invalid padding"},
        {"Q", "Invalid input length: 1"},
        {"QUJDR", "Invalid input length: 5"},
        {"QUJDRA===", "Invalid symbol 61, offset 6."},   // one "=" too many
        {"QUJD\n", "Invalid symbol 10, offset 4."},       // a trailing line break
        {"QU JD", "Invalid symbol 32, offset 2."},
        {"QUJD QQ==", "Invalid symbol 32, offset 4."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"====", "Invalid symbol 61, offset 0."},
        {"QQ=A", "Invalid symbol 61, offset 2."},
        {"QQ==QUJD", "Invalid symbol 61, offset 2."},
        {"QUJD-_==", "Invalid symbol 45, offset 4."},    // URL-safe alphabet is not ours
        {"QR==", "Invalid last symbol 82, offset 1."},   // stray bits below the last byte
        {"QUJ=", "Invalid last symbol 74, offset 2."},
        {"\xc3\xa9QQ=", "Invalid symbol 195, offset 0."},
    };
    for (const auto& [text, error] : cases) EXPECT_EQ(decoded_or_error(text), "error: " + error) << text;
}

} // namespace
