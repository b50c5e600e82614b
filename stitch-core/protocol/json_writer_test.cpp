/*
 * Pins the writer's output character by character: float layouts at both precisions, string
 * escaping, and one whole object built through the field functions. The number tables put values
 * on both sides of each switch between plain and exponent notation, so a limit moved by one fails
 * here.
 */
#include "protocol/json_writer.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(JsonWriter, F32ShortestRoundTripLayout) {
    // The 32-bit limits lie between 1e12f and 1e13f and between 1e-6f and 1e-7f; the largest and
    // smallest positive floats cover the extremes.
    const std::vector<std::pair<float, const char*>> cases = {
        {1.0f, "1.0"},           {0.0f, "0.0"},          {-0.0f, "-0.0"},
        {0.1f, "0.1"},           {0.3f, "0.3"},          {0.25f, "0.25"},
        {90.0f, "90.0"},         {-2.5f, "-2.5"},        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"}, {1e13f, "1e+13"},     {123456.7f, "123456.7"},
        {1e-6f, "0.000001"},     {1e-7f, "1e-7"},        {1.5e-7f, "1.5e-7"},
        {FLT_MAX, "3.4028235e+38"}, {FLT_TRUE_MIN, "1e-45"}, {-0.7f, "-0.7"},
        {1.5e13f, "1.5e+13"}, {-2e20f, "-2e+20"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(format_f32(value), text);
        // Shortest also means it reads back as the same binary32 value.
        EXPECT_EQ(std::strtof(text, nullptr), value) << text;
    }
}

TEST(JsonWriter, F64Layout) {
    // 1e15 has its point after 16 digits, the last plain case; 1e16 takes an exponent without a
    // plus sign. At the small end 0.00001 is plain and 1e-6 is not.
    const std::vector<std::pair<double, const char*>> cases = {
        {3.0, "3.0"}, {4096.5, "4096.5"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
        {0.00001, "0.00001"}, {1e-6, "1e-6"}, {0.1, "0.1"}, {-0.0, "-0.0"}, {1.5e300, "1.5e300"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(format_f64(value), text);
}

TEST(JsonWriter, StringEscapes) {
    // The row with an embedded NUL passes its length, 6, since a plain literal would end at that
    // byte. 0x7f and UTF-8 bytes must come through unescaped.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"C:\\photos\\a.jpg", R"("C:\\photos\\a.jpg")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"a/b", R"("a/b")"},
        {"line\nbreak\ttab\rret\bback\fform", R"("line\nbreak\ttab\rret\bback\fform")"},
        {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
    };
    for (const auto& [text, json] : cases) {
        std::string out;
        append_json_string(out, text);
        EXPECT_EQ(out, json);
    }
}

TEST(JsonWriter, ObjectFieldsAndNulls) {
    std::string out;
    JsonObjectWriter object = begin_object(out);
    write_f32_field(object, "nan", NAN);
    // A negative infinity must give a bare null, with no sign left over.
    write_f32_field(object, "inf", -INFINITY);
    write_optional_f32_field(object, "absent", std::nullopt);
    write_optional_f32_field(object, "iso", 100.0f);
    write_optional_text_field(object, "camera", std::nullopt);
    write_optional_uuid_field(object, "job_id", std::nullopt);
    write_bool_field(object, "ok", true);
    write_u8_field(object, "p", 150);
    write_u32_field(object, "w", 4294967295u);
    end_object(object);
    // Comparing the whole text also checks member order, the commas and that absent values keep
    // their keys.
    EXPECT_EQ(out, R"({"nan":null,"inf":null,"absent":null,"iso":100.0,"camera":null,"job_id":null,"ok":true,"p":150,"w":4294967295})");
}

} // namespace
