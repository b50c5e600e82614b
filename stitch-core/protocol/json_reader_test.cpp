#include "protocol/json_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

JsonValue read_whole(std::string_view text) {
    JsonReader reader{text};
    auto value = read_json_value(reader);
    EXPECT_TRUE(value) << text << ": " << (value ? "" : to_text(value.error()));
    EXPECT_TRUE(expect_end_of_input(reader)) << text;
    return value ? *value : JsonValue{};
}

TEST(JsonReader, NumberClassesAndDescriptions) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "integer `0`"},
        {"18446744073709551615", "integer `18446744073709551615`"},
        {"18446744073709551616", "floating point `1.8446744073709552e19`"}, // too big for u64
        {"-1", "integer `-1`"},
        {"-9223372036854775808", "integer `-9223372036854775808`"},
        {"-9223372036854775809", "floating point `-9.223372036854776e18`"},
        {"-0", "floating point `-0.0`"},
        {"3.0", "floating point `3.0`"},
        {"1E2", "floating point `100.0`"},
        {"2.5e-3", "floating point `0.0025`"},
        {"1e-400", "floating point `0.0`"},
        {"true", "boolean `true`"},
        {"null", "null"},
        {"[1]", "sequence"},
        {"{}", "map"},
        {R"("a\"b\\c\nd\u0001\u00e9")", R"(string "a\"b\\c\nd\u{1}é")"},
    };
    for (const auto& [text, description] : cases)
        EXPECT_EQ(describe_json_value(read_whole(text)), description) << text;
}

TEST(JsonReader, KeepsDuplicateKeysInOrder) {
    const JsonValue value = read_whole(R"({"b":1,"a":2,"b":"x","\u0061":[]})");
    ASSERT_EQ(value.members.size(), 4u);
    EXPECT_EQ(value.members[0].key, "b");
    EXPECT_EQ(value.members[2].value.text, "x");
    EXPECT_EQ(value.members[3].key, "a"); // keys compared after unescaping
}

TEST(JsonReader, SurrogatePairsAndEscapes) {
    EXPECT_EQ(read_whole(R"("\ud83d\ude00 \/")").text, "\xf0\x9f\x98\x80 /");
    JsonReader reader{R"("\ud83d x")"};
    auto lone = read_json_value(reader);
    ASSERT_FALSE(lone);
    EXPECT_EQ(to_text(lone.error()), "unexpected end of hex escape at line 1 column 8");
}

} // namespace
