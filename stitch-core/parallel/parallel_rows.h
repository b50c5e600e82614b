#pragma once

// The engine's one door to the shared data-parallel pool (oneTBB). Callers split their image
// into bands themselves, so band edges never depend on the number of threads.

#include <cstdint>
#include <functional>

// Runs body(row) for every row in [begin, end), one task per row, and returns when all rows
// are done. The body must not throw; it may run on any pool thread, also the calling one.
void parallel_rows(uint32_t begin, uint32_t end, const std::function<void(uint32_t)>& body);
