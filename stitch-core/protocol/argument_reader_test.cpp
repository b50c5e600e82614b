/*
 * Pins the exact failure texts and the accepted forms of the command-argument reader. The cases
 * start from one valid settings or export text and alter a spot or two in it, so a wrong result
 * points at that spot. A text first has to parse as JSON and then goes to the record reader, and
 * both kinds of failure end up as one string to compare. The tables hold what must be refused, the
 * single checks what must be read and with which values.
 */
#include "protocol/argument_reader.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Serves as both `up` and `down`, so this text occurs twice in the settings.
const std::string kLens =
    R"({"centerX":0,"centerY":0,"radiusScale":1,"yawDegrees":0,"rollDegrees":0})";
// exposureEv 0.5 and noiseReduction -3 differ from the neutral 0, so a test can tell values that
// were read from defaults that were filled in.
const std::string kColor =
    R"({"version":2,"exposureEv":0.5,"brightness":0,"contrast":0,"highlights":0,"shadows":0,)"
    R"("saturation":0,"vibrance":0,"warmth":0,"tint":0,"clarity":0,"sharpening":0,"noiseReduction":-3})";

// The page's usual form; `color` and `extra` let a case change one part.
std::string settings(std::string_view color = kColor, std::string_view extra = "") {
    // The member brings its own trailing comma, so an empty `color` removes key and comma together
    // and the text stays valid JSON.
    std::string color_member = color.empty() ? "" : R"("color":)" + std::string(color) + ",";
    // `extra` lands right behind the last member and must therefore begin with a comma itself.
    return R"({"presetId":"balanced","presetVersion":1,"renderProfileId":"natural","outputWidth":4096,)"
           R"("fovDegrees":180,"seamFeatherDegrees":4.5,"up":)" +
           kLens + R"(,"down":)" + kLens +
           R"(,"sphere":{"yawDegrees":10,"pitchDegrees":20,"rollDegrees":30},)" + color_member +
           R"("autoAlign":true,"exposureMatch":false,"multibandLevels":5)" + std::string(extra) +
           "}";
}

// Replaces the first match only; a case that means one of the two equal lenses has to include its
// key in `from`. When `from` is not found the test fails and the text comes back unchanged, so a
// case cannot pass unnoticed on unmodified input.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The inputs are meant to be valid JSON, so a parse error is flagged as a test failure of its own.
// The check is repeated by hand because gtest's ASSERT macros cannot be used in a function that
// returns a value.
ReadResult<StitchSettings> settings_of(std::string_view text) {
    auto value = parse_argument_text(text);
    EXPECT_TRUE(value) << text;
    if (!value) return std::unexpected(to_text(value.error()));
    return deserialize_stitch_settings(*value);
}

// Same two steps as settings_of, ending in the export record.
ReadResult<ExportRequest> export_of(std::string_view text) {
    auto value = parse_argument_text(text);
    EXPECT_TRUE(value) << text;
    if (!value) return std::unexpected(to_text(value.error()));
    return deserialize_export_request(*value);
}

// A successful read becomes "<read>", which no expected text equals, so input that is wrongly
// accepted shows up as an ordinary mismatch.
template <class T> std::string error_of(const ReadResult<T>& r) {
    return r ? "<read>" : r.error();
}

// `expected` is compared whole with the failure text, so a change of wording, quoting or number
// format in the reader breaks the case.
struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

// When two fields are absent, the first in record order is named: the "absent two" case lacks
// presetId and multibandLevels and reports presetId, although multibandLevels comes first in byte
// order. Wrong values, in contrast, are met in byte order, so autoAlign is reported before
// fovDegrees.
TEST(ArgumentReader, SettingsFailuresWithExactTexts) {
    // The first nine of the 13 elements, with the bracket left open so that the cases can add the
    // rest and close it.
    const std::string array13_prefix =
        R"(["balanced",1,"natural",4096,180,4.5,)" + kLens + "," + kLens + R"(,[10,20,30])";
    // A short array reports the index of the first element that has no value and no default. With
    // nine elements, color (index 9) takes its default and autoAlign is missing at index 10, hence
    // length 10; with ten, color is given and the answer is the same. Twelve lack only
    // multibandLevels at index 12. A too-long array reports its full length, 14. Among the
    // numbers, `-0` counts as the floating point -0.0 and so fails by type, while -1 is an integer
    // out of range and fails by value.
    const std::vector<Case> cases = {
        {"color null", settings("null"), "invalid type: null, expected struct ColorAdjustments"},
        {"color {}", settings("{}"), "missing field `version`"},
        {"presetVersion 1.0",
         replaced(settings(), R"("presetVersion":1)", R"("presetVersion":1.0)"),
         "invalid type: floating point `1.0`, expected u16"},
        {"multibandLevels 256",
         replaced(settings(), R"("multibandLevels":5)", R"("multibandLevels":256)"),
         "invalid value: integer `256`, expected u8"},
        {"outputWidth -1", replaced(settings(), R"("outputWidth":4096)", R"("outputWidth":-1)"),
         "invalid value: integer `-1`, expected u32"},
        {"outputWidth -0", replaced(settings(), R"("outputWidth":4096)", R"("outputWidth":-0)"),
         "invalid type: floating point `-0.0`, expected u32"},
        {"fov as string", replaced(settings(), R"("fovDegrees":180)", R"("fovDegrees":"180")"),
         "invalid type: string \"180\", expected f32"},
        {"fov null", replaced(settings(), R"("fovDegrees":180)", R"("fovDegrees":null)"),
         "invalid type: null, expected f32"},
        {"sphere of two",
         replaced(settings(), R"({"yawDegrees":10,"pitchDegrees":20,"rollDegrees":30})", "[10,20]"),
         "invalid length 2, expected struct SphereRotation with 3 elements"},
        {"sphere of four",
         replaced(settings(), R"({"yawDegrees":10,"pitchDegrees":20,"rollDegrees":30})",
                  "[10,20,30,40]"),
         "invalid length 4, expected fewer elements in array"},
        {"array of 9", array13_prefix + "]",
         "invalid length 10, expected struct StitchSettings with 13 elements"},
        {"array of 10", array13_prefix + "," + kColor + "]",
         "invalid length 10, expected struct StitchSettings with 13 elements"},
        {"array of 12", array13_prefix + "," + kColor + ",true,false]",
         "invalid length 12, expected struct StitchSettings with 13 elements"},
        {"array of 14", array13_prefix + "," + kColor + ",true,false,5,0]",
         "invalid length 14, expected fewer elements in array"},
        {"empty array", "[]", "invalid length 0, expected struct StitchSettings with 13 elements"},
        // Wrong values are found while keys are visited in byte order, before absent ones.
        {"absent presetId, bad autoAlign",
         replaced(replaced(settings(), R"("presetId":"balanced",)", ""), R"("autoAlign":true)",
                  R"("autoAlign":"yes")"),
         "invalid type: string \"yes\", expected a boolean"},
        {"autoAlign sorts before fovDegrees",
         replaced(replaced(settings(), R"("fovDegrees":180)", R"("fovDegrees":"x")"),
                  R"("autoAlign":true)", R"("autoAlign":"y")"),
         "invalid type: string \"y\", expected a boolean"},
        {"absent presetId", replaced(settings(), R"("presetId":"balanced",)", ""),
         "missing field `presetId`"},
        {"absent two",
         replaced(replaced(settings(), R"("presetId":"balanced",)", ""), R"("multibandLevels":5)",
                  R"("x":1)"),
         "missing field `presetId`"},
        {"settings as string", R"("a \"quoted\"\tsettings")",
         "invalid type: string \"a \\\"quoted\\\"\\tsettings\", expected struct StitchSettings"},
        {"settings as number", "3", "invalid type: integer `3`, expected struct StitchSettings"},
        {"lens null", replaced(settings(), R"("up":)" + kLens, R"("up":null)"),
         "invalid type: null, expected struct LensTransform"},
        {"color version 65536", replaced(settings(), R"("version":2)", R"("version":65536)"),
         "invalid value: integer `65536`, expected u16"},
    };
    // The trace adds the case name to a failure, since all cases share one comparison line.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(settings_of(c.input)), c.expected);
    }
}

// The accepted spellings of the same record: object, array, color left out, surplus and repeated
// keys, and a number too large for the field.
TEST(ArgumentReader, SettingsForms) {
    auto full = settings_of(settings());
    ASSERT_TRUE(full) << full.error();
    // Written as the integer 180 in the text; a float field takes integers too.
    EXPECT_EQ(full->fovDegrees, 180.0f);
    EXPECT_EQ(full->sphere.pitchDegrees, 20.0f);
    EXPECT_EQ(full->color.noiseReduction, -3.0f);

    // The same values as an array in record order.
    auto array = settings_of(R"(["balanced",1,"natural",4096,180,4.5,)" + kLens + "," + kLens +
                             R"(,[10,20,30],)" + kColor + ",true,false,5]");
    // All 13 elements are present here; the sphere is a nested array while the lenses and color
    // stay objects, so both forms may be mixed.
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->presetId, "balanced");
    EXPECT_EQ(array->color.exposureEv, 0.5f);
    EXPECT_EQ(array->multibandLevels, 5);

    // Without color: the neutral adjustments.
    auto neutral = settings_of(settings(""));
    // The empty argument leaves the color key out altogether, which is the one way to the default:
    // `null` and `{}` are refused in the table above.
    ASSERT_TRUE(neutral) << neutral.error();
    EXPECT_EQ(neutral->color.version, 2);
    EXPECT_EQ(neutral->color.exposureEv, 0.0f);

    // An extra key changes nothing, whatever it holds; a repeated key keeps its last value.
    auto extra =
        settings_of(settings(kColor, R"(,"zzz":[{"x":null}],"fovDegrees":"bad","fovDegrees":190)"));
    // fovDegrees occurs three times, as 180, "bad" and 190. The string in the middle causes no
    // type failure, because only the value that remains is checked against the field.
    ASSERT_TRUE(extra) << extra.error();
    EXPECT_EQ(extra->fovDegrees, 190.0f);

    // -1e300 fits a double but not a float. The read succeeds with minus infinity, so whoever uses
    // the value has to check that it is finite.
    auto huge = settings_of(replaced(settings(), R"("fovDegrees":180)", R"("fovDegrees":-1e300)"));
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->fovDegrees, -INFINITY);
}

// None of the five export fields has a default, so the four-element array reports its own length,
// 4, and a missing tiffProfile is a failure.
TEST(ArgumentReader, ExportRequest) {
    const std::string base =
        R"({"destination":"","format":"jpg","jpegQuality":0,"embedMetadata":true,"tiffProfile":"srgb"})";
    // An empty destination and a quality of 0 both pass, because only form and type are checked at
    // this stage.
    auto empty_destination = export_of(base);
    ASSERT_TRUE(empty_destination) << empty_destination.error();
    EXPECT_EQ(empty_destination->destination, "");

    // The object form of an enumeration: the variant name as the single key, with null as its
    // value.
    auto png = export_of(replaced(base, R"("jpg")", R"({"png":null})"));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->format, OutputFormat::Png);
    // 255 is the largest value a u8 holds; 256 is refused in the table below.
    auto q255 = export_of(replaced(base, R"("jpegQuality":0)", R"("jpegQuality":255)"));
    ASSERT_TRUE(q255);
    EXPECT_EQ(q255->jpegQuality, 255);

    // Variant names are case-sensitive. The object form fails differently for a value other than
    // null, for no key at all, and for a format that is neither string nor map.
    const std::vector<Case> cases = {
        {"JPG", replaced(base, R"("jpg")", R"("JPG")"),
         "unknown variant `JPG`, expected one of `jpg`, `png`, `tiff`, `dng`"},
        {"format {} value", replaced(base, R"("jpg")", R"({"png":{}})"),
         "invalid type: map, expected unit"},
        {"format empty map", replaced(base, R"("jpg")", "{}"),
         "invalid value: map, expected map with a single key"},
        {"format null", replaced(base, R"("jpg")", "null"),
         "invalid type: null, expected string or map"},
        {"quality 256", replaced(base, R"("jpegQuality":0)", R"("jpegQuality":256)"),
         "invalid value: integer `256`, expected u8"},
        {"no tiffProfile", replaced(base, R"(,"tiffProfile":"srgb")", ""),
         "missing field `tiffProfile`"},
        {"array of 6", R"(["a","jpg",1,true,"x",0])",
         "invalid length 6, expected fewer elements in array"},
        {"array of 4", R"(["a","jpg",1,true])",
         "invalid length 4, expected struct ExportRequest with 5 elements"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(export_of(c.input)), c.expected);
    }
}

} // namespace
