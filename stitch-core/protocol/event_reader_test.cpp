/*
 * Feeds single lines to deserialize_worker_event and checks the exact error text, mere acceptance,
 * or the decoded values. Small builders produce a valid line for a variant and let a test replace
 * one part, so that the part replaced is the sole fault. The tables run through error_of, which
 * reduces a result to one string. Error texts are compared whole, including whether a position is
 * present, as that tells which phase refused the line.
 */
#include "protocol/event_reader.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::string_view kNil = "00000000-0000-0000-0000-000000000000";
const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kJob = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// Success becomes a marker in angle brackets that no expected error text equals, so the rejecting
// and the accepting table can share this function.
std::string error_of(std::string_view line) {
    auto event = deserialize_worker_event(line);
    if (event) return "<decoded>";
    return to_text(event.error());
}

// payload_rest goes in just before the payload's closing brace, so text given here must begin with
// a comma, as in ,"z":1.
std::string progress_line(std::string_view payload_rest = "") {
    return R"({"event":"progress","request_id":")" + kId + R"(","payload":{"jobId":")" + kJob +
           R"(","stage":"align","progress":40,"message":"Aligning")" + std::string(payload_rest) +
           "}}";
}

std::string with_progress(std::string_view value) {
    std::string line = progress_line();
    // Replaces the 13 characters of "progress":40, that is 10 for the quoted key, 1 for the colon
    // and 2 for the number. The search cannot hit the event tag, which is followed by a comma.
    // Changing the 40 in progress_line means changing this line too.
    return line.replace(line.find(R"("progress":40)"), 13, R"("progress":)" + std::string(value));
}

// Leaves out camera, iso and baselineExposureEv, so the lines built from it also show that these
// members may be missing.
const std::string kSource =
    R"({"path":"/a.jpg","role":"up","format":"jpeg","width":4,"height":2,"bitDepth":8,"rawCapable":false})";

// Only the "up" source can be replaced; "down" is kSource in each line. rest follows the last
// payload member and needs its own leading comma.
std::string pair_line(std::string_view up = kSource, std::string_view rest = "") {
    return R"({"event":"pair_inspected","request_id":")" + kId + R"(","payload":{"pairId":")" +
           kJob + R"(","up":)" + std::string(up) + R"(,"down":)" + kSource +
           R"(,"warnings":[],"recommendedWidth":8,"dngEligible":false)" + std::string(rest) + "}}";
}

// yaw is raw JSON text, so a test can pass null or a number in an unusual form. The plain 0 of the
// next two members shows that an integer is accepted for a float.
std::string preview_line(std::string_view yaw = "1.5", std::string_view rest = "") {
    return R"({"event":"preview_ready","request_id":")" + kId +
           R"(","payload":{"path":"/p.jpg","width":1024,"height":512,"usedGpu":true,"appliedDownYaw":)" +
           std::string(yaw) +
           R"(,"appliedDownRoll":0,"appliedBaseExposureEv":0,"renderProfileId":"natural")" +
           std::string(rest) + "}}";
}

std::string capabilities_line(std::string_view formats) {
    return R"({"event":"capabilities","request_id":")" + kId +
           R"(","payload":{"gpuBackend":"vulkan","rawSupport":true,"outputFormats":)" +
           std::string(formats) + R"(,"maxOutputWidth":20000}})";
}

// Builds the positional form: the tag, the nil request id, then rest, which begins with a comma
// unless it is empty.
std::string failed_array(std::string_view rest) {
    return R"(["failed",")" + std::string(kNil) + "\"" + std::string(rest) + "]";
}

// nested(2) is [[]]: each opening bracket adds a level, and the innermost array is empty.
std::string nested(int depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

struct Case {
    const char* name;
    std::string line;
    std::string expected;
};

// Columns count from 1 and point at the last character read: in {"event":"Progress"} the tag ends
// at column 19. With a space and an x after a line of n characters, the x stands at n + 2. For
// nesting, 22 characters come before the brackets and the object is level 1, so the 127th bracket
// opens level 128, at column 22 + 127 = 149.
TEST(EventReader, RejectsWithExactTexts) {
    // The names must stand in the order of the event family's tags, because the message lists them
    // in that order.
    const std::string kinds =
        "expected one of `progress`, `capabilities`, `pair_inspected`, `preview_ready`, "
        "`export_complete`, `failed`";
    const std::string formats = "expected one of `jpg`, `png`, `tiff`, `dng`";
    // Some rows hold two faults to fix which one wins: a second payload is reported as a duplicate
    // although its {} also lacks members. Integers are judged by their written form, so 50.0 and
    // -0 count as floating point and are refused for u8. An array that is too long and one that is
    // too short get different texts. Counts leave out the tag: six elements starting with "failed"
    // are length 5, and "failed" alone is length 0.
    const std::vector<Case> cases = {
        // Phase 1: the envelope, with positions.
        {"empty line", "", "EOF while parsing a value at line 1 column 0"},
        {"empty object", "{}", "missing field `event` at line 1 column 2"},
        {"empty array", "[]", "missing field `event` at line 1 column 2"},
        {"capital tag", R"({"event":"Progress"})",
         "unknown variant `Progress`, " + kinds + " at line 1 column 19"},
        {"numeric tag", R"({"event":3})",
         "invalid type: integer `3`, expected variant identifier at line 1 column 10"},
        {"second tag", R"({"event":"failed","event":"failed"})",
         "duplicate field `event` at line 1 column 25"},
        {"string line", R"("progress")",
         "invalid type: string \"progress\", expected internally tagged enum WorkerEvent at line 1 "
         "column 10"},
        {"null line", "null",
         "invalid type: null, expected internally tagged enum WorkerEvent at line 1 column 4"},
        {"not json", "Segmentation fault", "expected value at line 1 column 1"},
        {"cut off", R"({"event":"progress","request_id":)",
         "EOF while parsing a value at line 1 column 33"},
        {"trailing text", progress_line() + " x",
         "trailing characters at line 1 column " + std::to_string(progress_line().size() + 2)},
        {"trailing comma", R"({"event":"failed",})", "trailing comma at line 1 column 19"},
        {"nesting 128", R"({"event":"failed","x":)" + nested(127) + "}",
         "recursion limit exceeded at line 1 column 149"},
        // Phase 2: fields, without position, even when trailing text follows.
        {"only tag", R"({"event":"progress"})", "missing field `request_id`"},
        {"no payload", R"({"event":"progress","request_id":")" + kId + "\"}",
         "missing field `payload`"},
        {"second payload",
         progress_line().substr(0, progress_line().size() - 1) + R"(,"payload":{}})",
         "duplicate field `payload`"},
        {"field error wins over trailing", R"({"event":"progress"} x)",
         "missing field `request_id`"},
        {"progress 256", with_progress("256"), "invalid value: integer `256`, expected u8"},
        {"progress -1", with_progress("-1"), "invalid value: integer `-1`, expected u8"},
        {"progress -0", with_progress("-0"), "invalid type: floating point `-0.0`, expected u8"},
        {"progress 50.0", with_progress("50.0"),
         "invalid type: floating point `50.0`, expected u8"},
        {"null yaw", preview_line("null"), "invalid type: null, expected f32"},
        {"null in suggested color",
         preview_line("0", R"(,"suggestedColor":{"version":2,"exposureEv":null})"),
         "invalid type: null, expected f32"},
        {"suggested color without version",
         preview_line("0", R"(,"suggestedColor":{"exposureEv":0})"), "missing field `version`"},
        {"sphere twice",
         pair_line(kSource, R"(,"suggestedSphere":{"yawDegrees":1,"yawDegrees":2})"),
         "duplicate field `yawDegrees`"},
        {"sphere of four", pair_line(kSource, R"(,"suggestedSphere":[1,2,3,4])"),
         "invalid length 4, expected 3 elements in sequence"},
        {"sphere of two", pair_line(kSource, R"(,"suggestedSphere":[1,2])"),
         "invalid length 2, expected struct SphereRotation with 3 elements"},
        {"camera number",
         pair_line(
             R"({"path":"/a","role":"up","format":"jpeg","width":4,"height":2,"bitDepth":8,"camera":5,"rawCapable":false})"),
         "invalid type: integer `5`, expected a string"},
        {"format JPEG",
         pair_line(
             R"({"path":"/a","role":"up","format":"JPEG","width":4,"height":2,"bitDepth":8,"rawCapable":false})"),
         "unknown variant `JPEG`, expected `jpeg` or `dng`"},
        {"width 4096.0",
         pair_line(
             R"({"path":"/a","role":"up","format":"jpeg","width":4096.0,"height":2,"bitDepth":8,"rawCapable":false})"),
         "invalid type: floating point `4096.0`, expected u32"},
        {"role as two-key map",
         pair_line(
             R"({"path":"/a","role":{"up":null,"down":null},"format":"jpeg","width":4,"height":2,"bitDepth":8,"rawCapable":false})"),
         "invalid value: map, expected map with a single key"},
        {"role with value",
         pair_line(
             R"({"path":"/a","role":{"up":1},"format":"jpeg","width":4,"height":2,"bitDepth":8,"rawCapable":false})"),
         "invalid type: integer `1`, expected unit"},
        {"role as number",
         pair_line(
             R"({"path":"/a","role":2,"format":"jpeg","width":4,"height":2,"bitDepth":8,"rawCapable":false})"),
         "invalid type: integer `2`, expected string or map"},
        {"source as string", pair_line(R"("up")"),
         "invalid type: string \"up\", expected struct SourceInfo"},
        {"warnings with a number",
         pair_line(kSource).replace(pair_line(kSource).find("[]"), 2, R"(["a",1])"),
         "invalid type: integer `1`, expected a string"},
        {"warnings as map", pair_line(kSource).replace(pair_line(kSource).find("[]"), 2, "{}"),
         "invalid type: map, expected a sequence"},
        {"webp", capabilities_line(R"(["jpg","webp"])"), "unknown variant `webp`, " + formats},
        {"bad request id",
         R"({"event":"failed","request_id":"nope","code":"io_error","message":"m"})",
         "UUID parsing failed: invalid character: found `n` at 0"},
        {"request id number",
         R"({"event":"failed","request_id":7,"code":"io_error","message":"m"})",
         "invalid type: integer `7`, expected a formatted UUID string"},
        {"export_complete null job",
         R"({"event":"export_complete","request_id":")" + kId +
             R"(","job_id":null,"destination":"/o"})",
         "invalid type: null, expected a formatted UUID string"},
        {"failed of six", failed_array(R"(,null,"io_error","m","extra")"),
         "invalid length 5, expected 4 elements in sequence"},
        {"failed alone", R"(["failed"])",
         "invalid length 0, expected struct variant WorkerEvent::Failed with 4 elements"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since several rows differ in just a few characters
        // of a long line.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.line), c.expected);
    }
}

// These lines differ from what the app's own serializer would write but still have to decode. An
// enum name may also be the single key of an object whose value is null or {}, as in
// {"decode":{}}. The nesting row sits exactly on the limit: the event object is one level and
// nested(126) adds the rest, 127 together. A progress of 255 passes, so the reader checks the
// range of u8 and not that of a percentage.
TEST(EventReader, AcceptsEveryFormTheWorkerOrAnotherWriterMayUse) {
    const std::vector<Case> accepted = {
        {"CR at end", progress_line() + "\r", ""},
        {"white space around", "  \t" + progress_line() + " \r", ""},
        {"tag last",
         R"({"request_id":")" + kId + R"(","payload":{"jobId":")" + kJob +
             R"(","stage":"align","progress":255,"message":""},"event":"progress"})",
         ""},
        {"unknown keys anywhere",
         R"({"x":[{"y":null}],"event":"progress","request_id":")" + kId +
             R"(","payload":{"z":1,"jobId":")" + kJob +
             R"(","stage":{"decode":{}},"progress":0,"message":"m","z":2}})",
         ""},
        {"nesting 127",
         R"({"event":"failed","x":)" + nested(126) + R"(,"request_id":")" + kId +
             R"(","code":"io_error","message":"m"})",
         ""},
        {"upper-case, braced and urn ids",
         R"({"event":"export_complete","request_id":"{0F8FAD5B-D9CB-469F-A165-70867728950E}","job_id":"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7","destination":"/o"})",
         ""},
        {"simple id",
         R"({"event":"failed","request_id":"0f8fad5bd9cb469fa16570867728950e","code":{"cancelled":null},"message":"m"})",
         ""},
    };
    for (const Case& c : accepted) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(c.line), "<decoded>");
    }
}

// Checks the decoded members themselves, which the tables above do not look at.
TEST(EventReader, DecodesValuesAsHeld) {
    // Uses the array form, where the absent job needs an explicit null to hold its position before
    // the code.
    auto failed = deserialize_worker_event(failed_array(R"(,null,"io_error","Disk gone")"));
    ASSERT_TRUE(failed) << to_text(failed.error());
    // Refers into the result, so failed must outlive f. std::get throws if another alternative was
    // decoded.
    const auto& f = std::get<FailedEvent>(*failed);
    EXPECT_EQ(f.request_id, kNilUuid);
    EXPECT_FALSE(f.job_id);
    EXPECT_EQ(f.code, ErrorCode::IoError);
    EXPECT_EQ(f.message, "Disk gone");

    // In the object form job_id may be left out altogether, and the result is the same as with
    // null.
    auto without_job =
        deserialize_worker_event(R"({"event":"failed","request_id":")" + std::string(kNil) +
                                 R"(","code":"cancelled","message":"m"})");
    ASSERT_TRUE(without_job);
    EXPECT_FALSE(std::get<FailedEvent>(*without_job).job_id);

    // The "up" source claims the role "down" on purpose: the reader keeps what the text says and
    // does not compare the role with the member that holds it. The line also mixes null and
    // present optionals, and gives the sphere as an array.
    auto pair = deserialize_worker_event(pair_line(
        R"({"path":"/a","role":"down","format":"dng","width":4,"height":2,"bitDepth":16,"camera":null,"rawCapable":true,"iso":100,"baselineExposureEv":null})",
        R"(,"suggestedSphere":[3,-1.5,1e39])"));
    ASSERT_TRUE(pair) << to_text(pair.error());
    const PairInfo& info = std::get<PairInspectedEvent>(*pair).payload;
    EXPECT_EQ(info.up.role, SourceRole::Down);
    EXPECT_FALSE(info.up.camera);
    EXPECT_EQ(info.up.iso, 100.0f);
    EXPECT_FALSE(info.up.baselineExposureEv);
    // Here iso is missing from the text, while the exposure above was an explicit null; both end
    // up empty.
    EXPECT_FALSE(info.down.iso);
    // Guards the dereferences below, which would be undefined on an empty optional.
    ASSERT_TRUE(info.suggestedSphere);
    EXPECT_EQ(info.suggestedSphere->yawDegrees, 3.0f);
    EXPECT_EQ(info.suggestedSphere->pitchDegrees, -1.5f);
    // The largest float is about 3.4e38, so 1e39 becomes infinity instead of an error. Callers
    // that need finite angles must check for themselves.
    EXPECT_EQ(info.suggestedSphere->rollDegrees, INFINITY); // beyond the float range

    // Mixes the plain name with the object forms of an enum and repeats "dng". The list must keep
    // both order and repeats, so four elements are expected and not three.
    auto caps =
        deserialize_worker_event(capabilities_line(R"(["dng",{"png":{}},{"jpg":null},"dng"])"));
    ASSERT_TRUE(caps) << to_text(caps.error());
    EXPECT_EQ(std::get<CapabilitiesEvent>(*caps).payload.outputFormats,
              (std::vector<OutputFormat>{OutputFormat::Dng, OutputFormat::Png, OutputFormat::Jpg,
                                         OutputFormat::Dng}));
}

} // namespace
