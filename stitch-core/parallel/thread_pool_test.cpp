#include "parallel/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sched.h>

namespace {

// Every loop must visit each unit of work exactly once, whatever the pool does with it.
TEST(ThreadPool, LoopsCoverEveryUnitOnce) {
    struct Case {
        const char* name;
        uint32_t size, step;
    };
    const Case cases[] = {{"empty", 0, 4},       {"one unit", 1, 4},    {"exact fit", 64, 8},
                          {"short last", 67, 8}, {"step 0 as 1", 5, 0}, {"step above size", 3, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::atomic<int>> rows(c.size), bands(c.size), columns(c.size), index(c.size);
        parallel_rows(0, c.size, [&](uint32_t y) { ++rows[y]; });
        std::mutex edges_lock;
        std::vector<std::pair<uint32_t, uint32_t>> edges;
        parallel_bands(c.size, c.step, [&](uint32_t first, uint32_t end) {
            for (uint32_t y = first; y < end; ++y)
                ++bands[y];
            std::lock_guard lock(edges_lock);
            edges.emplace_back(first, end);
        });
        parallel_column_blocks(c.size, c.step, [&](uint32_t x0, uint32_t x1) {
            for (uint32_t x = x0; x < x1; ++x)
                ++columns[x];
        });
        parallel_for_index(c.size, [&](size_t i) { ++index[i]; });
        for (uint32_t i = 0; i < c.size; ++i) {
            EXPECT_EQ(rows[i], 1) << i;
            EXPECT_EQ(bands[i], 1) << i;
            EXPECT_EQ(columns[i], 1) << i;
            EXPECT_EQ(index[i], 1) << i;
        }
        // Band edges follow from the size and the band height alone.
        const uint32_t step = std::max(c.step, 1u);
        for (const auto& [first, end] : edges) {
            EXPECT_EQ(first % step, 0u);
            EXPECT_EQ(end, std::min(c.size, first + step));
        }
    }
}

TEST(ThreadPool, OrderedPipelineTakesEveryItemInOrder) {
    for (const unsigned threads : {0u, 1u, 3u}) {
        SCOPED_TRACE(threads);
        std::vector<uint32_t> taken;
        std::atomic<uint32_t> made{0};
        const bool all = parallel_in_order(
            200, threads,
            [&](uint32_t k) {
                ++made;
                // Early items finish last, so a pipeline that takes items as they finish fails.
                std::this_thread::sleep_for(std::chrono::microseconds((200 - k) * 5 % 400));
                return std::vector<uint32_t>(k % 7 + 1, k);
            },
            [&](uint32_t k, std::vector<uint32_t> item) {
                EXPECT_EQ(item.size(), k % 7 + 1);
                EXPECT_EQ(item.front(), k);
                taken.push_back(k);
                return true;
            });
        EXPECT_TRUE(all);
        EXPECT_EQ(made, 200u);
        ASSERT_EQ(taken.size(), 200u);
        for (uint32_t k = 0; k < taken.size(); ++k)
            EXPECT_EQ(taken[k], k);
    }
    EXPECT_TRUE(parallel_in_order(
        0, 0, [](uint32_t) { return 0; }, [](uint32_t, int) { return false; }));
}

// A writer that fails stops the rest: nothing is taken after the refusal and the pool does not
// go on making the whole sequence.
TEST(ThreadPool, OrderedPipelineStopsWhenTakeRefuses) {
    std::vector<uint32_t> taken;
    std::atomic<uint32_t> made{0};
    const bool all = parallel_in_order(
        10000, 2,
        [&](uint32_t k) {
            ++made;
            return k;
        },
        [&](uint32_t k, uint32_t) {
            taken.push_back(k);
            return k != 5;
        });
    EXPECT_FALSE(all);
    EXPECT_EQ(taken, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_LT(made, 100u);
}

TEST(ThreadPool, RunBesideJoinsOnEveryWayOut) {
    std::atomic<bool> side_done{false};
    const auto slow_side = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        side_done = true;
    };
    run_beside(slow_side, [] {});
    EXPECT_TRUE(side_done);

    side_done = false;
    EXPECT_THROW(run_beside(slow_side, [] { throw std::runtime_error("decoder gave up"); }),
                 std::runtime_error);
    EXPECT_TRUE(side_done);

    // A side that throws reaches the caller after the join, rather than ending the process; when
    // both throw, the calling thread's exception wins.
    bool here_done = false;
    const auto failing_side = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        throw std::length_error("side gave up");
    };
    EXPECT_THROW(run_beside(failing_side, [&] { here_done = true; }), std::length_error);
    EXPECT_TRUE(here_done);
    EXPECT_THROW(run_beside(failing_side, [] { throw std::runtime_error("decoder gave up"); }),
                 std::runtime_error);
}

// The CPUs this process may run on: the pool starts one thread fewer beside the calling one.
unsigned usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<unsigned>(CPU_COUNT(&set));
}

// A body started ahead runs while the starting thread goes on with its own work. Only a second
// CPU gives the pool a thread to run it on: with one (taskset -c 0, a one-core container) the body
// runs when get() waits for it, which the next test covers on any machine.
TEST(ThreadPool, StartedAheadRunsWhileTheStarterGoesOn) {
    if (usable_cpus() < 2) GTEST_SKIP() << "one CPU: the pool has no thread beside this one";
    std::atomic<bool> started{false};
    std::atomic<bool> go{false};
    StartedAhead<std::string> ahead([&] {
        started = true;
        while (!go)
            std::this_thread::yield();
        return std::string("decoded");
    });
    // Deadline only so that a body that never starts fails instead of hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(started);
    go = true;
    EXPECT_EQ(ahead.get(), "decoded");
}

// A body started ahead hands over its result or its exception, and is waited for when dropped
// untaken, whichever way it ends: on any number of CPUs.
TEST(ThreadPool, StartedAheadIsAlwaysJoined) {
    std::atomic<int> runs{0};
    StartedAhead<std::string> ahead([&] {
        ++runs;
        return std::string("decoded");
    });
    EXPECT_EQ(ahead.get(), "decoded");
    EXPECT_EQ(runs, 1);

    StartedAhead<int> failing([]() -> int { throw std::runtime_error("no such file"); });
    EXPECT_THROW(failing.get(), std::runtime_error);

    struct Case {
        const char* name;
        bool throws;
    };
    for (const Case c : {Case{"returns", false}, Case{"throws", true}}) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> finished{false};
        {
            StartedAhead<int> dropped([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                finished = true;
                if (c.throws) throw std::runtime_error("dropped");
                return 1;
            });
        }
        EXPECT_TRUE(finished);
    }
}

TEST(ThreadPool, MaxThreadsCapsTheLoops) {
    std::mutex lock;
    std::vector<std::thread::id> seen;
    run_with_max_threads(1, [&] {
        parallel_rows(0, 256, [&](uint32_t) {
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            std::lock_guard guard(lock);
            if (std::find(seen.begin(), seen.end(), std::this_thread::get_id()) == seen.end())
                seen.push_back(std::this_thread::get_id());
        });
    });
    EXPECT_EQ(seen.size(), 1u);
}

} // namespace
