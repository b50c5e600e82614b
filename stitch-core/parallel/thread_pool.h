#pragma once

// The engine's data-parallel thread pool (oneTBB) behind plain functions: every parallel loop of
// the worker, and all work it runs beside its own thread, goes through this header, and
// thread_pool.cpp is the only file that includes TBB.
//
// Shared rules: the loops return when all work is done; bodies may run on any pool thread, also
// the calling one. Work is split by the caller's sizes alone (bands, indices, items), never by the
// number of threads, so results are the same on every machine. Bodies do not throw by design; an
// exception that escapes one anyway is carried to the calling thread. Once the pool could not
// start a thread (see report_pool_start_failures_as_out_of_memory), every call of this header
// that runs work on the pool throws std::bad_alloc, when it returns or as soon as it is made.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// The pool's threads are started as work first needs them, some by threads of the pool itself, and
// a thread that cannot be started (memory, or the process's share of threads, ran out) would end
// the process from there. From this call on it does not: the pool goes on without that thread,
// and its failure reaches the pool's callers as std::bad_alloc, memory having run out. The program
// calls this once, before it uses the pool.
void report_pool_start_failures_as_out_of_memory();

// Runs body(row) for every row in [begin, end), one task per row.
void parallel_rows(uint32_t begin, uint32_t end, const std::function<void(uint32_t)>& body);

// Runs body(first, end) for the bands [first, end) of `rows_per_band` rows covering [0, height),
// one task per band; the last band may be shorter.
void parallel_bands(uint32_t height, uint32_t rows_per_band,
                    const std::function<void(uint32_t, uint32_t)>& body);

// Runs body(x0, x1) for consecutive column blocks [x0, x1) of `block` columns covering
// [0, width), one task per block. For passes whose rows read far apart in their sources: a task
// then walks a few rows over a short stretch of columns, so neighbouring rows reuse the same
// source memory while it is still in the caches.
void parallel_column_blocks(uint32_t width, uint32_t block,
                            const std::function<void(uint32_t, uint32_t)>& body);

// Runs body(i) for every i in [0, count); every index writes only its own outputs.
void parallel_for_index(size_t count, const std::function<void(size_t)>& body);

// Runs `beside` on the pool while `here` runs on the calling thread, and returns when both are
// done, also when either throws: the exception then goes on after the join (`here`'s when both
// threw).
void run_beside(const std::function<void()>& beside, const std::function<void()>& here);

namespace thread_pool_detail {
// One body started on the pool; releasing the handle waits for the body first.
struct StartedTask;
struct StartedTaskRelease {
    void operator()(StartedTask* task) const noexcept;
};
using StartedTaskHandle = std::unique_ptr<StartedTask, StartedTaskRelease>;
// `body` must not throw.
StartedTaskHandle start_on_pool(std::function<void()> body);
// Returns once the body has run; on the calling thread when no pool thread has taken it yet.
void wait_for(StartedTask& task);
} // namespace thread_pool_detail

// A body started on the pool at once, whose result the starting thread takes later while it goes
// on with its own work in between: get() waits for the body, then returns what it returned or
// throws what it threw; call it once. Dropped untaken, it still waits for the body, whose result
// or exception is then lost. The body writes into this record, which therefore stays in place.
template <class T> class StartedAhead {
  public:
    template <class Body>
    explicit StartedAhead(Body body)
        : task_(thread_pool_detail::start_on_pool([this, body = std::move(body)]() mutable {
              try {
                  result_.emplace(body());
              } catch (...) {
                  fault_ = std::current_exception();
              }
          })) {}
    StartedAhead(const StartedAhead&) = delete;
    StartedAhead& operator=(const StartedAhead&) = delete;

    T get() {
        thread_pool_detail::wait_for(*task_);
        if (fault_) std::rethrow_exception(fault_);
        return std::move(*result_);
    }

  private:
    std::optional<T> result_;
    std::exception_ptr fault_;
    // Declared last: made once the others exist, released (after the wait) before them.
    thread_pool_detail::StartedTaskHandle task_;
};

// Caps the whole pool at max_threads while body runs (tests and benchmarks that compare one
// thread with many).
void run_with_max_threads(unsigned max_threads, const std::function<void()>& body);

namespace thread_pool_detail {
// One item between the stages of the ordered pipeline, type-erased.
using Item = std::shared_ptr<void>;
bool run_in_order(uint32_t count, unsigned max_threads, const std::function<Item(uint32_t)>& make,
                  const std::function<bool(uint32_t, void*)>& take);
} // namespace thread_pool_detail

// The ordered pipeline: make(k) runs for k in [0, count) on up to max_threads threads (0 = all
// cores), and take(k, item) receives each result on one thread at a time, in index order, while
// later items are still being made. Only a few items per thread are held at once, so memory stays
// bounded however long the sequence. take returns false to stop: no further item is started, the
// ones under way are dropped. Returns true when every item was taken.
template <class Make, class Take>
bool parallel_in_order(uint32_t count, unsigned max_threads, Make&& make, Take&& take) {
    using Item = std::invoke_result_t<Make&, uint32_t>;
    return thread_pool_detail::run_in_order(
        count, max_threads,
        [&make](uint32_t k) -> thread_pool_detail::Item { return std::make_shared<Item>(make(k)); },
        [&take](uint32_t k, void* item) -> bool {
            return take(k, std::move(*static_cast<Item*>(item)));
        });
}
