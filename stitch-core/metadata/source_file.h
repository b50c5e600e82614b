#pragma once

// Opening a source file for reading. Every reader of a source (header, XMP packet, decode) opens
// through here, so a name that is not a regular file (a FIFO, a link to a terminal or to the
// worker's own standard input, a device, a folder) is refused at once instead of blocking the
// worker in open or read for ever.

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
