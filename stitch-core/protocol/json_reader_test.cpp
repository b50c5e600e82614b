#include "protocol/json_reader.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

JsonValue read_whole(std::string_view text) {
    JsonReader reader{text};
    auto value = read_json_value(reader);
    EXPECT_TRUE(value) << text << ": " << (value ? "" : to_text(value.error()));
    EXPECT_TRUE(expect_end_of_input(reader)) << text;
    return value ? std::move(*value) : JsonValue{};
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

// Exponents at and past the limits of a 64-bit integer, with digits before and after the point
// that move the leading digit further: every nonzero value is then out of range one way or the
// other, a zero significand stays zero, however the exponent is written.
TEST(JsonReader, NumbersWithHugeExponents) {
    struct Case {
        const char* text;
        const char* expected; // the value's description, or the error's text
    };
    const Case cases[] = {
        {"222e0000009223372036854775807", "number out of range at line 1 column 29"},
        {"-222e0000009223372036854775807", "number out of range at line 1 column 30"},
        {"222e+9223372036854775807", "number out of range at line 1 column 24"},
        {"1.5e9223372036854775807", "number out of range at line 1 column 23"},
        {"0.001e9223372036854775807", "number out of range at line 1 column 25"},
        {"-0.001e9223372036854775807", "number out of range at line 1 column 26"},
        {"1e9223372036854775808", "number out of range at line 1 column 21"},
        {"1e99999999999999999999999999", "number out of range at line 1 column 28"},
        {"0.001e-9223372036854775808", "floating point `0.0`"},
        {"-0.001e-9223372036854775808", "floating point `-0.0`"},
        {"222e-0000009223372036854775808", "floating point `0.0`"},
        {"1e-99999999999999999999999999", "floating point `0.0`"},
        {"0e9223372036854775807", "floating point `0.0`"},
        {"-0e0000009223372036854775807", "floating point `-0.0`"},
        {"0.000e99999999999999999999999999", "floating point `0.0`"},
        {"0.0e-9223372036854775808", "floating point `0.0`"},
        // Beside them, the ordinary limits are still told apart.
        {"1.7976931348623157e308", "floating point `1.7976931348623157e308`"},
        {"1.7976931348623159e308", "number out of range at line 1 column 22"},
        {"0.1e310", "number out of range at line 1 column 7"},
        {"4.9e-324", "floating point `5e-324`"},
        {"2e-324", "floating point `0.0`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        JsonReader reader{c.text};
        auto value = read_json_value(reader);
        EXPECT_EQ(value ? describe_json_value(*value) : to_text(value.error()), c.expected);
    }
}

TEST(JsonReader, KeepsDuplicateKeysInOrder) {
    const JsonValue value = read_whole(R"({"b":1,"a":2,"b":"x","\u0061":[]})");
    ASSERT_EQ(value.members().size(), 4u);
    EXPECT_EQ(value.members()[0].key(), "b");
    EXPECT_EQ(value.members()[2].value.as_string(), "x");
    EXPECT_EQ(value.members()[3].key(), "a"); // keys compared after unescaping
}

TEST(JsonReader, SurrogatePairsAndEscapes) {
    EXPECT_EQ(read_whole(R"("\ud83d\ude00 \/")").as_string(), "\xf0\x9f\x98\x80 /");
    JsonReader reader{R"("\ud83d x")"};
    auto lone = read_json_value(reader);
    ASSERT_FALSE(lone);
    EXPECT_EQ(to_text(lone.error()), "unexpected end of hex escape at line 1 column 8");
}

// Every alternative reads back through its accessor; texts at the inline limit and past it;
// containers whose children were counted beforehand and containers that had to grow.
TEST(JsonReader, CompactValuesHoldEveryAlternative) {
    const std::string text =
        R"({"n":null,"t":true,"u":18446744073709551615,"s":-5,"f":0.5,"e":"","i":"12345678",)"
        R"("h":"123456789","a":[1,[2,3],{}],"o":{"k":[]}})";
    for (const bool counted : {true, false}) {
        SCOPED_TRACE(counted ? "counted" : "grown");
        JsonReader reader{text};
        if (counted) reader.child_counts = count_json_children(text);
        auto read = read_json_value(reader);
        ASSERT_TRUE(read);
        const JsonValue& v = *read;
        ASSERT_EQ(v.kind(), JsonValue::Kind::Object);
        const auto m = v.members();
        ASSERT_EQ(m.size(), 10u);
        EXPECT_EQ(m[0].value.kind(), JsonValue::Kind::Null);
        EXPECT_TRUE(m[1].value.as_bool());
        EXPECT_EQ(m[2].value.as_unsigned(), UINT64_MAX);
        EXPECT_EQ(m[3].value.as_signed(), -5);
        EXPECT_EQ(m[4].value.as_float(), 0.5);
        EXPECT_EQ(m[5].value.kind(), JsonValue::Kind::String);
        EXPECT_EQ(m[5].value.as_string(), "");
        EXPECT_EQ(m[6].value.as_string(), "12345678");
        EXPECT_EQ(m[7].value.as_string(), "123456789");
        const auto a = m[8].value.items();
        ASSERT_EQ(a.size(), 3u);
        EXPECT_EQ(a[0].as_unsigned(), 1u);
        ASSERT_EQ(a[1].items().size(), 2u);
        EXPECT_EQ(a[1].items()[1].as_unsigned(), 3u);
        EXPECT_EQ(a[2].kind(), JsonValue::Kind::Object);
        EXPECT_TRUE(a[2].members().empty());
        EXPECT_EQ(m[9].key(), "o");
        EXPECT_EQ(m[9].value.members()[0].value.kind(), JsonValue::Kind::Array);
        // Another kind's accessor answers empty.
        EXPECT_EQ(m[6].value.as_unsigned(), 0u);
        EXPECT_TRUE(m[6].value.items().empty());
    }
    EXPECT_EQ(sizeof(JsonValue), 16u);
}

TEST(JsonReader, CountsChildrenInBracketOrder) {
    struct Case {
        const char* text;
        std::vector<uint32_t> counts;
    };
    const Case cases[] = {
        {"[]", {0}},
        {R"([1, "a,]", [2, 3], {"k": [4], "l": {}}])", {4, 2, 2, 1, 0}},
        {R"({"a\"":[1,2]})", {1, 2}},
        {"[1,,,,,,]", {1}}, // stray commas never inflate a count
        {"[[1]", {1, 1}},   // unclosed: the counts so far
        {"]]][1]", {}},     // a stray closing bracket ends the count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(count_json_children(c.text), c.counts);
    }
    // The nesting limit ends the count: the reader refuses anything deeper.
    EXPECT_EQ(count_json_children(std::string(1000, '[')).size(), 128u);
}

// One line of spaces longer than 4 GiB, for the price of 1 MiB: the same small memory file mapped
// again and again side by side. Empty when the system refuses.
struct LongLine {
    char* base = nullptr;
    size_t size = 0;

    explicit LongLine(size_t wanted) {
        constexpr size_t kChunk = size_t{1} << 20;
        const size_t total = (wanted + kChunk - 1) / kChunk * kChunk;
        const int fd = memfd_create("json-long-line", 0);
        if (fd < 0) return;
        void* writable = MAP_FAILED;
        if (ftruncate(fd, kChunk) == 0)
            writable = mmap(nullptr, kChunk, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        void* range = mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
        bool mapped = writable != MAP_FAILED && range != MAP_FAILED;
        if (writable != MAP_FAILED) {
            std::memset(writable, ' ', kChunk);
            munmap(writable, kChunk);
        }
        for (size_t offset = 0; mapped && offset < total; offset += kChunk)
            mapped = mmap(static_cast<char*>(range) + offset, kChunk, PROT_READ,
                          MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) != MAP_FAILED;
        close(fd);
        if (range != MAP_FAILED && !mapped) munmap(range, total);
        if (!mapped) return;
        base = static_cast<char*>(range);
        size = total;
    }
    ~LongLine() {
        if (base != nullptr) munmap(base, size);
    }
    LongLine(const LongLine&) = delete;
    LongLine& operator=(const LongLine&) = delete;
};

// A position past 4 GiB into one line (a huge line on standard input) is reported as it is.
TEST(JsonReader, PositionsPastFourGibibytes) {
    const LongLine spaces((size_t{4} << 30) + (size_t{1} << 20));
    if (spaces.base == nullptr) GTEST_SKIP() << "cannot map a long line here";
    JsonReader reader{std::string_view(spaces.base, spaces.size)};
    reader.index = spaces.size - 1;
    EXPECT_EQ(to_text(error_here(reader, "x")),
              "x at line 1 column " + std::to_string(spaces.size - 1));
}

} // namespace

