#include "parallel/parallel_rows.h"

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
            for (uint32_t y = rows.begin(); y != rows.end(); ++y) body(y);
        },
        tbb::simple_partitioner());
}
