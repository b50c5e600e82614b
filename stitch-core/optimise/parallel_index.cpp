/*
 * Spreads an index loop over TBB; body is called from several threads at once, in no fixed order,
 * except that a single index runs directly on the caller.
 */
#include "optimise/parallel_index.h"

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

void parallel_for_index(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    if (count == 1) {
        body(0);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                      [&](const tbb::blocked_range<size_t>& r) {
                          for (size_t i = r.begin(); i != r.end(); ++i)
                              body(i);
                      });
}
