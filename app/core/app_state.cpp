/*
 * Looks up and takes entries from the shared maps by UUID, and retries the removal of a killed
 * worker's file. Both map accesses bring the value out inside the lock's body, so callers use it
 * after the lock is released. What `take_temporary` gives is what `clear_killed_export_file` works
 * on.
 */
#include "core/app_state.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

size_t UuidHash::operator()(const Uuid& id) const noexcept {
    // Random version-4 ids: their first bytes are already well spread.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Without the multiplication, every id with two equal halves would hash to 0.
    return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

std::expected<LoadedPair, std::string> lookup_pair(AppState& state, const Uuid& pair_id) {
    auto found = state.pairs.with([&](auto& pairs) -> std::optional<LoadedPair> {
        const auto it = pairs.find(pair_id);
        if (it == pairs.end()) return std::nullopt;
        return it->second;
    });
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::unexpected(std::string("The selected pair is no longer loaded"));
    return std::move(**found);
}

std::optional<TemporaryName> take_temporary(AppState& state, const Uuid& job_id) {
    auto taken = state.temporaries.with([&](auto& temporaries) -> std::optional<TemporaryName> {
        const auto it = temporaries.find(job_id);
        if (it == temporaries.end()) return std::nullopt;
        TemporaryName t = std::move(it->second);
        temporaries.erase(it);
        return t;
    });
    // A poisoned lock reads as no entry.
    return taken ? std::move(*taken) : std::nullopt;
}

void clear_killed_export_file(const TemporaryName& temporary, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const WorkerResult<void> removed = remove_unlocked_leftover(temporary);
        // Only a busy file is retried; success or another error ends the loop, and zero patience
        // means one attempt.
        const bool held = !removed && removed.error().detail == kTemporaryBusy;
        if (!held || std::chrono::steady_clock::now() >= deadline) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}
