#include "parallel/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <stdexcept>
#include <string_view>

#include <unistd.h>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/partitioner.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

namespace {

// Set for good once the pool could not start a thread.
std::atomic<bool> start_failed{false};
std::terminate_handler earlier_terminate_handler = nullptr;

// TBB's own words when pthread_create refuses it a thread.
bool is_start_failure(const std::runtime_error& error) {
    return std::string_view(error.what()).starts_with("pthread_create has failed");
}

bool is_start_failure(std::exception_ptr fault) {
    try {
        if (fault) std::rethrow_exception(fault);
    } catch (const std::runtime_error& error) {
        return is_start_failure(error);
    } catch (...) {
    }
    return false;
}

// TBB also starts pool threads from pool threads, and there throws its failure past every handler
// of ours. Such a thread is between tasks (it starts others before it takes any work), so it
// holds nothing the pool waits for: it stays here for good, and the pool goes on without it.
[[noreturn]] void on_terminate() {
    if (::gettid() != ::getpid() && is_start_failure(std::current_exception())) {
        start_failed.store(true);
        for (;;)
            ::pause();
    }
    if (earlier_terminate_handler != nullptr) earlier_terminate_handler();
    std::abort();
}

void throw_if_start_failed() {
    if (start_failed.load()) throw std::bad_alloc();
}

// One call that runs work on the pool. Started from the calling thread, a pool thread that cannot
// start throws out of the call (TBB finishes or cancels the call's work first); started from a
// pool thread, it is only seen once the call returns.
template <class Call> void on_the_pool(Call&& call) {
    throw_if_start_failed();
    try {
        call();
    } catch (const std::runtime_error& error) {
        if (!is_start_failure(error)) throw;
        start_failed.store(true);
    }
    throw_if_start_failed();
}

} // namespace

void report_pool_start_failures_as_out_of_memory() {
    earlier_terminate_handler = std::set_terminate(on_terminate);
}

void parallel_rows(uint32_t begin, uint32_t end, const std::function<void(uint32_t)>& body) {
    if (end <= begin) return;
    if (end - begin == 1) {
        body(begin);
        return;
    }
    on_the_pool([&] {
        tbb::parallel_for(
            tbb::blocked_range<uint32_t>(begin, end, 1),
            [&](const tbb::blocked_range<uint32_t>& rows) {
                for (uint32_t y = rows.begin(); y != rows.end(); ++y)
                    body(y);
            },
            tbb::simple_partitioner());
    });
}

void parallel_bands(uint32_t height, uint32_t rows_per_band,
                    const std::function<void(uint32_t, uint32_t)>& body) {
    if (height == 0) return;
    rows_per_band = std::max(rows_per_band, 1u);
    const uint32_t bands = (height - 1) / rows_per_band + 1;
    const auto band = [&](uint32_t b) {
        const uint32_t first = b * rows_per_band;
        body(first, first + std::min(rows_per_band, height - first));
    };
    if (bands == 1) {
        band(0);
        return;
    }
    on_the_pool([&] { tbb::parallel_for(uint32_t{0}, bands, band); });
}

void parallel_column_blocks(uint32_t width, uint32_t block,
                            const std::function<void(uint32_t, uint32_t)>& body) {
    if (width == 0) return;
    block = std::max(block, 1u);
    const uint32_t blocks = (width - 1) / block + 1;
    on_the_pool([&] {
        tbb::parallel_for(
            tbb::blocked_range<uint32_t>(0, blocks, 1),
            [&](const tbb::blocked_range<uint32_t>& r) {
                for (uint32_t b = r.begin(); b != r.end(); ++b)
                    body(b * block,
                         std::min(width, b * block + std::min(block, width - b * block)));
            },
            tbb::simple_partitioner());
    });
}

void parallel_for_index(size_t count, const std::function<void(size_t)>& body) {
    if (count == 0) return;
    if (count == 1) {
        body(0);
        return;
    }
    on_the_pool([&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, count),
                          [&](const tbb::blocked_range<size_t>& r) {
                              for (size_t i = r.begin(); i != r.end(); ++i)
                                  body(i);
                          });
    });
}

void run_beside(const std::function<void()>& beside, const std::function<void()>& here) {
    on_the_pool([&] {
        tbb::task_group group;
        // Should starting the side task fail, the group cancels and joins it as it goes.
        group.run(beside);
        // The side task may touch what `here`'s caller owns: join it on every way out. When both
        // threw, `here`'s exception is the one that goes on.
        try {
            here();
        } catch (...) {
            try {
                group.wait();
            } catch (...) {
            }
            throw;
        }
        group.wait();
    });
}

struct thread_pool_detail::StartedTask {
    tbb::task_group group;
};

void thread_pool_detail::StartedTaskRelease::operator()(StartedTask* task) const noexcept {
    // The body may still write into its owner, which goes once this returns.
    try {
        task->group.wait();
    } catch (...) {
    }
    delete task;
}

thread_pool_detail::StartedTaskHandle
thread_pool_detail::start_on_pool(std::function<void()> body) {
    StartedTaskHandle task(new StartedTask);
    on_the_pool([&] {
        try {
            task->group.run(std::move(body));
        } catch (...) {
            // Not run for nothing when the handle joins it on the way out.
            task->group.cancel();
            throw;
        }
    });
    return task;
}

void thread_pool_detail::wait_for(StartedTask& task) {
    on_the_pool([&] { task.group.wait(); });
}

void run_with_max_threads(unsigned max_threads, const std::function<void()>& body) {
    tbb::global_control cap(tbb::global_control::max_allowed_parallelism,
                            std::max(max_threads, 1u));
    body();
}

bool thread_pool_detail::run_in_order(uint32_t count, unsigned max_threads,
                                      const std::function<Item(uint32_t)>& make,
                                      const std::function<bool(uint32_t, void*)>& take) {
    // The input stage may run on another thread than the taking one; it reads only this flag.
    std::atomic<bool> stopped{false};
    uint32_t next = 0;
    uint32_t taken = 0;
    const auto start = [&](tbb::flow_control& fc) -> uint32_t {
        if (next == count || stopped.load(std::memory_order_relaxed)) {
            fc.stop();
            return 0;
        }
        return next++;
    };
    const auto work = [&](uint32_t k) { return std::make_pair(k, make(k)); };
    const auto finish = [&](const std::pair<uint32_t, Item>& item) {
        if (stopped.load(std::memory_order_relaxed)) return;
        if (take(item.first, item.second.get()))
            ++taken;
        else
            stopped.store(true, std::memory_order_relaxed);
    };
    tbb::task_arena arena(max_threads == 0 ? tbb::task_arena::automatic
                                           : static_cast<int>(max_threads));
    on_the_pool([&] {
        arena.execute([&] {
            tbb::parallel_pipeline(
                2 * static_cast<size_t>(arena.max_concurrency()),
                tbb::make_filter<void, uint32_t>(tbb::filter_mode::serial_in_order, start) &
                    tbb::make_filter<uint32_t, std::pair<uint32_t, Item>>(
                        tbb::filter_mode::parallel, work) &
                    tbb::make_filter<std::pair<uint32_t, Item>, void>(
                        tbb::filter_mode::serial_in_order, finish));
        });
    });
    return taken == count;
}
