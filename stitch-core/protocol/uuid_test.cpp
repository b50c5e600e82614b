/*
 * Covers reading the accepted text forms, the exact wording of parse errors, and the fixed bits
 * and distinctness of random identifiers. Accepted forms are checked by formatting the result back
 * to one canonical text.
 */
#include "protocol/uuid.h"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(Uuid, ReadsFourFormsAndWritesLowerCase) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const std::string& form :
         {canonical, std::string("67E55044-10B1-426F-9247-BB680E5FE0C8"), std::string("67e5504410b1426f9247bb680e5fe0c8"),
          "{" + canonical + "}", "urn:uuid:" + canonical}) {
        auto id = parse_uuid(form);
        ASSERT_TRUE(id) << form << ": " << id.error();
        EXPECT_EQ(format_uuid(*id), canonical) << form;
    }
    EXPECT_EQ(format_uuid(kNilUuid), "00000000-0000-0000-0000-000000000000");
}

TEST(Uuid, ExplainsMalformedText) {
    // The scan stops at the first bad character, so the text with x for hyphens reports offset 8
    // and no group count. The same g is at 35 bare and at 36 in braces, because offsets count from
    // the start of the whole text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "invalid length: found 0"},
        {"abc", "invalid length: found 3"},
        {"67e55044-10b1-426f-9247", "invalid group count: expected 5, found 4"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", "invalid character: found `g` at 35"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0cg}", "invalid character: found `g` at 36"},
        {"67e55044x10b1x426fx9247xbb680e5fe0c8", "invalid character: found `x` at 8"},
    };
    for (const auto& [text, explanation] : cases) {
        auto id = parse_uuid(text);
        ASSERT_FALSE(id) << text;
        EXPECT_EQ(id.error(), explanation) << text;
    }
}

TEST(Uuid, RandomIdsAreVersionFourAndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid id = random_uuid_v4();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        // The mask keeps the top two bits, which must be 10; the other six are random.
        EXPECT_EQ(id.bytes[8] & 0xC0, 0x80); // RFC 4122 variant
        seen.insert(format_uuid(id));
    }
    // The set drops duplicates, so 64 entries mean that no identifier repeated.
    EXPECT_EQ(seen.size(), 64u);
}

} // namespace
