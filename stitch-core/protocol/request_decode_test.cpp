/*
 * Feeds JSON texts to deserialize_worker_request and checks the decoded values or the exact error
 * text. The builders at the top make valid requests from kColor, kSettings and kExport; a test
 * then swaps one piece using with(), and error_of turns the outcome into a string to compare.
 * Error cases are split in two: those about the text and its tag, which carry a line and column,
 * and those about fields, which do not. The remaining tests cover array forms, defaults, number
 * limits, UUID and format spellings, nesting, UTF-8 in byte input and the process locale.
 */
#include "protocol/request_decode.h"

#include <cfloat>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/json_writer.h"

namespace {

constexpr std::string_view kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The exposure of 0.5 differs from the default 0, so a decoded record can be told from a defaulted
// one. Tests also search for this whole text inside a request, to remove it or put null in its
// place.
const std::string kColor =
    R"({"version":2,"exposureEv":0.5,"brightness":0,"contrast":0,"highlights":0,"shadows":0,)"
    R"("saturation":0,"vibrance":0,"warmth":0,"tint":0,"clarity":0,"sharpening":0,"noiseReduction":0})";

// Must stay below kColor: strings at namespace scope are initialised in the order of their
// definitions, and this one copies kColor. Tests replace pieces such as "4096" and "4.5" by their
// text, so a new member placed earlier must not contain the same digits.
const std::string kSettings =
    R"({"presetId":"balanced","presetVersion":1,"renderProfileId":"natural","outputWidth":4096,)"
    R"("fovDegrees":190,"seamFeatherDegrees":4.5,)"
    R"("up":{"centerX":0,"centerY":0,"radiusScale":1,"yawDegrees":0,"rollDegrees":0},)"
    R"("down":{"centerX":0.01,"centerY":-0.02,"radiusScale":1.01,"yawDegrees":180,"rollDegrees":0.5},)"
    R"("sphere":{"yawDegrees":0,"pitchDegrees":0,"rollDegrees":0},"color":)" +
    kColor + R"(,"autoAlign":true,"exposureMatch":true,"multibandLevels":5})";

const std::string kExport =
    R"({"destination":"/tmp/pano.jpg","format":"jpg","jpegQuality":92,"embedMetadata":true,"tiffProfile":"srgb"})";

// The extra text goes in just before the closing brace, so it has to start with its own comma, as
// in ,"x":1.
std::string capabilities_request(std::string_view extra = "") {
    return R"({"action":"get_capabilities","protocol_version":3,"request_id":")" + std::string(kId) +
           "\"" + std::string(extra) + "}";
}

std::string preview_request(const std::string& settings = kSettings, std::string_view extra = "") {
    return R"({"action":"render_preview","protocol_version":3,"request_id":")" + std::string(kId) +
           R"(","job_id":")" + std::string(kId) +
           R"(","up_path":"/in/a_UP.JPG","down_path":"/in/a_DOWN.JPG","destination":"/tmp/p.jpg","settings":)" +
           settings + std::string(extra) + "}";
}

std::string export_request(const std::string& export_record = kExport) {
    return R"({"action":"start_export","protocol_version":3,"request_id":")" + std::string(kId) +
           R"(","job_id":")" + std::string(kId) +
           R"(","up_path":"/in/a_UP.JPG","down_path":"/in/a_DOWN.JPG","settings":)" + kSettings +
           R"(,"export":)" + export_record + "}";
}

// The text with its first `from` replaced by `to`.
std::string with(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    // A pattern that is not found fails the test here; otherwise the unchanged text would be
    // decoded and the case would check nothing of what it names.
    EXPECT_NE(at, std::string::npos) << from;
    // The failed expectation above does not stop the function, and replace would throw for a
    // position of npos.
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A request that decodes gives "<decoded>", which equals none of the expected messages, so an
// error case that is wrongly accepted shows up as a plain mismatch.
std::string error_of(std::string_view text) {
    auto request = deserialize_worker_request(text);
    if (request) return "<decoded>";
    return to_text(request.error());
}

// Depth 2 gives "[[]]": the deepest level is reached at the last opening bracket.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The texts are owned strings because several are assembled at run time; the name is printed when
// the case fails, to find it in the table.
struct ErrorCase {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(RequestDecode, ReportsEnvelopeAndSyntaxErrorsWithPosition) {
    // Shared by two cases with the same column. One of them breaks off after the comma, and still
    // gets this message: the tag is judged as soon as it is read, before the rest of the text is
    // checked.
    const std::string unknown_variant =
        "unknown variant `GET_CAPABILITIES`, expected one of `get_capabilities`, `inspect_pair`, "
        "`render_preview`, `start_export`";
    // A column counts the characters read so far on the line. In {"action":"GET_CAPABILITIES" the
    // key and colon end at 10 and the value takes 18 more, hence column 28. A missing tag is known
    // only at the closing brace, so {"protocol_version":3} reports 22. An array or object as the
    // tag is refused before its bracket is read, so the column is 10, or 11 with a space in front.
    // For depth 128, size - 1 drops the final brace, 8 is the length of ,"deep": and 127 counts
    // the brackets.
    const std::vector<ErrorCase> cases = {
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"null", "null", "invalid type: null, expected internally tagged enum WorkerRequest at line 1 column 4"},
        {"string", R"( "abc")",
         R"(invalid type: string "abc", expected internally tagged enum WorkerRequest at line 1 column 6)"},
        {"float", "2.50", "invalid type: floating point `2.5`, expected internally tagged enum WorkerRequest at line 1 column 4"},
        {"no action", R"({"protocol_version":3})", "missing field `action` at line 1 column 22"},
        {"capitalised key", R"({"Action":"get_capabilities"} )", "missing field `action` at line 1 column 29"},
        {"capitalised value", R"({"action":"GET_CAPABILITIES","protocol_version":3})",
         unknown_variant + " at line 1 column 28"},
        {"unknown value then broken text", R"({"action":"GET_CAPABILITIES",)", unknown_variant + " at line 1 column 28"},
        {"action number", R"({"action":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 11"},
        {"action null", R"({"action":null})", "invalid type: null, expected variant identifier at line 1 column 14"},
        {"action array", R"({"action":[1]})", "invalid type: sequence, expected variant identifier at line 1 column 10"},
        {"action map", R"({"action": {}})", "invalid type: map, expected variant identifier at line 1 column 11"},
        {"action missing value", R"({"action":})", "expected value at line 1 column 11"},
        {"duplicate action", R"({"action":"get_capabilities","action" :"x"})",
         "duplicate field `action` at line 1 column 38"},
        {"empty array", "[]", "missing field `action` at line 1 column 2"},
        {"multi-line position", "{\n\"action\":7}", "invalid type: integer `7`, expected variant identifier at line 2 column 10"},
        {"trailing characters", capabilities_request() + " x",
         "trailing characters at line 1 column " + std::to_string(capabilities_request().size() + 2)},
        {"trailing no-break space", capabilities_request() + "\u00a0",
         "trailing characters at line 1 column " + std::to_string(capabilities_request().size() + 1)},
        // The whole text is checked before the variant's fields: trailing text wins over the
        // missing protocol_version.
        {"trailing before fields", R"({"action":"get_capabilities"} x)", "trailing characters at line 1 column 31"},
        {"trailing comma", R"({"action":"get_capabilities",})", "trailing comma at line 1 column 30"},
        {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
        {"key not string", R"({1:2})", "key must be a string at line 1 column 2"},
        {"misspelt literal", R"([tru])", "expected ident at line 1 column 5"},
        {"missing comma in list", R"(["get_capabilities" 3])", "expected `,` or `]` at line 1 column 21"},
        {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
        {"bad escape", R"({"a":"\q"})", "invalid escape at line 1 column 8"},
        {"leading zero", R"({"a":01})", "invalid number at line 1 column 7"},
        {"huge number", R"({"a":1e999})", "number out of range at line 1 column 10"},
        {"lone low surrogate", R"({"a":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 12"},
        {"control character", "{\"a\":\"x\ty\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"eof in object", R"({"action":"get_capabilities")", "EOF while parsing an object at line 1 column 28"},
        {"eof in list", R"(["get_capabilities")", "EOF while parsing a list at line 1 column 19"},
        {"eof in string", R"({"a":"abc)", "EOF while parsing a string at line 1 column 9"},
        {"depth 128", capabilities_request(R"(,"deep":)" + nested_arrays(127)),
         "recursion limit exceeded at line 1 column " +
             std::to_string(capabilities_request().size() - 1 + 8 + 127)},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.name;
}

TEST(RequestDecode, ReportsFieldErrorsWithoutPosition) {
    // Left open and without a version, so that version() can append any JSON value as
    // protocol_version and close the object.
    const std::string capabilities_prefix = R"({"action":"get_capabilities","request_id":")" + std::string(kId) + "\"";
    // The value is inserted as raw JSON, so version("3.0") yields a floating point number and
    // version with quotes inside yields a string. Both are refused for a u16, even though 3.0 is
    // whole.
    const auto version = [&](std::string_view value) {
        return capabilities_prefix + R"(,"protocol_version":)" + std::string(value) + "}";
    };
    const std::string formats = "`jpg`, `png`, `tiff`, `dng`";
    // In the array form the tag is not counted: ["get_capabilities"] has length 0 where 2 is
    // expected, and three values after the tag give length 3. Where two fields are missing, the
    // one declared first is named. The two kinds of text differ in their messages: up_path expects
    // a "path string", the export destination "a string". A format may be a text or a map with one
    // key whose value is null or empty, so {"png":1} fails on its payload.
    const std::vector<ErrorCase> cases = {
        {"no request id", R"({"action":"get_capabilities","protocol_version":3})", "missing field `request_id`"},
        {"declaration order", R"({"action":"get_capabilities"})", "missing field `protocol_version`"},
        {"duplicate request id", capabilities_request(R"(,"request_id":")" + std::string(kId) + "\""),
         "duplicate field `request_id`"},
        {"u16 too big", version("65536"), "invalid value: integer `65536`, expected u16"},
        {"u16 negative", version("-1"), "invalid value: integer `-1`, expected u16"},
        {"u16 from float", version("3.0"), "invalid type: floating point `3.0`, expected u16"},
        {"u16 from string", version(R"("3")"), R"(invalid type: string "3", expected u16)"},
        {"uuid not string", with(capabilities_request(), "\"" + std::string(kId) + "\"", "5"),
         "invalid type: integer `5`, expected a formatted UUID string"},
        {"uuid bad character", with(capabilities_request(), kId, "zf8fad5b-d9cb-469f-a165-70867728950e"),
         "UUID parsing failed: invalid character: found `z` at 0"},
        {"uuid bad length", with(capabilities_request(), kId, "abc"), "UUID parsing failed: invalid length: found 3"},
        {"array too short", R"(["get_capabilities"])",
         "invalid length 0, expected struct variant WorkerRequest::GetCapabilities with 2 elements"},
        {"array too long", R"(["get_capabilities",3,")" + std::string(kId) + R"(",1])",
         "invalid length 3, expected 2 elements in sequence"},
        {"u8 too big", with(preview_request(), R"("multibandLevels":5)", R"("multibandLevels":256)"),
         "invalid value: integer `256`, expected u8"},
        {"u8 negative", with(preview_request(), R"("multibandLevels":5)", R"("multibandLevels":-1)"),
         "invalid value: integer `-1`, expected u8"},
        {"u32 fraction", with(preview_request(), "4096", "4096.5"), "invalid type: floating point `4096.5`, expected u32"},
        {"u32 whole float", with(preview_request(), "4096", "4096.0"), "invalid type: floating point `4096.0`, expected u32"},
        {"f32 from string", with(preview_request(), R"("fovDegrees":190)", R"("fovDegrees":"190")"),
         R"(invalid type: string "190", expected f32)"},
        {"color null", with(preview_request(), kColor, "null"), "invalid type: null, expected struct ColorAdjustments"},
        {"color without tint", with(preview_request(), R"("tint":0,)", ""), "missing field `tint`"},
        {"settings string", with(preview_request(), kSettings, R"("fast")"),
         R"(invalid type: string "fast", expected struct StitchSettings)"},
        {"defer null", preview_request(kSettings, R"(,"defer_display_render":null)"),
         "invalid type: null, expected a boolean"},
        {"defer number", preview_request(kSettings, R"(,"defer_display_render":1)"),
         "invalid type: integer `1`, expected a boolean"},
        {"path number", with(preview_request(), R"("/in/a_UP.JPG")", "5"), "invalid type: integer `5`, expected path string"},
        {"export destination number", export_request(with(kExport, R"("/tmp/pano.jpg")", "5")),
         "invalid type: integer `5`, expected a string"},
        {"format capitals", export_request(with(kExport, R"("jpg")", R"("JPG")")),
         "unknown variant `JPG`, expected one of " + formats},
        {"format empty map", export_request(with(kExport, R"("jpg")", "{}")),
         "invalid value: map, expected map with a single key"},
        {"format two keys", export_request(with(kExport, R"("jpg")", R"({"png":null,"jpg":null})")),
         "invalid value: map, expected map with a single key"},
        {"format number", export_request(with(kExport, R"("jpg")", "2")),
         "invalid type: integer `2`, expected string or map"},
        {"format unit payload", export_request(with(kExport, R"("jpg")", R"({"png":1})")),
         "invalid type: integer `1`, expected unit"},
        {"format unknown in map", export_request(with(kExport, R"("jpg")", R"({"gif":1})")),
         "unknown variant `gif`, expected one of " + formats},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.input), c.expected) << c.name;
}

// Builds the array form of the settings from its first element_count elements, which may be at
// most 14. The order is that of the members of StitchSettings, and the first 13 hold the same
// values as kSettings, so both forms can be compared. The fourteenth, 9, is there only to make the
// array too long.
std::string settings_array(int element_count) {
    const std::vector<std::string> elements = {
        R"("balanced")", "1", R"("natural")", "4096", "190", "4.5", "[0,0,1,0,0]",
        "[0.01,-0.02,1.01,180,0.5]", "[0,0,0]", "[2,0.5,0,0,0,0,0,0,0,0,0,0,0]", "true", "true", "5", "9"};
    std::string text = "[";
    for (int i = 0; i < element_count; ++i) text += (i ? "," : "") + elements[static_cast<size_t>(i)];
    return text + "]";
}

TEST(RequestDecode, SettingsArrayLengths) {
    // Twelve elements end before multibandLevels, which has no default, so the message names the
    // struct and the length found. A surplus element gets a different message, as the next check
    // shows.
    EXPECT_EQ(error_of(preview_request(settings_array(12))),
              "invalid length 12, expected struct StitchSettings with 13 elements");
    EXPECT_EQ(error_of(preview_request(settings_array(14))), "invalid length 14, expected 13 elements in sequence");
    // Nine elements: the colour takes its default, then autoAlign is missing.
    EXPECT_EQ(error_of(preview_request(settings_array(9))),
              "invalid length 10, expected struct StitchSettings with 13 elements");

    // The complete array and the object form must decode to the same settings. Exact comparison of
    // the floats is right here, because 1.01 is the same number text in both and is narrowed in
    // the same way.
    auto from_array = deserialize_worker_request(preview_request(settings_array(13)));
    auto from_object = deserialize_worker_request(preview_request());
    ASSERT_TRUE(from_array && from_object);
    const StitchSettings& a = std::get<RenderPreviewRequest>(*from_array).settings;
    const StitchSettings& b = std::get<RenderPreviewRequest>(*from_object).settings;
    EXPECT_EQ(a.presetId, b.presetId);
    EXPECT_EQ(a.outputWidth, b.outputWidth);
    EXPECT_EQ(a.down.radiusScale, b.down.radiusScale);
    EXPECT_EQ(a.color.exposureEv, b.color.exposureEv);
    EXPECT_EQ(a.multibandLevels, b.multibandLevels);
}

TEST(RequestDecode, DecodesFullRequests) {
    auto preview = deserialize_worker_request(preview_request());
    // Stops the test on a failure, since the lines below dereference the result. The error is
    // streamed only when the assertion fails, so error() is not called on a decoded request.
    ASSERT_TRUE(preview) << to_text(preview.error());
    const auto& p = std::get<RenderPreviewRequest>(*preview);
    EXPECT_EQ(p.protocol_version, 3);
    // Comparing texts works because format_uuid gives the lower-case hyphenated form, in which kId
    // is written.
    EXPECT_EQ(format_uuid(p.job_id), kId);
    EXPECT_EQ(p.up_path, "/in/a_UP.JPG");
    EXPECT_EQ(p.destination, "/tmp/p.jpg");
    EXPECT_FALSE(p.defer_display_render);
    EXPECT_EQ(p.settings.fovDegrees, 190.0f); // an integer becomes a float
    EXPECT_EQ(p.settings.down.centerY, -0.02f);
    EXPECT_EQ(p.settings.down.yawDegrees, 180.0f);
    EXPECT_TRUE(p.settings.autoAlign);

    auto exported = deserialize_worker_request(export_request());
    ASSERT_TRUE(exported);
    const ExportRequest& e = std::get<StartExportRequest>(*exported).export_;
    EXPECT_EQ(e.destination, "/tmp/pano.jpg");
    EXPECT_EQ(e.format, OutputFormat::Jpg);
    EXPECT_EQ(e.jpegQuality, 92);
    EXPECT_TRUE(e.embedMetadata);
    EXPECT_EQ(e.tiffProfile, "srgb");

    auto inspect = deserialize_worker_request(
        R"(["inspect_pair",3,")" + std::string(kId) + R"(","C:\\up.jpg","d\u00e9.jpg"])");
    ASSERT_TRUE(inspect);
    EXPECT_EQ(std::get<InspectPairRequest>(*inspect).up_path, "C:\\up.jpg");
    EXPECT_EQ(std::get<InspectPairRequest>(*inspect).down_path, "d\xc3\xa9.jpg");
}

TEST(RequestDecode, KeyOrderUnknownKeysAndDefaults) {
    // "action" last, unknown keys (twice), a key of another variant, "action" inside settings.
    const std::string reordered = R"({"request_id":")" + std::string(kId) +
                                  R"(","x":1,"settings":{"a":[}]},"x":{"y":null},"protocol_version":3,"action":"get_capabilities"})";
    // The stray brace stands at column 77: the request_id member ends at 52, ,"x":1 at 58 and
    // ,"settings": at 70, and {"a":[ takes six more. The key means nothing to get_capabilities,
    // yet its value has to be valid JSON.
    ASSERT_EQ(error_of(reordered), "expected value at line 1 column 77"); // skipped values are still checked
    const std::string skipped = R"({"request_id":")" + std::string(kId) +
                                R"(","x":1,"settings":{"a":[]},"x":{"y":null},"protocol_version":3,"action":"get_capabilities"})";
    // The same text with the inner array closed decodes. The second "x" is no duplicate error, as
    // only known fields are tracked for repeats, and the tag is found although it comes last.
    auto request = deserialize_worker_request(skipped);
    ASSERT_TRUE(request) << to_text(request.error());
    EXPECT_EQ(std::get<GetCapabilitiesRequest>(*request).request_id, *parse_uuid(kId));

    // Only the outermost object is searched for the tag. Taken as a tag, the array [1,2] would be
    // refused as a sequence; inside settings it is an unknown key and is skipped.
    auto nested_action = deserialize_worker_request(
        preview_request(with(kSettings, R"("presetVersion":1)", R"("presetVersion":1,"action":[1,2])")));
    EXPECT_TRUE(nested_action);

    // Colour absent: version 2 and twelve zeros.
    auto no_color = deserialize_worker_request(preview_request(with(kSettings, R"(,"color":)" + kColor, "")));
    ASSERT_TRUE(no_color) << to_text(no_color.error());
    const ColorAdjustments& color = std::get<RenderPreviewRequest>(*no_color).settings.color;
    // The version comes from the member initialiser, not from the text. An exposure of 0 instead
    // of the 0.5 in kColor confirms that the color was really taken out.
    EXPECT_EQ(color.version, 2);
    EXPECT_EQ(color.exposureEv, 0.0f);
    EXPECT_EQ(color.noiseReduction, 0.0f);

    auto deferred = deserialize_worker_request(preview_request(kSettings, R"(,"defer_display_render":true)"));
    ASSERT_TRUE(deferred);
    EXPECT_TRUE(std::get<RenderPreviewRequest>(*deferred).defer_display_render);

    // Array form with seven fields after the tag: the eighth takes its default.
    const std::string id = "\"" + std::string(kId) + "\"";
    // Settings is the seventh field, so only defer_display_render is left without a value. Because
    // that field has a default, the short array is accepted, unlike the twelve settings elements
    // above.
    auto seven = deserialize_worker_request(R"(["render_preview",3,)" + id + "," + id +
                                            R"(,"u.jpg","d.jpg","p.jpg",)" + kSettings + "]");
    ASSERT_TRUE(seven) << to_text(seven.error());
    EXPECT_FALSE(std::get<RenderPreviewRequest>(*seven).defer_display_render);
}

TEST(RequestDecode, NumberWidthsAndNarrowing) {
    // A refused request becomes nullopt, which compares unequal to a number, so the checks below
    // also fail when decoding does.
    const auto version_of = [](std::string_view value) -> std::optional<uint16_t> {
        auto r = deserialize_worker_request(
            R"({"action":"get_capabilities","request_id":")" + std::string(kId) + R"(","protocol_version":)" +
            std::string(value) + "}");
        if (!r) return std::nullopt;
        return std::get<GetCapabilitiesRequest>(*r).protocol_version;
    };
    // A version other than kWorkerProtocolVersion is decoded without complaint; the only limit
    // here is the range of uint16_t, which ends at 65535.
    EXPECT_EQ(version_of("4"), 4);
    EXPECT_EQ(version_of("65535"), 65535);

    // Returns NAN when decoding fails. NAN equals no value, itself included, so the comparison at
    // the call fails as well.
    const auto fov_of = [](std::string_view value) -> float {
        auto r = deserialize_worker_request(
            preview_request(with(kSettings, R"("fovDegrees":190)", R"("fovDegrees":)" + std::string(value))));
        EXPECT_TRUE(r) << value;
        return r ? std::get<RenderPreviewRequest>(*r).settings.fovDegrees : NAN;
    };
    // 1e39 is beyond FLT_MAX, about 3.4e38, but fits a double, so it narrows to infinity. This
    // differs from 1e999 in the syntax cases, which no finite double can hold and which is an
    // error.
    EXPECT_EQ(fov_of("1e39"), INFINITY);
    EXPECT_EQ(fov_of("-1e39"), -INFINITY);
    EXPECT_EQ(fov_of("3.4028235e38"), FLT_MAX); // above FLT_MAX, below the halfway point
    // The number is 2^128 - 2^103, midway between FLT_MAX, which is 2^128 - 2^104, and 2^128. The
    // tie goes to 2^128, which is too large for a float, so the result is infinity.
    EXPECT_EQ(fov_of("340282356779733661637539395458142568448"), INFINITY); // exactly halfway: to even
    EXPECT_EQ(fov_of("0.1"), 0.1f);
    // From 2^24 = 16777216 upwards floats are 2 apart, so 16777217 lies midway between 16777216
    // and 16777218, and the neighbour with the even significand is taken.
    EXPECT_EQ(fov_of("16777217"), 16777216.0f); // ties to even
    EXPECT_EQ(fov_of("-0"), 0.0f);
    // The comparison above cannot see the sign, since -0.0 equals 0.0, so the sign bit is checked
    // on its own.
    EXPECT_TRUE(std::signbit(fov_of("-0")));
    // Less than half the smallest positive float, about 1.4e-45, so it rounds to zero and is not
    // an error.
    EXPECT_EQ(fov_of("1e-50"), 0.0f);

    // The int result leaves room for -1, which no uint8_t can hold, so a refusal cannot be
    // mistaken for a decoded quality.
    const auto quality_of = [](std::string_view value) -> int {
        auto r = deserialize_worker_request(export_request(with(kExport, "92", value)));
        return r ? std::get<StartExportRequest>(*r).export_.jpegQuality : -1;
    };
    EXPECT_EQ(quality_of("0"), 0);
    EXPECT_EQ(quality_of("255"), 255);

    // 4294967295 is 2^32 - 1, the largest uint32_t; it has to arrive without passing through a
    // float, which would round it to 2^32.
    auto widest = deserialize_worker_request(preview_request(with(kSettings, "4096", "4294967295")));
    ASSERT_TRUE(widest);
    EXPECT_EQ(std::get<RenderPreviewRequest>(*widest).settings.outputWidth, 4294967295u);
}

TEST(RequestDecode, UuidFormsAndOutputFormatForms) {
    const Uuid expected = *parse_uuid(kId);
    // Upper case, braces, the urn prefix and the form without hyphens are four spellings of kId.
    // They are compared as Uuid values, because the texts differ.
    const std::vector<std::string> forms = {"0F8FAD5B-D9CB-469F-A165-70867728950E",
                                            "{0f8fad5b-d9cb-469f-a165-70867728950e}",
                                            "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                                            "0f8fad5bd9cb469fa16570867728950e"};
    for (const std::string& form : forms) {
        auto r = deserialize_worker_request(with(capabilities_request(), kId, form));
        ASSERT_TRUE(r) << form;
        EXPECT_EQ(std::get<GetCapabilitiesRequest>(*r).request_id, expected) << form;
    }
    auto nil = deserialize_worker_request(with(capabilities_request(), kId, "00000000-0000-0000-0000-000000000000"));
    ASSERT_TRUE(nil);
    EXPECT_EQ(std::get<GetCapabilitiesRequest>(*nil).request_id, kNilUuid);

    // The map form names the format by its single key. Both null and an empty object count as no
    // payload, so {"dng":{}} is accepted while {"png":1} is among the field errors above.
    const std::vector<std::pair<std::string, OutputFormat>> format_forms = {
        {R"("tiff")", OutputFormat::Tiff}, {R"({"png":null})", OutputFormat::Png},
        {R"({"dng":{}})", OutputFormat::Dng}, {R"("jpg")", OutputFormat::Jpg}};
    for (const auto& [text, format] : format_forms) {
        auto r = deserialize_worker_request(export_request(with(kExport, R"("jpg")", text)));
        ASSERT_TRUE(r) << text;
        EXPECT_EQ(std::get<StartExportRequest>(*r).export_.format, format) << text;
    }
}

TEST(RequestDecode, NestingLimit) {
    // The request object is level 1: 126 more arrays reach level 127.
    EXPECT_TRUE(deserialize_worker_request(capabilities_request(R"(,"deep":)" + nested_arrays(126))));
    // One array more makes level 128, which is refused. The first 24 characters are the message
    // without its position; the exact column is checked with the syntax errors.
    EXPECT_EQ(error_of(capabilities_request(R"(,"deep":)" + nested_arrays(127))).substr(0, 24),
              "recursion limit exceeded");
}

TEST(RequestDecode, ByteInputChecksUtf8InsideStrings) {
    // The byte ff occurs nowhere in valid UTF-8. It sits in the value of an unknown key, so the
    // check must cover skipped strings too. The text ends in ff, a quote and a brace, so size - 1
    // is the column of the closing quote: the error comes once the string has been read to its
    // end.
    std::string text = capabilities_request(",\"x\":\"\xff\"");
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    auto r = deserialize_worker_request(std::span<const uint8_t>(bytes));
    ASSERT_FALSE(r);
    EXPECT_EQ(to_text(r.error()),
              "invalid unicode code point at line 1 column " + std::to_string(text.size() - 1));
}

// Numbers are read and written the same under a locale whose decimal mark is a comma, as the
// desktop toolkit may set.
TEST(RequestDecode, CommaDecimalLocaleChangesNothing) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orb_locale_test";
    std::filesystem::create_directories(dir);
    const std::string command =
        "localedef -i de_DE -f UTF-8 " + (dir / "de_DE.UTF-8").string() + " >/dev/null 2>&1";
    // An installed locale is used if there is one. If not, localedef builds it in the temporary
    // directory, and LOCPATH tells the C library to look there.
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr) {
        // The exit status is not needed: the second setlocale call decides whether the locale can
        // be used.
        [[maybe_unused]] int status = std::system(command.c_str());
        setenv("LOCPATH", dir.c_str(), 1);
    }
    if (std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "no comma-decimal locale can be made here (localedef and locales needed)";
    char printed[32];
    std::snprintf(printed, sizeof printed, "%.1f", 0.5);
    // Guards against a locale that loads but keeps the point as its mark, under which the checks
    // below would prove nothing.
    EXPECT_STREQ(printed, "0,5"); // the locale is in force

    // A conversion that followed the locale would stop at the point and read 4. The value 4.25 is
    // exact in binary, so it can be compared without rounding.
    auto r = deserialize_worker_request(preview_request(with(kSettings, "4.5", "4.25")));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::get<RenderPreviewRequest>(*r).settings.seamFeatherDegrees, 4.25f);
    EXPECT_EQ(format_f32(4.25f), "4.25");
    EXPECT_EQ(format_f64(1.5e-7), "1.5e-7");
    // Covers both directions at once: 3.5 has to be recognised as a floating point number, and
    // then printed with a point in the message.
    EXPECT_EQ(error_of(with(capabilities_request(), "\"protocol_version\":3", "\"protocol_version\":3.5")),
              "invalid type: floating point `3.5`, expected u16");
    // The locale belongs to the whole process, so it is set back to "C", the one a program starts
    // with, before other tests run.
    std::setlocale(LC_ALL, "C");
}

} // namespace
