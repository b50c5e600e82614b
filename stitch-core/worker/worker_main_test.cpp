// Standard-input mode under memory pressure. This test program replaces the global allocator with
// one that refuses any single allocation above a limit, so running out of memory while a line is
// held or decoded can be provoked at will; it is built on its own for that reason.

#include "worker/worker_main.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "worker/event_writer.h"

namespace {

std::atomic<size_t> g_allocation_limit{SIZE_MAX};

void* limited_allocation(size_t n) {
    if (n > g_allocation_limit.load(std::memory_order_relaxed)) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}

} // namespace

void* operator new(size_t n) {
    return limited_allocation(n);
}
void* operator new[](size_t n) {
    return limited_allocation(n);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

const std::string kId = "0f8fad5b-d9cb-469f-a165-70867728950e";
// A small request answered without touching files or the GPU: the old protocol is refused.
const std::string kOldProtocol =
    R"({"action":"get_capabilities","protocol_version":2,"request_id":")" + kId + R"("})";
const std::string kOldProtocolAnswer =
    R"({"event":"failed","request_id":")" + kId +
    R"(","job_id":null,"code":"protocol_error","message":"Worker protocol error: Unsupported )"
    R"(worker protocol 2; expected 3"})";
const std::string kOutOfMemory =
    R"({"event":"failed","request_id":"00000000-0000-0000-0000-000000000000","job_id":null,)"
    R"("code":"worker_crash","message":"Worker protocol error: The gorvane panicked: )"
    R"(out of memory while reading the request"})";

// Runs the stream over input with single allocations limited to `limit` bytes; the event lines.
std::vector<std::string> answer_stream(const std::string& input, size_t limit) {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::fflush(in);
    ::lseek(fileno(in), 0, SEEK_SET);
    {
        EventWriter writer;
        writer.fd = fileno(out);
        g_allocation_limit = limit;
        answer_request_stream(writer, fileno(in));
        g_allocation_limit = SIZE_MAX;
    }
    std::string text(static_cast<size_t>(::lseek(fileno(out), 0, SEEK_END)), '\0');
    ::pread(fileno(out), text.data(), text.size(), 0);
    std::fclose(in);
    std::fclose(out);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
         start = end + 1)
        lines.push_back(text.substr(start, end - start));
    return lines;
}

std::string many_values_request(size_t count) {
    std::string pad;
    pad.reserve(2 * count);
    for (size_t i = 0; i < count; ++i)
        pad += i == 0 ? "1" : ",1";
    return R"({"action":"get_capabilities","protocol_version":2,"request_id":")" + kId +
           R"(","pad":[)" + pad + "]}";
}

} // namespace

TEST(RequestStream, RunningOutOfMemoryOnALineIsAFaultAndTheNextLineIsAnswered) {
    constexpr size_t kLimit = 4 << 20;
    struct Case {
        const char* name;
        std::string line;
    };
    const Case cases[] = {
        // 1M values need 16 MB of buffered values: decoding fails.
        {"values of a request", many_values_request(1'000'000)},
        // 6 MB cannot even be held as one line.
        {"the line itself", R"({"pad":")" + std::string(6 << 20, 'x') + R"("})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines =
            answer_stream(kOldProtocol + "\n" + c.line + "\n" + kOldProtocol + "\n", kLimit);
        EXPECT_EQ(lines,
                  (std::vector<std::string>{kOldProtocolAnswer, kOutOfMemory, kOldProtocolAnswer}));
    }
    // Without the limit the same lines are read and decoded.
    EXPECT_EQ(answer_stream(many_values_request(1'000'000) + "\n", SIZE_MAX),
              std::vector<std::string>{kOldProtocolAnswer});
}

TEST(RequestStream, SplitsLinesAcrossReadsAndKeepsTheLastLineWithoutNewline) {
    // Lines longer than one read, and line ends at every place of a read.
    const std::string padded = many_values_request(70'000); // about 140 kB: three reads
    const auto lines =
        answer_stream(padded + "\r\n\n  \n" + padded + "\n" + kOldProtocol, SIZE_MAX);
    EXPECT_EQ(lines, (std::vector<std::string>{kOldProtocolAnswer, kOldProtocolAnswer,
                                               kOldProtocolAnswer}));
}
