#pragma once

// The file every export writer streams into. Writes are checked one by one, and the file is only
// reported complete after its data reached the disk and close() succeeded, so a failure that
// shows only at flush or close never passes as success.
//
// Paths are UTF-8 texts; a path containing a NUL character is refused with an Io error (the
// system would silently cut it there and write somewhere else).

#include <cstdint>
#include <span>
#include <string>

#include "protocol/worker_error.h"

enum class CreateMode : uint8_t {
    Exclusive, // fail when anything (file, directory or link) already exists at the path
    Truncate,  // create or truncate a regular file; a link at the path is not followed
};

// An open output file. Move-only; destroying it while still open closes it unchecked, which is
// right only on paths that are already failing.
struct OutputFile {
    int fd = -1;
    uint64_t position = 0; // bytes written so far; writes only ever append
    std::string path;

    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();
};

WorkerResult<OutputFile> create_output_file(const std::string& path, CreateMode mode);
// Appends all of bytes at the current position (retrying short writes and EINTR).
WorkerResult<void> write_bytes(OutputFile& file, std::span<const uint8_t> bytes);
// Overwrites bytes at an earlier offset; the append position is unchanged.
WorkerResult<void> write_bytes_at(OutputFile& file, uint64_t offset,
                                  std::span<const uint8_t> bytes);
// fsync, then close; both checked. The file is closed afterwards whatever the result.
WorkerResult<void> finish_output_file(OutputFile& file);
