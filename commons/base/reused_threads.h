#pragma once
// Threads that wait for another task after theirs has ended. Each task starts
// at once on a thread of its own, as with JoinSet, never behind another task;
// but a thread whose task ended takes the next task given within a while
// instead of ending. On a virtual machine starting a thread costs far more
// than on bare metal: its stack is mapped and faulted in page by page, its
// ending hands the stack back with a flush of every core's address cache, and
// the crypto library sets up its random generators again for it; together
// about a millisecond of CPU, more than a short SSH command costs itself.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "commons/base/mutex.h"

namespace installer_commons::base {

class ReusedThreads {
public:
    // A thread left without a task for `keep_idle` ends.
    explicit ReusedThreads(std::chrono::nanoseconds keep_idle);
    // Ends the idle threads and waits until every task has ended.
    ~ReusedThreads();
    ReusedThreads(const ReusedThreads&) = delete;
    ReusedThreads& operator=(const ReusedThreads&) = delete;

    // Runs `task` on an idle thread, or on a new one when none is idle. A task
    // must not throw: as on a thread of its own, that ends the program.
    // Throws std::system_error when no thread can be started.
    void start(std::move_only_function<void()> task);

    // Threads alive, busy or idle.
    std::size_t thread_count() const;
    std::size_t idle_count() const;

private:
    struct Waiting;
    struct State;
    static void serve(std::shared_ptr<State> state, std::move_only_function<void()> task);

    // Shared with the threads, so that a thread ending after the owner has
    // stopped waiting for it still has its mutex to release.
    std::shared_ptr<State> state_;
};

}  // namespace installer_commons::base
