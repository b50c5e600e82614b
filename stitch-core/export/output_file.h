#pragma once

// The file every export writer streams into. Writes are checked one by one, and the file is only
// reported complete after its data reached the disk and close() succeeded, so a failure that
// shows only at flush or close never passes as success.
//
// Every kWriteBackBytes appended, the written range is handed to the kernel's write-back at once
// (without waiting for it): the disk then works while later parts are still being encoded, and
// the closing fsync has only the tail left instead of the whole file. That hand-over is a hint
// only; a write-back that fails is reported by the fsync, which still decides success.
//
// Paths are UTF-8 texts; a path containing a NUL character is refused with an Io error (the
// system would silently cut it there and write somewhere else).

#include <cstdint>
#include <span>
#include <string>

#include "export/temporary_file.h"
#include "protocol/worker_error.h"

enum class CreateMode : uint8_t {
    Exclusive, // fail when anything (file, directory or link) already exists at the path
    Truncate,  // create or truncate a regular file; a link at the path is not followed
};

inline constexpr uint64_t kWriteBackBytes = uint64_t{8} << 20;

// An open output file. Move-only; destroying it while still open closes it unchecked, which is
// right only on paths that are already failing.
struct OutputFile {
    int fd = -1;
    uint64_t position = 0;     // bytes written so far; writes only ever append
    uint64_t written_back = 0; // bytes already handed to the kernel's write-back
    std::string path;
    // A claimed file's exclusive flock, held through a duplicate of fd so that it outlives the
    // checked close in finish_output_file until the file is moved or removed. -1 when unclaimed.
    int lock_fd = -1;
    // A claimed file's folder and its name there: the file is renamed or removed through them,
    // whatever the length of the folder's path. -1 and empty when unclaimed.
    int dir_fd = -1;
    std::string name;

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
// What a finished file must survive. An export must survive a power cut once it has its name, so
// it is synced first; a preview is made again by the next request, and the rename alone already
// shows its readers a whole file.
enum class Durability { Synced, Replaceable };

// fsync (Synced only), then close; both checked. The file is closed afterwards whatever the
// result.
WorkerResult<void> finish_output_file(OutputFile& file, Durability durability = Durability::Synced);

// Temporary files of exports. The name is derived from the destination alone, so two exports to
// one destination meet at the same name; the lock tells a live writer's file from the leftover
// of a writer that died (locks die with their process).

// Removes an unlocked leftover at the name, then creates the file exclusively and locks it.
// Fails with Io, before anything is written, when another writer holds the file there.
WorkerResult<OutputFile> claim_temporary_file(const TemporaryName& temporary);
// The same for the file at path, in path's folder.
WorkerResult<OutputFile> claim_temporary_file(const std::string& path);
// Renames a claimed, finished file to destination, provided the temporary name still is the file
// this writer wrote (same device and inode); otherwise Io and the destination is left alone.
// A rename that fails (Io with the system's error) removes the file. Releases the lock.
WorkerResult<void> move_claimed_file(OutputFile& file, const std::string& destination);
// Removes a claimed file's name if it still is this writer's file; releases the lock. Failures
// are ignored: this runs on paths that are already failing.
void remove_claimed_file(OutputFile& file);
