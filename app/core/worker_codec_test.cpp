/*
 * Checks the text sent to a worker, the events read back from its output, and the JSON written for
 * the page. Expected texts are spelled out in full, so a change in key order, escaping or error
 * wording shows up as a failure. The output cases are built from two sample event lines, one of
 * progress and one of failure.
 */
#include "core/worker_codec.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/page_payloads.h"
#include "protocol/base64.h"
#include "protocol/request_decode.h"

namespace {

const Uuid kRequest = *parse_uuid("0f8fad5b-d9cb-469f-a165-70867728950e");
const Uuid kJob = *parse_uuid("7c9e6679-7425-40de-944b-e07fc1f90ae7");
// Has a null job_id, so the event reader must accept a failure that belongs to no job.
const std::string kFailed =
    R"({"event":"failed","request_id":"00000000-0000-0000-0000-000000000000","job_id":null,"code":"io_error","message":"m"})";
const std::string kProgress =
    R"({"event":"progress","request_id":"0f8fad5b-d9cb-469f-a165-70867728950e","payload":{"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","stage":"decode","progress":10,"message":"Decoding"}})";

TEST(WorkerCodec, EncodesTheRequestAsBase64Json) {
    auto text = encode_worker_request(GetCapabilitiesRequest{3, kRequest});
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "eyJhY3Rpb24iOiJnZXRfY2FwYWJpbGl0aWVzIiwicHJvdG9jb2xfdmVyc2lvbiI6MywicmVxdWVzd"
                     "F9pZCI6IjBmOGZhZDViLWQ5Y2ItNDY5Zi1hMTY1LTcwODY3NzI4OTUwZSJ9");
    // The way back: the text must decode to bytes that the request reader accepts.
    auto bytes = decode_base64(*text);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(deserialize_worker_request(std::span<const uint8_t>(*bytes)));
    EXPECT_EQ(encode_worker_request(GetCapabilitiesRequest{3, kRequest}), text); // same text twice

    // The byte C0 can never occur in valid UTF-8, so the second path alone makes the whole request
    // fail.
    EXPECT_EQ(encode_worker_request(InspectPairRequest{3, kRequest, "/a", "/b\xC0"}).error(),
              "path contains invalid UTF-8 characters");
}

TEST(WorkerCodec, ParsesOutputLines) {
    struct Case {
        const char* name;
        std::string output;
        size_t events;
    };
    // Each row gives a name for the failure trace, the output, and the number of events expected.
    // The second row holds U+00A0 and U+2003, which only a Unicode-aware trim treats as blank. The
    // last row has the shape run_worker produces, with an extra line feed after each line.
    const std::vector<Case> cases = {
        {"nothing", "", 0},
        {"blank and Unicode white space", "\n \t\n\xC2\xA0\xE2\x80\x83\r\n\n", 0},
        {"one line", kProgress + "\n", 1},
        {"CRLF", kProgress + "\r\n" + kFailed + "\r\n", 2},
        {"last line without LF", kProgress + "\n\n" + kFailed, 2},
        {"added line feeds between lines", kProgress + "\n\n" + kFailed + "\n\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = parse_worker_output(c.output);
        ASSERT_TRUE(events) << events.error();
        EXPECT_EQ(events->size(), c.events);
    }
    // A bad line anywhere fails the whole read, also after a terminal event.
    EXPECT_EQ(parse_worker_output(kFailed + "\nSegfault\n").error(),
              "expected value at line 1 column 1");
    EXPECT_EQ(parse_worker_output(kFailed + "\n" + kFailed + " x\n").error(),
              "trailing characters at line 1 column " + std::to_string(kFailed.size() + 2));
    // A carriage return alone is not a line end; it is white space to the reader.
    EXPECT_TRUE(parse_worker_output(kFailed + "\r\r\n"));
}

TEST(PagePayloads, FixedKeyOrder) {
    // The argument holds a real tab, while the raw literal expects a backslash and a t, so this
    // also checks escaping.
    EXPECT_EQ(write_job_failed_payload(std::nullopt, ErrorCode::WorkerCrash, "gone\t"),
              R"({"jobId":null,"code":"worker_crash","message":"gone\t"})");
    EXPECT_EQ(
        write_job_failed_payload(kJob, ErrorCode::Cancelled, ""),
        R"({"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","code":"cancelled","message":""})");
    EXPECT_EQ(
        write_job_complete_payload(kJob, "C:\\out\\p\xC3\xA9.jpg"),
        R"({"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","destination":"C:\\out\\pé.jpg"})");
    EXPECT_EQ(write_about_payload("0.1.0"), R"({"version":"0.1.0"})");
    EXPECT_EQ(write_start_export_reply(kJob),
              R"({"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7"})");
    EXPECT_EQ(
        write_job_progress_payload(JobProgress{kJob, ProgressStage::Encode, 100, "x"}),
        R"({"jobId":"7c9e6679-7425-40de-944b-e07fc1f90ae7","stage":"encode","progress":100,"message":"x"})");
}

} // namespace
