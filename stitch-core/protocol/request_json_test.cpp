/*
 * Pins the exact text that the request, record and float writers produce, byte for byte. The
 * request cases go through text_of, which folds success and failure into one string, and are
 * compared with literals built from shared fragments for ids, paths and settings. The later tests
 * call the record and field writers directly, to fix how absent and non-finite values and the
 * limits of float notation are written. A change in key order, number format or escaping in those
 * writers shows up here as a text mismatch.
 */
#include "protocol/request_json.h"

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/event_json.h"
#include "protocol/record_writer.h"

namespace {

const Uuid kRequest = *parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kJob = *parse_uuid("7C9E6679-7425-40DE-944B-E07FC1F90AE7"); // written in lower case

// The values are picked for their spelling rather than as usable settings: a negative zero, a tiny
// and a huge float that need an exponent, whole numbers that must keep ".0", and non-finite floats
// that become null. kSettingsJson must be changed along with them.
StitchSettings sample_settings() {
    StitchSettings s;
    s.presetId = "balanced";
    s.presetVersion = 1;
    s.renderProfileId = "natural";
    s.outputWidth = 8192;
    s.fovDegrees = 190.5f;
    s.seamFeatherDegrees = NAN; // non-finite: null, the worker refuses it
    s.up = LensTransform{0.0f, -0.0f, 1.0f, 0.1f, 1e-7f};
    s.down = LensTransform{0.01f, 0.02f, 1.01f, 180.0f, -INFINITY};
    s.sphere = SphereRotation{10.0f, 20.0f, 1.5e13f};
    s.color.exposureEv = 0.5f;
    s.autoAlign = true;
    s.exposureMatch = false;
    s.multibandLevels = 5;
    return s;
}

// The expected text of sample_settings. In `color` just exposureEv is set there, so `version` 2
// and the zeros pin the default values of the colour record.
const std::string kSettingsJson =
    R"({"presetId":"balanced","presetVersion":1,"renderProfileId":"natural","outputWidth":8192,)"
    R"("fovDegrees":190.5,"seamFeatherDegrees":null,)"
    R"("up":{"centerX":0.0,"centerY":-0.0,"radiusScale":1.0,"yawDegrees":0.1,"rollDegrees":1e-7},)"
    R"("down":{"centerX":0.01,"centerY":0.02,"radiusScale":1.01,"yawDegrees":180.0,"rollDegrees":null},)"
    R"("sphere":{"yawDegrees":10.0,"pitchDegrees":20.0,"rollDegrees":1.5e+13},)"
    R"("color":{"version":2,"exposureEv":0.5,"brightness":0.0,"contrast":0.0,"highlights":0.0,)"
    R"("shadows":0.0,"saturation":0.0,"vibrance":0.0,"warmth":0.0,"tint":0.0,"clarity":0.0,)"
    R"("sharpening":0.0,"noiseReduction":0.0},"autoAlign":true,"exposureMatch":false,"multibandLevels":5})";

// Prefixing failures with "error: " lets one string comparison check both the outcome and the
// message; JSON text starts with "{" and cannot be mistaken for it.
std::string text_of(const WorkerRequest& request) {
    std::string out;
    auto ok = serialize_worker_request(request, out);
    return ok ? out : "error: " + ok.error();
}

TEST(RequestJson, EveryVariantWithEveryKeyInOrder) {
    const std::string ids =
        R"("protocol_version":3,"request_id":"0f8fad5b-d9cb-469f-a165-70867728950e")";
    const std::string job = R"("job_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7")";
    // CR, backslash, tab and a non-ASCII letter in the paths and texts.
    const std::string up = "C:\\in\\caf\xC3\xA9_UP.JPG";
    // The \t and \r here are real control characters, while in the raw literal below the same
    // letters are the two-character JSON escapes the writer must produce.
    const std::string down = "/in/a\tb\r_DOWN.DNG";
    // The é is expected unescaped, as its two UTF-8 bytes C3 A9, so the compiler has to encode
    // this literal as UTF-8 for the comparison to hold.
    const std::string paths =
        R"("up_path":"C:\\in\\café_UP.JPG","down_path":"/in/a\tb\r_DOWN.DNG")";
    ExportRequest export_request{"D:\\out\\pano\x01.tif", OutputFormat::Tiff, 0, false, "prophoto"};

    // The ids follow the tag, then the job id where there is one, then the paths. The preview puts
    // its destination before the settings, while the export puts its own record after them.
    const std::vector<std::pair<WorkerRequest, std::string>> cases = {
        {GetCapabilitiesRequest{3, kRequest}, R"({"action":"get_capabilities",)" + ids + "}"},
        {InspectPairRequest{3, kRequest, up, down},
         R"({"action":"inspect_pair",)" + ids + "," + paths + "}"},
        {RenderPreviewRequest{3, kRequest, kJob, up, down, "/cache/previews/x.jpg",
                              sample_settings(), false},
         R"({"action":"render_preview",)" + ids + "," + job + "," + paths +
             R"(,"destination":"/cache/previews/x.jpg","settings":)" + kSettingsJson +
             R"(,"defer_display_render":false})"},
        {StartExportRequest{3, kRequest, kJob, up, down, sample_settings(), export_request},
         R"({"action":"start_export",)" + ids + "," + job + "," + paths + R"(,"settings":)" +
             kSettingsJson +
             R"(,"export":{"destination":"D:\\out\\pano\u0001.tif","format":"tiff","jpegQuality":0,"embedMetadata":false,"tiffProfile":"prophoto"}})"},
    };
    for (const auto& [request, text] : cases)
        EXPECT_EQ(text_of(request), text);
}

TEST(RequestJson, PathThatIsNotUtf8FailsButExportDestinationIsPlainText) {
    // The bytes FF and FE cannot occur anywhere in UTF-8, so the text is ill-formed whatever
    // surrounds them.
    const std::string bad = "/cache/\xFF\xFE/previews/x.jpg";
    // This call and the next two put the bad text in one path field at a time, so each field's own
    // check has to fail.
    EXPECT_EQ(text_of(InspectPairRequest{3, kRequest, bad, "/b"}),
              "error: path contains invalid UTF-8 characters");
    EXPECT_EQ(text_of(InspectPairRequest{3, kRequest, "/a", bad}),
              "error: path contains invalid UTF-8 characters");
    EXPECT_EQ(text_of(RenderPreviewRequest{3, kRequest, kJob, "/a", "/b", bad, {}, true}),
              "error: path contains invalid UTF-8 characters");
    // The export destination is written as it is (the worker judges it).
    StartExportRequest exp{3, kRequest, kJob, "/a", "/b", {}, {}};
    exp.export_.destination = "ok";
    EXPECT_EQ(text_of(exp).rfind("error", 0), std::string::npos);
}

TEST(RequestJson, PreviewInfoAndPairInfoWriteNullForAbsentAndNonFinite) {
    // NAN in a plain float and nullopt in an optional member reach null by different routes; both
    // keys must stay in the text.
    PreviewInfo preview{
        "/cache/previews/x.jpg", 1024, 512, true, NAN, 0.25f, -1.0f, "natural", std::nullopt};
    std::string out;
    serialize_preview_info(preview, out);
    EXPECT_EQ(out, R"({"path":"/cache/previews/x.jpg","width":1024,"height":512,"usedGpu":true,)"
                   R"("appliedDownYaw":null,"appliedDownRoll":0.25,"appliedBaseExposureEv":-1.0,)"
                   R"("renderProfileId":"natural","suggestedColor":null})");

    // The infinite iso is a present optional holding a non-finite number, whereas camera and
    // baselineExposureEv are absent. The three are written alike, as null.
    SourceInfo source{
        "a.jpg",  SourceRole::Unknown, SourceFormat::Jpeg, 1, 2, 8, std::nullopt, false,
        INFINITY, std::nullopt};
    // Emptied so that the next comparison sees the source record alone, without the preview text.
    out.clear();
    ASSERT_TRUE(write_wire_record(source, out));
    EXPECT_EQ(
        out,
        R"({"path":"a.jpg","role":"unknown","format":"jpeg","width":1,"height":2,"bitDepth":8,)"
        R"("camera":null,"rawCapable":false,"iso":null,"baselineExposureEv":null})");
}

// The rows bracket the points where the notation changes: 1e12 is written out but 1e13 takes an
// exponent, and 1e-6 is written out but 1e-7 is not. Digits are the fewest that read back as the
// same float, so the smallest denormal, about 1.4e-45, is "1e-45". Whole numbers keep ".0" and
// negative zero keeps its sign.
TEST(RequestJson, FloatFieldTable) {
    const std::vector<std::pair<float, const char*>> cases = {
        {FLT_MAX, "3.4028235e+38"},
        {FLT_TRUE_MIN, "1e-45"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {NAN, "null"},
        {INFINITY, "null"},
        {-INFINITY, "null"},
        {0.1f, "0.1"},
        {-0.0f, "-0.0"},
        {180.0f, "180.0"},
    };
    // The field writer needs an open object, so each value gets a fresh one with the single key
    // "v".
    for (const auto& [value, text] : cases) {
        std::string out;
        JsonObjectWriter object = begin_object(out);
        write_f32_field(object, "v", value);
        end_object(object);
        EXPECT_EQ(out, std::string(R"({"v":)") + text + "}");
    }
}

} // namespace
