#pragma once

// The only state the back end keeps between commands: the pairs the page has inspected and the
// running export workers. Each map has its own lock, held for one lookup, insertion or removal
// and never together with the other or across a wait.

#include <expected>
#include <memory>
#include <string>
#include <unordered_map>

#include "core/guarded_value.h"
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
};

// A copy of the pair, or "The selected pair is no longer loaded", or the poisoned-lock text.
std::expected<LoadedPair, std::string> lookup_pair(AppState& state, const Uuid& pair_id);
