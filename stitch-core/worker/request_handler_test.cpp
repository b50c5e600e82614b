/*
 * Drives handle_request as the worker does, but with a sink that stores each event as its JSON
 * line, and compares those lines with the expected text. Most checks compare the whole list, so a
 * missing, extra or reordered event fails as surely as a wrong word. Failures come from real
 * causes, such as source files that do not exist or paths with a NUL, or from a routing step
 * passed in to throw or return an error. Tests that touch the disk work in a folder of their own
 * and remove it at the end.
 */
#include "worker/request_handler.h"

#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "protocol/event_json.h"

namespace {

namespace fs = std::filesystem;

// Parsed when the program starts and dereferenced unchecked, so the literals must be valid UUIDs.
// The expected JSON below repeats them as text, and both forms have to change together.
const Uuid kRequest = *parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kJob = *parse_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");

// Collects the events of one request as their JSON lines.
struct Recorder {
    std::vector<std::string> lines;
    EventSink sink() {
        // The sink captures this recorder by address, so the recorder must stay in place for as
        // long as the sink is used.
        return [this](WorkerEvent event) {
            std::string line;
            serialize_worker_event(event, line);
            lines.push_back(line);
        };
    }
};

// Runs the request through the normal routing and returns its events in the order they were sent.
std::vector<std::string> answer(WorkerRequest request) {
    Recorder recorder;
    handle_request(std::move(request), recorder.sink());
    return recorder.lines;
}

// The same, but with the given routing step in place of dispatch_request, so the version check and
// the real flows do not run.
std::vector<std::string> answer_with(WorkerRequest request, const RequestDispatcher& dispatch) {
    Recorder recorder;
    handle_request(std::move(request), recorder.sink(), dispatch);
    return recorder.lines;
}

// Ends after the comma that follows the request id. A test appends the job id, either kWithJob or
// "job_id":null, then the code, the message and the closing brace.
const std::string kFailedPrefix = R"({"event":"failed","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e",)";
const std::string kWithJob = R"("job_id":"7c9e6679-7425-40de-944b-e07fc1f90ae7",)";

// The version is the accepted one and the source paths do not exist, so the request passes the
// version check and fails later, once the destination's folder has been dealt with.
RenderPreviewRequest preview_to(const std::string& destination) {
    RenderPreviewRequest request;
    request.protocol_version = 3;
    request.request_id = kRequest;
    request.job_id = kJob;
    request.up_path = "/nonexistent/a_UP.JPG";
    request.down_path = "/nonexistent/a_DOWN.JPG";
    request.destination = destination;
    return request;
}

// The random UUID keeps repeated or parallel runs from sharing a folder, which matters to tests
// that expect it to be empty. The caller removes it.
fs::path fresh_dir(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("orb_handler_" + name + "_" + format_uuid(random_uuid_v4()));
    fs::create_directories(dir);
    return dir;
}

TEST(RequestHandler, CapabilitiesAnswer) {
    // The back end is the probe's answer on this machine ("vulkan" with lavapipe, else "cpu").
    EXPECT_EQ(answer(GetCapabilitiesRequest{3, kRequest}),
              std::vector<std::string>{
                  R"({"event":"capabilities","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"gpuBackend":")" +
                  probe_gpu() +
                  R"(","rawSupport":true,"outputFormats":["jpg","png","tiff","dng"],"maxOutputWidth":20000}})"});
}

TEST(RequestHandler, WrongProtocolVersionIsRefusedBeforeAnythingRuns) {
    // One version below the expected 3 here and one above it further down: the check wants
    // equality, not a minimum. A capabilities request has no job, hence the null.
    EXPECT_EQ(answer(GetCapabilitiesRequest{2, kRequest}),
              std::vector<std::string>{kFailedPrefix +
                                       R"("job_id":null,"code":"protocol_error","message":"Worker protocol error: Unsupported worker protocol 2; expected 3"})"});
    StartExportRequest export_request;
    export_request.protocol_version = 4;
    export_request.request_id = kRequest;
    export_request.job_id = kJob;
    EXPECT_EQ(answer(export_request),
              std::vector<std::string>{kFailedPrefix + kWithJob +
                                       R"("code":"protocol_error","message":"Worker protocol error: Unsupported worker protocol 4; expected 3"})"});

    // A preview with the wrong version creates no folder.
    const fs::path dir = fresh_dir("version");
    // The folder "new" is missing on purpose. If the version were checked after the preview's
    // folder is made, it would exist by the end.
    RenderPreviewRequest preview = preview_to((dir / "new" / "p.jpg").string());
    preview.protocol_version = 2;
    answer(preview);
    EXPECT_FALSE(fs::exists(dir / "new"));
    fs::remove_all(dir);
}

TEST(RequestHandler, PreviewFolderIsCreatedEvenWhenThePreviewFails) {
    const fs::path dir = fresh_dir("preview");
    // Two missing levels, "a" and "a/b", show that the whole chain of parents is created.
    const std::vector<std::string> lines = answer(preview_to((dir / "a" / "b" / "p.jpg").string()));
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b"));
    // Exactly one line means no progress was reported before the failure. This is an ASSERT
    // because the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 tests for a prefix. The code and message that follow are left open,
    // since this test is about the folder and not the wording.
    EXPECT_EQ(lines[0].rfind(kFailedPrefix + kWithJob, 0), 0u) << lines[0];

    // A folder that cannot be made: a file stands where it would go.
    std::ofstream(dir / "file") << "x";
    // "file" is a regular file, so creating "file/sub" fails with ENOTDIR, which is 20 on Linux.
    // The single line also shows that the preview is not attempted after that.
    EXPECT_EQ(answer(preview_to((dir / "file" / "sub" / "p.jpg").string())),
              std::vector<std::string>{kFailedPrefix + kWithJob +
                                       R"j("code":"io_error","message":"I/O error: Not a directory (os error 20)"})j"});
    fs::remove_all(dir);
}

TEST(RequestHandler, PathWithNulIsRefusedBeforeTheFileSystemIsTouched) {
    const fs::path dir = fresh_dir("nul");
    // The NUL is added as a counted string because a plain literal would end at it. Cut at the
    // NUL, this path would name "made" inside the test's folder.
    const std::string destination = (dir / "made").string() + std::string(1, '\0') + "/p.jpg";
    EXPECT_EQ(answer(preview_to(destination)),
              std::vector<std::string>{kFailedPrefix + kWithJob +
                                       R"("code":"io_error","message":"I/O error: file name contained an unexpected NUL byte"})"});
    // An empty folder shows that the truncated name "made" was not created either.
    EXPECT_TRUE(fs::is_empty(dir));
    fs::remove_all(dir);
}

// Inspection follows the probes' order: the UP file first, its extension before the NUL.
TEST(RequestHandler, InspectionRefusesNulInTheProbesOwnOrderAndWords) {
    struct Case {
        const char* name;
        std::string up, down;
        // Holds the end of the expected line without its closing brace, which the loop adds.
        std::string code_and_message;
    };
    const std::string nul(1, '\0');
    const Case cases[] = {
        {"JPEG path", "/a" + nul + "b.jpg", "/c.jpg",
         R"("code":"io_error","message":"I/O error: file name contained an unexpected NUL byte")"},
        {"DNG path", "/a" + nul + "b.dng", "/c.jpg",
         R"("code":"dng_decode_failed","message":"Could not decode DNG: DNG path contains a null byte")"},
        {"unsupported extension before the NUL", "/a" + nul + "b.tif", "/c.jpg",
         R"("code":"unsupported_format","message":"Unsupported input format: /a\u0000b.tif")"},
        {"UP first", "/missing/x.tif", "/a" + nul + "b.dng",
         R"("code":"unsupported_format","message":"Unsupported input format: /missing/x.tif")"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        InspectPairRequest inspect{3, kRequest, c.up, c.down};
        EXPECT_EQ(answer(inspect), std::vector<std::string>{kFailedPrefix + R"("job_id":null,)" +
                                                            c.code_and_message + "}"});
    }
}

TEST(RequestHandler, FaultsBecomeWorkerCrashAndTheNextRequestIsAnswered) {
    // Pairs a routing step that throws with the end of the message it should produce. The rows
    // cover a standard exception with its own text, a thrown int that has none, and bad_alloc.
    struct FaultCase {
        RequestDispatcher dispatch;
        std::string message_end;
    };
    const std::vector<FaultCase> cases = {
        {[](WorkerRequest, const CancelFlag&, const EventSink&) -> WorkerResult<void> {
             throw std::runtime_error("index out of bounds: the len is 3 but the index is 7");
         },
         "The gorvane panicked: index out of bounds: the len is 3 but the index is 7"},
        {[](WorkerRequest, const CancelFlag&, const EventSink&) -> WorkerResult<void> { throw 42; },
         "The gorvane panicked: unknown panic"},
        // Memory running out is told in words, never as the exception type's name.
        {[](WorkerRequest, const CancelFlag&, const EventSink&) -> WorkerResult<void> {
             throw std::bad_alloc();
         },
         "The gorvane panicked: out of memory while exporting the panorama"},
    };
    for (const FaultCase& c : cases) {
        // Capturing starts just before the request and is collected before any check, so the text
        // holds only what this case wrote.
        testing::internal::CaptureStderr();
        // The empty paths do not matter because the routing step throws at once. The request has
        // to be an export, though: its kind supplies "exporting the panorama" in the out-of-memory
        // row.
        const std::vector<std::string> lines = answer_with(StartExportRequest{3, kRequest, kJob, "", "", {}, {}}, c.dispatch);
        const std::string stderr_text = testing::internal::GetCapturedStderr();
        EXPECT_EQ(lines, std::vector<std::string>{kFailedPrefix + kWithJob +
                                                  R"("code":"worker_crash","message":"Worker protocol error: )" +
                                                  c.message_end + "\"}"});
        // The first 22 characters are "The gorvane panicked: ", which appears in the event but not
        // on standard error, so only the fault's own text is searched for.
        EXPECT_NE(stderr_text.find(c.message_end.substr(22)), std::string::npos) << stderr_text;
    }
    // Nothing is left behind: the next request is answered normally.
    EXPECT_EQ(answer(GetCapabilitiesRequest{3, kRequest}).size(), 1u);
}

TEST(RequestHandler, ErrorsOfADispatchAreCatalogued) {
    const RequestDispatcher cancelling = [](WorkerRequest, const CancelFlag& cancel,
                                            const EventSink&) -> WorkerResult<void> {
        // The routing step receives a flag that is not yet set.
        EXPECT_FALSE(cancel.load());
        // A returned error keeps its own code, "cancelled"; only a thrown exception becomes
        // "worker_crash".
        return std::unexpected(cancelled());
    };
    EXPECT_EQ(answer_with(InspectPairRequest{3, kRequest, "u", "d"}, cancelling),
              std::vector<std::string>{kFailedPrefix +
                                       R"("job_id":null,"code":"cancelled","message":"The operation was cancelled"})"});
}

TEST(RequestHandler, ProgressCallbackSendsPercentUnchanged) {
    Recorder recorder;
    // The sink needs a name here because the callback stores a reference to it; a temporary would
    // be gone before the first call.
    const EventSink sink = recorder.sink();
    const ProgressCallback progress = make_progress_callback(sink, kRequest, kJob);
    // 150 lies outside the usual 0 to 100 and must arrive as 150, which rules out clamping. The
    // quotes in the message check that the JSON escapes them.
    progress(ProgressStage::Blend, 150, "Blending \"seam\"");
    // An empty message is still written, as "message":"", and is not left out.
    progress(ProgressStage::Complete, 100, "");
    EXPECT_EQ(recorder.lines,
              (std::vector<std::string>{
                  R"({"event":"progress","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","stage":"blend","progress":150,"message":"Blending \"seam\""}})",
                  R"({"event":"progress","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","stage":"complete","progress":100,"message":""}})"}));
}

} // namespace
