/*
 * Turns a row range or a width into TBB tasks and returns when they are done. A grain of 1 with
 * the simple partitioner splits down to single indices, so the division of work is the same on any
 * thread count.
 */
#include "parallel/parallel_rows.h"

#include <algorithm>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/partitioner.h>

void parallel_rows(uint32_t begin, uint32_t end, const std::function<void(uint32_t)>& body) {
    if (end <= begin) return;
    if (end - begin == 1) {
        body(begin);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(begin, end, 1),
        [&](const tbb::blocked_range<uint32_t>& rows) {
            for (uint32_t y = rows.begin(); y != rows.end(); ++y)
                body(y);
        },
        tbb::simple_partitioner());
}

void parallel_column_blocks(uint32_t width, uint32_t block,
                            const std::function<void(uint32_t, uint32_t)>& body) {
    if (width == 0) return;
    block = std::max(block, 1u);
    // Rounds up without overflowing: width 10 in blocks of 4 gives 9 / 4 + 1 = 3, the last being
    // [8, 10).
    const uint32_t blocks = (width - 1) / block + 1;
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(0, blocks, 1),
        [&](const tbb::blocked_range<uint32_t>& r) {
            for (uint32_t b = r.begin(); b != r.end(); ++b)
                body(b * block, std::min(width, b * block + std::min(block, width - b * block)));
        },
        tbb::simple_partitioner());
}
