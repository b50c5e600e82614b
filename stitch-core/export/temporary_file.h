#pragma once

// The temporary file an export writes before it is complete, shared by the export writer and by
// the desktop app, which clears a killed writer's file away. Both must name it alike, so the
// name is made here only.
//
// Name: "." + the destination's file name + ".part" in the destination's folder ("panorama"
// stands in for a file name that is missing or not valid UTF-8). When that name is longer than
// the folder's file system allows, "." + 16 hexadecimal digits of a hash of the file name +
// ".part" takes its place, so every legal destination has a temporary name. Work on the name goes
// through a descriptor of the folder, so a destination path near the system's path-length limit
// needs no longer path for its temporary file.
//
// A live writer holds an exclusive flock on its temporary file until it renames or removes it;
// locks die with their process, so an unlocked file at the name is a dead writer's leftover.

#include <filesystem>
#include <string>
#include <string_view>

#include "protocol/worker_error.h"

inline constexpr std::string_view kFallbackFileName = "panorama";

inline constexpr std::string_view kTemporaryBusy =
    "Another export is writing to the same destination; wait for it to finish or choose another "
    "file name";

struct TemporaryName {
    std::filesystem::path folder; // the destination's folder; "." when it names none
    std::string name;             // a file name in that folder
};

TemporaryName temporary_name_for(const std::filesystem::path& destination);

// Io "File name too long" when the destination's own name is longer than its folder's file
// system allows, or its path longer than the system takes: checked before an export renders, so
// such a name fails at once rather than after the whole render. (Its temporary name always fits.)
WorkerResult<void> check_destination_fits(const std::filesystem::path& destination);

// folder / name of temporary_name_for.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

// Removes what sits at name in the folder open at dir_fd (a file, a link, an empty folder) unless
// a live writer holds it locked: then Io with kTemporaryBusy. Nothing there is success.
WorkerResult<void> remove_unlocked_leftover_at(int dir_fd, const std::string& name);

// The same for a destination's temporary file; a folder that does not exist holds nothing.
WorkerResult<void> remove_unlocked_leftover(const TemporaryName& temporary);
