/*
 * Checks how ReusedThreads hands out tasks: it reuses an idle thread, adds one when none is idle,
 * ends those idle too long and waits for running tasks in its destructor. Tasks run on other
 * threads, so the tests poll counts and atomics with eventually() before they compare results.
 */
#include "commons/base/reused_threads.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

using installer_tests::eventually;

TEST(ReusedThreads, AThreadWhoseTaskEndedTakesTheNextTask) {
    ReusedThreads threads(1min);
    std::atomic<std::thread::id> first{}, second{};
    threads.start([&] { first = std::this_thread::get_id(); });
    // The first thread must count as idle before the second start, or that task could get a new
    // thread.
    ASSERT_TRUE(eventually([&] { return threads.idle_count() == 1; }));
    threads.start([&] { second = std::this_thread::get_id(); });
    ASSERT_TRUE(eventually([&] { return second.load() != std::thread::id(); }));
    EXPECT_EQ(first.load(), second.load());
    EXPECT_EQ(threads.thread_count(), 1u);
}

// Every task starts at once, whatever is running: each of these waits until
// all of them have started, which tasks queued behind others never would.
TEST(ReusedThreads, TasksNeverWaitForEachOther) {
    ReusedThreads threads(1min);
    // Leaves one idle thread, so the eight tasks below take it and add seven: the final count is
    // eight, not nine.
    threads.start([] {});
    ASSERT_TRUE(eventually([&] { return threads.idle_count() == 1; }));
    constexpr int count = 8;
    std::latch all_started(count);
    std::atomic<int> finished{0};
    for (int i = 0; i < count; ++i) {
        threads.start([&] {
            all_started.arrive_and_wait();
            ++finished;
        });
    }
    ASSERT_TRUE(eventually([&] { return finished.load() == count; }));
    EXPECT_EQ(threads.thread_count(), static_cast<std::size_t>(count));
}

TEST(ReusedThreads, AThreadIdleForTheKeepingTimeEnds) {
    ReusedThreads threads(20ms);
    threads.start([] {});
    threads.start([] {});
    EXPECT_TRUE(eventually([&] { return threads.thread_count() == 0; }));
    EXPECT_EQ(threads.idle_count(), 0u);
}

TEST(ReusedThreads, GoingWaitsForTheRunningTasks) {
    // Declared outside the inner scope, so the task's references stay valid until the destructor
    // has waited for it.
    std::atomic<bool> finished{false};
    std::latch started(1);
    {
        ReusedThreads threads(1min);
        threads.start([&] {
            started.count_down();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        // Makes sure the task is already running when the scope closes.
        started.wait();
    }
    EXPECT_TRUE(finished.load());
}

}  // namespace
}  // namespace installer_commons::base
