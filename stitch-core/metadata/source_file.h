#pragma once

// Opening a source file for reading. Every reader of a source (header, XMP packet, decode) opens
// through here, so a name that is not a regular file (a FIFO, a link to a terminal or to the
// worker's own standard input, a device, a folder) is refused at once instead of blocking the
// worker in open or read for ever.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "protocol/worker_error.h"

// A read-only descriptor of a regular file; Io with the system's text when the file cannot be
// opened, "Is a directory" for a folder, kNotRegularFile for anything else that is not a regular
// file, and the NUL refusal for a path holding a NUL character. The caller closes the descriptor.
WorkerResult<int> open_source_file(const std::string& path);

inline constexpr std::string_view kNotRegularFile =
    "Not a regular file (a pipe, socket or device cannot be read as an image)";

// For readers that open the file themselves (LibRaw): Io when path opens but is not a regular
// file; nothing when it is one or cannot be opened at all, which the reader's own open reports.
WorkerResult<void> refuse_special_file(const std::string& path);

struct CloseSourceFile {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using SourceFile = std::unique_ptr<std::FILE, CloseSourceFile>;

// The same as a buffered stream.
WorkerResult<SourceFile> open_source_stream(const std::string& path);

// Reads exactly n bytes; false at the end of the file. A read error is remembered in the stream.
bool read_exact(std::FILE* f, uint8_t* dst, size_t n);

// A source's bytes in order through one buffer, for walks that pass over far more than they read
// (a JPEG's segments before its frame): a skip only moves `pos`, and the file is read a buffer
// at a time, so a walk costs system calls by the bytes it reads, never by the segments it passes.
// It reads with pread from a descriptor its caller keeps open, whose own offset it leaves alone.
// A byte source for the shared JPEG marker walk (native/jpeg_markers.h).
struct SourceBytes {
    int fd = -1;
    uint64_t size = UINT64_MAX; // the file's size where known: nothing is read from there on
    uint64_t pos = 0;           // of the next byte; a walk may set it past what it skips
    int error = 0;              // errno of a failed read; 0 while none failed
    std::array<uint8_t, 1 << 16> buf{};
    uint64_t buf_start = 0;
    size_t buf_len = 0;

    // The next byte, or -1 at the end of the file or on a read error.
    int next() {
        if ((pos < buf_start || pos >= buf_start + buf_len) && !fill()) return -1;
        return buf[pos++ - buf_start];
    }
    uint64_t position() const { return pos; }
    // The next n bytes into dst; false when the file ends (or a read fails) before them.
    bool read(uint8_t* dst, size_t n);
    // Reads the buffer from `pos` on; false at the end of the file or on a read error.
    bool fill();
};
