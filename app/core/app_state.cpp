#include "core/app_state.h"

#include <cstring>
#include <optional>

size_t UuidHash::operator()(const Uuid& id) const noexcept {
    // Random version-4 ids: their first bytes are already well spread.
    uint64_t a = 0, b = 0;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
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
