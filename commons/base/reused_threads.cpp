#include "commons/base/reused_threads.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace installer_commons::base {

// An idle thread, waiting on its own condition so that a new task wakes
// exactly the thread it was handed to. Its fields are the state's, guarded
// by the state's mutex.
struct ReusedThreads::Waiting {
    std::condition_variable_any wake;
    std::move_only_function<void()> task;
};

struct ReusedThreads::State {
    explicit State(std::chrono::nanoseconds keep) : keep_idle(keep) {}
    const std::chrono::nanoseconds keep_idle;
    Mutex mutex;
    std::condition_variable_any ended;
    // Most recently idle last: the next task goes to the thread whose stack
    // is warmest.
    std::vector<Waiting*> idle INSTALLER_GUARDED_BY(mutex);
    std::size_t alive INSTALLER_GUARDED_BY(mutex) = 0;
    bool stopping INSTALLER_GUARDED_BY(mutex) = false;
};

ReusedThreads::ReusedThreads(std::chrono::nanoseconds keep_idle) : state_(std::make_shared<State>(keep_idle)) {}

ReusedThreads::~ReusedThreads() {
    MutexLock lock(state_->mutex);
    state_->stopping = true;
    for (Waiting* waiting : state_->idle) waiting->wake.notify_one();
    state_->ended.wait(lock, [&]() INSTALLER_REQUIRES(state_->mutex) { return state_->alive == 0; });
}

void ReusedThreads::start(std::move_only_function<void()> task) {
    MutexLock lock(state_->mutex);
    if (!state_->idle.empty()) {
        Waiting* waiting = state_->idle.back();
        state_->idle.pop_back();
        waiting->task = std::move(task);
        waiting->wake.notify_one();
        return;
    }
    std::thread thread(&ReusedThreads::serve, state_, std::move(task));
    thread.detach();
    ++state_->alive;
}

std::size_t ReusedThreads::thread_count() const {
    MutexLock lock(state_->mutex);
    return state_->alive;
}

std::size_t ReusedThreads::idle_count() const {
    MutexLock lock(state_->mutex);
    return state_->idle.size();
}

void ReusedThreads::serve(std::shared_ptr<State> state, std::move_only_function<void()> task) {
    Waiting waiting;
    for (;;) {
        task();
        task = nullptr;
        MutexLock lock(state->mutex);
        if (!state->stopping) {
            state->idle.push_back(&waiting);
            waiting.wake.wait_for(lock, state->keep_idle, [&]() INSTALLER_REQUIRES(state->mutex) {
                return waiting.task != nullptr || state->stopping;
            });
            if (waiting.task != nullptr) {
                task = std::move(waiting.task);
                waiting.task = nullptr;
                continue;
            }
            // Left idle too long, or the owner is going: no task can reach
            // this thread once it is off the list.
            std::erase(state->idle, &waiting);
        }
        --state->alive;
        state->ended.notify_all();
        return;
    }
}

}  // namespace installer_commons::base
