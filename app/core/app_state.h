#pragma once

// The only state the back end keeps between commands: the pairs the page has inspected and the
// running export workers. Each map has its own lock, held for one lookup, insertion or removal
// and never together with the other or across a wait.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/guarded_value.h"
#include "export/temporary_file.h"
#include "protocol/uuid.h"

struct ChildProcess;

// The two source paths exactly as the page gave them to inspect_pair.
struct LoadedPair {
    std::string up;
    std::string down;
};

struct UuidHash {
    size_t operator()(const Uuid& id) const noexcept;
};

struct AppState {
    GuardedValue<std::unordered_map<Uuid, LoadedPair, UuidHash>> pairs;
    GuardedValue<std::unordered_map<Uuid, std::shared_ptr<ChildProcess>, UuidHash>> jobs;
    // The temporary file each running export's worker writes, by job: a worker the app kills
    // cannot clear its file away itself.
    GuardedValue<std::unordered_map<Uuid, TemporaryName, UuidHash>> temporaries;
};

// Removes the job's temporary-file entry and gives it, when there was one.
std::optional<TemporaryName> take_temporary(AppState& state, const Uuid& job_id);

// Removes a killed export worker's temporary file once its lock has gone with the process,
// waiting up to `patience` for a worker that is still dying; a file some other writer holds
// locked stays.
void clear_killed_export_file(const TemporaryName& temporary,
                              std::chrono::milliseconds patience = {});

// A copy of the pair, or "The selected pair is no longer loaded", or the poisoned-lock text.
std::expected<LoadedPair, std::string> lookup_pair(AppState& state, const Uuid& pair_id);
