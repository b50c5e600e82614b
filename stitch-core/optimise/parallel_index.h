#pragma once

// The optimiser's one door to the shared thread pool. Work is split by index; every index
// writes only its own outputs, so results do not depend on the thread count or the split.

#include <cstddef>
#include <functional>

// Runs body(i) for every i in [0, count) and returns when all are done.
void parallel_for_index(size_t count, const std::function<void(size_t)>& body);
