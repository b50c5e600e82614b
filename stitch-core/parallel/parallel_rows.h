#pragma once

// The engine's one door to the shared data-parallel pool (oneTBB). Callers split their image
// into bands themselves, so band edges never depend on the number of threads.

#include <cstdint>
#include <functional>

// Runs body(row) for every row in [begin, end), one task per row, and returns when all rows
// are done. The body must not throw; it may run on any pool thread, also the calling one.
void parallel_rows(uint32_t begin, uint32_t end, const std::function<void(uint32_t)>& body);

// Runs body(x0, x1) for consecutive column blocks [x0, x1) of `block` columns covering
// [0, width), one task per block, and returns when all are done. For passes whose rows read far
// apart in their sources: a task then walks a few rows over a short stretch of columns, so
// neighbouring rows reuse the same source memory while it is still in the caches.
void parallel_column_blocks(uint32_t width, uint32_t block,
                            const std::function<void(uint32_t, uint32_t)>& body);
