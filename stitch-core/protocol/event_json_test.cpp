/*
 * Pins the exact JSON text of worker events, byte for byte. Events are built by hand, written
 * through line_of and compared with literal lines, so a changed key, member order or number form
 * fails here. The first test covers four of the six variants with a table; pair_inspected and
 * preview_ready have tests of their own because their payloads hold optional and nested records.
 */
#include "protocol/event_json.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The expected lines hold this identifier in lower case, which shows that the writer does not keep
// the spelling it was read from. The dereference needs a parse that succeeded, so the literal must
// be a valid UUID.
const Uuid kRequest = *parse_uuid("0F8FAD5B-D9CB-469F-A165-70867728950E"); // read in upper case
const Uuid kJob = *parse_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// The serializer appends to its argument, so a fresh string is needed for each event.
std::string line_of(const WorkerEvent& event) {
    std::string out;
    serialize_worker_event(event, out);
    return out;
}

TEST(EventJson, EveryVariantInFixedOrder) {
    Capabilities capabilities{"cpu", true, {OutputFormat::Jpg, OutputFormat::Png, OutputFormat::Tiff, OutputFormat::Dng}, 20000};
    // Expected lines are raw strings: the \n in them is a reverse solidus and an n, while
    // "line\none" in the record holds a real line feed. Likewise C:\\out in the record is one
    // reverse solidus, which the writer doubles. The first row shows an absent job written as null
    // instead of being left out.
    const std::vector<std::pair<WorkerEvent, std::string>> cases = {
        {FailedEvent{kNilUuid, std::nullopt, ErrorCode::ProtocolError, "Invalid encoded request: Invalid padding"},
         R"({"event":"failed","request_id":"00000000-0000-0000-0000-000000000000","job_id":null,"code":"protocol_error","message":"Invalid encoded request: Invalid padding"})"},
        {FailedEvent{kRequest, kJob, ErrorCode::WorkerCrash, "line\none"},
         R"({"event":"failed","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","job_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","code":"worker_crash","message":"line\none"})"},
        {ProgressEvent{kRequest, JobProgress{kJob, ProgressStage::Complete, 100, "Done"}},
         R"({"event":"progress","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","stage":"complete","progress":100,"message":"Done"}})"},
        {CapabilitiesEvent{kRequest, capabilities},
         R"({"event":"capabilities","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"gpuBackend":"cpu","rawSupport":true,"outputFormats":["jpg","png","tiff","dng"],"maxOutputWidth":20000}})"},
        {ExportCompleteEvent{kRequest, kJob, "C:\\out\\pano.tif"},
         R"({"event":"export_complete","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","job_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","destination":"C:\\out\\pano.tif"})"},
    };
    for (const auto& [event, text] : cases) EXPECT_EQ(line_of(event), text);
}

TEST(EventJson, PairInfoWithJpegAndDngSources) {
    PairInfo info;
    info.pairId = kJob;
    info.up = SourceInfo{"/a/DJI_0001_UP.JPG", SourceRole::Up, SourceFormat::Jpeg, 4000, 3000, 8,
                         std::nullopt, false, std::nullopt, std::nullopt};
    // The NAN given for iso has no JSON number form and comes out as null, just like the absent
    // iso of the other source. A reader cannot tell the two apart.
    info.down = SourceInfo{"/a/DJI_0001_DOWN.DNG", SourceRole::Down, SourceFormat::Dng, 64, 64, 16,
                           "DJI Test", true, NAN, -0.5f};
    info.warnings = {"first \"quoted\"", "second"};
    info.recommendedWidth = 7680;
    info.dngEligible = false;
    EXPECT_EQ(line_of(PairInspectedEvent{kRequest, info}),
              R"({"event":"pair_inspected","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"pairId":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)"
              R"("up":{"path":"/a/DJI_0001_UP.JPG","role":"up","format":"jpeg","width":4000,"height":3000,"bitDepth":8,"camera":null,"rawCapable":false,"iso":null,"baselineExposureEv":null},)"
              R"("down":{"path":"/a/DJI_0001_DOWN.DNG","role":"down","format":"dng","width":64,"height":64,"bitDepth":16,"camera":"DJI Test","rawCapable":true,"iso":null,"baselineExposureEv":-0.5},)"
              R"("warnings":["first \"quoted\"","second"],"recommendedWidth":7680,"dngEligible":false,"suggestedSphere":null}})");

    // Changes the same record to reach the forms not seen above: an empty list is written as [],
    // and a present sphere as an object.
    info.warnings.clear();
    // 12.3f must come out as 12.3, the shortest text that gives the same float, and not with the
    // digits of its double value. Whole numbers keep ".0", and negative zero keeps its sign.
    info.suggestedSphere = SphereRotation{12.3f, -0.0f, 180.0f};
    const std::string line = line_of(PairInspectedEvent{kRequest, info});
    // Searching for fragments is enough here, since the rest of the line was compared in full
    // above.
    EXPECT_NE(line.find(R"("warnings":[],)"), std::string::npos);
    EXPECT_NE(line.find(R"("suggestedSphere":{"yawDegrees":12.3,"pitchDegrees":-0.0,"rollDegrees":180.0}})"),
              std::string::npos);
}

TEST(EventJson, PreviewInfoWithAndWithoutColour) {
    PreviewInfo preview{"/tmp/p.jpg", 2048, 1024, false, 0.5f, -1.25f, 0.0f, "natural", std::nullopt};
    // Ends right after the last key, so each case adds its value of suggestedColor and the closing
    // braces: two after null, for payload and event, and three after the colour object's members.
    const std::string prefix =
        R"({"event":"preview_ready","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"path":"/tmp/p.jpg","width":2048,"height":1024,"usedGpu":false,"appliedDownYaw":0.5,"appliedDownRoll":-1.25,"appliedBaseExposureEv":0.0,"renderProfileId":"natural","suggestedColor":)";
    EXPECT_EQ(line_of(PreviewReadyEvent{kRequest, preview}), prefix + "null}}");
    // Members not set here keep their defaults, which the expected text shows as version 2 and
    // 0.0.
    ColorAdjustments color;
    color.exposureEv = 0.7f;
    // Infinity is written as null, as NaN is. Such a colour does not read back, because the event
    // reader refuses null for a float inside it.
    color.noiseReduction = INFINITY;
    preview.suggestedColor = color;
    EXPECT_EQ(line_of(PreviewReadyEvent{kRequest, preview}),
              prefix +
                  R"({"version":2,"exposureEv":0.7,"brightness":0.0,"contrast":0.0,"highlights":0.0,"shadows":0.0,"saturation":0.0,"vibrance":0.0,"warmth":0.0,"tint":0.0,"clarity":0.0,"sharpening":0.0,"noiseReduction":null}}})");
}

} // namespace
