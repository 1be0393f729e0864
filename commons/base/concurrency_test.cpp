#include "commons/base/concurrency.h"

#include "tests/support/eventually.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <numeric>
#include <stdexcept>
#include <string>

namespace installer_commons::base {
namespace {

using namespace std::chrono_literals;

using installer_tests::eventually;

// A gate a test opens to let one task finish.
struct Gate {
    std::promise<void> promise;
    std::shared_future<void> opened = promise.get_future().share();
    void open() { promise.set_value(); }
};

TEST(Deadline, NeverAndExpired) {
    EXPECT_TRUE(Deadline::never().is_never());
    EXPECT_FALSE(Deadline::never().expired());
    EXPECT_EQ(Deadline::never().remaining(), Deadline::Clock::duration::max());
    EXPECT_TRUE(Deadline::after(-1s).expired());
    EXPECT_EQ(Deadline::after(0s).remaining(), Deadline::Clock::duration::zero());
    EXPECT_TRUE(Deadline::after(std::chrono::hours::max()).is_never());
    auto soon = Deadline::after(1min);
    EXPECT_EQ(earliest(soon, Deadline::never()).when(), soon.when());
}

TEST(SleepFor, AStopRequestEndsTheSleep) {
    std::stop_source stop;
    std::atomic<bool> slept_fully{true};
    std::thread sleeper([&] { slept_fully = sleep_for(60s, stop.get_token()); });
    stop.request_stop();
    sleeper.join();
    EXPECT_FALSE(slept_fully);
    EXPECT_TRUE(sleep_for(1ms, {}));
}

TEST(ThreadPool, RunsTasksAndWaitsWithADeadline) {
    ThreadPool pool(4);
    Gate gate;
    auto blocked = pool.submit([opened = gate.opened] {
        opened.wait();
        return std::string("done");
    });
    EXPECT_FALSE(blocked.wait(Deadline::after(20ms)));  // it cannot end before the gate opens
    gate.open();
    EXPECT_TRUE(blocked.wait(Deadline::never()));
    EXPECT_EQ(blocked.get(), "done");

    auto failing = pool.submit([]() -> int { throw std::runtime_error("task failed"); });
    ASSERT_TRUE(failing.wait(Deadline::never()));
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, TasksSeeTheirStopRequest) {
    ThreadPool pool(2);
    auto task = pool.submit([](std::stop_token stop) { return sleep_for(60s, stop); });
    task.request_stop();
    ASSERT_TRUE(task.wait(Deadline::never()));
    EXPECT_FALSE(task.get());
}

TEST(ThreadPool, BlockingTasksGetThreadsOfTheirOwn) {
    // Sixteen tasks that can only finish together: a pool that kept them
    // queued behind each other would never finish.
    ThreadPool pool(32);
    std::latch all_started(16);
    std::vector<TaskHandle<void>> tasks;
    for (int i = 0; i < 16; ++i) tasks.push_back(pool.submit([&] { all_started.arrive_and_wait(); }));
    for (auto& task : tasks) EXPECT_TRUE(task.wait(Deadline::after(60s)));
    EXPECT_EQ(pool.thread_count(), 16u);
}

TEST(JoinSet, ResultsComeInCompletionOrder) {
    JoinSet<std::string> set;
    Gate a, b, c;
    for (auto [name, gate] : {std::pair{"a", &a}, {"b", &b}, {"c", &c}}) {
        set.spawn([name = std::string(name), opened = gate->opened] {
            opened.wait();
            return name;
        });
    }
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(set.next(Deadline::after(20ms)), std::nullopt);  // none can have finished
    EXPECT_FALSE(set.empty());

    c.open();
    EXPECT_EQ(set.next(Deadline::never()), "c");
    a.open();
    EXPECT_EQ(set.next(Deadline::never()), "a");
    b.open();
    EXPECT_EQ(set.next(Deadline::never()), "b");
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(set.next(Deadline::never()), std::nullopt);  // nothing left: no wait at all
}

TEST(JoinSet, DroppingTheSetStopsTheRestAndWaitsForThem) {
    std::atomic<int> stopped{0};
    std::atomic<int> finished{0};
    {
        JoinSet<int> set;
        set.spawn([] { return 1; });
        for (int i = 0; i < 3; ++i) {
            set.spawn([&](std::stop_token stop) {
                if (!sleep_for(60s, stop)) ++stopped;
                ++finished;
                return 0;
            });
        }
        EXPECT_EQ(set.next(Deadline::never()), 1);
    }
    EXPECT_EQ(stopped, 3);
    EXPECT_EQ(finished, 3);
}

// Tasks finishing together race each other into the set's list of results
// while next() takes them out: a lock released twice there let a worker
// write into the list unguarded. Many rounds of many tasks let go at once
// make that race likely; the sanitizers see it the first time it happens.
TEST(JoinSet, ManyTasksFinishingTogetherEachReportOnce) {
    constexpr int tasks = 32;
    for (int round = 0; round < 12; ++round) {
        JoinSet<int> set;
        std::latch go(tasks + 1);
        for (int i = 0; i < tasks; ++i) {
            set.spawn([&go, i] {
                go.arrive_and_wait();
                return i;
            });
        }
        go.count_down();
        std::vector<int> seen;
        while (auto result = set.next(Deadline::after(20s))) seen.push_back(*result);
        ASSERT_TRUE(set.empty()) << "round " << round << ": a result never came";
        std::ranges::sort(seen);
        std::vector<int> expected(tasks);
        std::iota(expected.begin(), expected.end(), 0);
        ASSERT_EQ(seen, expected) << "round " << round;
    }
}

TEST(JoinSet, ATaskThatThrowsRethrowsFromNext) {
    JoinSet<int> set;
    set.spawn([]() -> int { throw std::runtime_error("probe failed"); });
    EXPECT_THROW(set.next(Deadline::never()), std::runtime_error);
    EXPECT_TRUE(set.empty());
}

TEST(FifoMutex, ServesWaitersInTheOrderTheyAsked) {
    FifoMutex mutex;
    mutex.lock();
    std::vector<int> order;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            FifoGuard guard(mutex);
            order.push_back(i);
        });
        // The next waiter starts only once this one has its ticket.
        ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
    }
    mutex.unlock();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(FifoMutex, AWaiterThatGivesUpPassesItsTurnOn) {
    FifoMutex mutex;
    mutex.lock();
    EXPECT_FALSE(mutex.try_lock());

    std::atomic<bool> first_got_it{true};
    // Long enough for the patient one to get in line behind it on a loaded machine.
    std::thread impatient([&] { first_got_it = mutex.try_lock_for(3s); });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    std::atomic<bool> second_got_it{false};
    std::thread patient([&] {
        mutex.lock();
        second_got_it = true;
        mutex.unlock();
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 2; }));
    impatient.join();  // its deadline passes while the lock is held
    EXPECT_FALSE(first_got_it);

    mutex.unlock();
    patient.join();
    EXPECT_TRUE(second_got_it);
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FifoMutex, AStopRequestEndsTheWait) {
    FifoMutex mutex;
    mutex.lock();
    std::stop_source stop;
    std::atomic<bool> got_it{true};
    std::thread waiter([&] { got_it = mutex.try_lock_until(Deadline::never(), stop.get_token()); });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 1; }));
    stop.request_stop();
    waiter.join();
    EXPECT_FALSE(got_it);
    mutex.unlock();

    auto guard = FifoGuard::try_lock_until(mutex, Deadline::after(1s));
    ASSERT_TRUE(guard);
    EXPECT_FALSE(mutex.try_lock());
}

// Parked callers keep their place among blocking ones, and a queue of them
// far longer than the pool has workers takes none while it waits: a task
// submitted behind them still runs at once.
TEST(FifoMutex, ParkedCallersKeepTheLineAndHoldNoWorker) {
    ThreadPool pool(2);
    FifoMutex mutex;
    mutex.lock();
    Mutex order_mutex;
    std::vector<int> order;
    std::latch all_served(101);
    auto record = [&](int number) {
        MutexLock lock(order_mutex);
        order.push_back(number);
    };
    for (int i = 0; i < 50; ++i)
        mutex.lock_async(pool, [&, i](FifoGuard) {
            record(i);
            all_served.count_down();
        });
    std::thread blocking([&] {
        FifoGuard guard(mutex);
        record(50);
        all_served.count_down();
    });
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == 51; }));
    for (int i = 51; i < 101; ++i)
        mutex.lock_async(pool, [&, i](FifoGuard) {
            record(i);
            all_served.count_down();
        });
    EXPECT_EQ(mutex.waiting(), 101u);

    auto free_task = pool.submit([] { return 7; });
    ASSERT_TRUE(free_task.wait(Deadline::after(20s)));
    EXPECT_EQ(free_task.get(), 7);

    mutex.unlock();
    all_served.wait();
    blocking.join();
    std::vector<int> expected(101);
    std::iota(expected.begin(), expected.end(), 0);
    MutexLock lock(order_mutex);
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(eventually([&] { return mutex.try_lock(); }));
}

TEST(FifoMutex, AParkedTurnEndsWhenItsJobThrows) {
    ThreadPool pool(1);
    FifoMutex mutex;
    mutex.lock_async(pool, [](FifoGuard) { throw std::runtime_error("broken"); });
    ASSERT_TRUE(FifoGuard::try_lock_until(mutex, Deadline::after(20s)));
}

}  // namespace
}  // namespace installer_commons::base
