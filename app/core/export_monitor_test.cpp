/*
 * Checks the line cutting and the relaying of worker output without a process or a main loop. The
 * first test feeds chunks through a buffer, flushes the tail and compares the lines in order; the
 * second passes lines to the relay with an emitter that records what it is given. Return values
 * show which events are terminal, and the record shows what the page would get.
 */
#include "core/export_monitor.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(ExportMonitor, CutsLinesAcrossChunks) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines; // every line given, in order, then the tail
    };
    // In the sixth case \xFF can never be UTF-8 and becomes U+FFFD, while \xC3 at the end of one
    // chunk joins \xA9 from the next into one valid character. In the last case the unfinished
    // \xE2\x82 gives a single U+FFFD, not one per byte.
    const std::vector<Case> cases = {
        {"two lines and the start of a third", {"a\nb\nc", "c\n"}, {"a", "b", "cc"}},
        {"no line feed", {"abc"}, {"abc"}},
        {"ends exactly at a line feed", {"abc\n"}, {"abc"}},
        {"carriage return stays", {"a\r\n"}, {"a\r"}},
        {"empty line", {"\n"}, {""}},
        {"bad UTF-8", {"a\xFF\xC3", "\xA9\n"}, {"a\xEF\xBF\xBD\xC3\xA9"}},
        {"bad UTF-8 in the tail", {"x\xE2\x82"}, {"x\xEF\xBF\xBD"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string buffer;
        std::vector<std::string> lines;
        for (const std::string& chunk : c.chunks)
            for (std::string& line : take_stdout_lines(buffer, chunk))
                lines.push_back(std::move(line));
        for (std::string& line : flush_stdout_tail(buffer))
            lines.push_back(std::move(line));
        EXPECT_EQ(lines, c.lines);
        EXPECT_TRUE(buffer.empty());
        // A second flush must give no line at all, not an empty one.
        EXPECT_TRUE(flush_stdout_tail(buffer).empty());
    }
}

TEST(ExportMonitor, RelaysLines) {
    std::vector<std::pair<std::string, std::string>> sent;
    const EmitEvent emit = [&](std::string_view name, std::string payload) {
        sent.emplace_back(std::string(name), std::move(payload));
    };
    const std::string job = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string other = "0f8fad5b-d9cb-469f-a165-70867728950e";
    EXPECT_FALSE(handle_export_line(emit, ""));
    EXPECT_FALSE(handle_export_line(emit, "not json"));
    // A known event that the export relay does not pass on: no page event, and not terminal.
    EXPECT_FALSE(handle_export_line(
        emit,
        R"({"event":"capabilities","request_id":")" + other +
            R"(","payload":{"gpuBackend":"x","rawSupport":true,"outputFormats":[],"maxOutputWidth":1}})"));
    // Another writer's key order: relayed in the worker's own order.
    EXPECT_FALSE(handle_export_line(
        emit, R"({"payload":{"message":"m","progress":7,"stage":"blend","jobId":")" + job +
                  R"("},"request_id":")" + other + R"(","event":"progress"})"));
    // Whitespace after the object, here a space and a "\r", does not spoil the line. This event
    // names no job, so the payload checked below has a null `jobId`.
    EXPECT_TRUE(handle_export_line(emit, R"({"event":"failed","request_id":")" + other +
                                             R"(","code":"write_failed","message":"Disk full"} )"
                                             "\r"));
    EXPECT_TRUE(handle_export_line(emit, R"({"event":"export_complete","request_id":")" + other +
                                             R"(","job_id":")" + other +
                                             R"(","destination":"/o.tif"})"));
    // Asserted because the indexing below needs three entries; the three dropped lines must have
    // added none.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].first, "job-progress");
    EXPECT_EQ(sent[0].second,
              R"({"jobId":")" + job + R"(","stage":"blend","progress":7,"message":"m"})");
    EXPECT_EQ(sent[1].second, R"({"jobId":null,"code":"write_failed","message":"Disk full"})");
    EXPECT_EQ(sent[2].second, R"({"jobId":")" + other + R"(","destination":"/o.tif"})");
}

} // namespace
