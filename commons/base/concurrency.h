#pragma once
// The one concurrency model of the system: threads. A command the page calls
// as a task, and the parallel checks of a step, run on a worker thread of a
// pool; every wait has a deadline unless the caller asks for none by name
// (Deadline::never(), FifoMutex::lock); a std::stop_token is the cancellation
// that long waits observe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "commons/base/mutex.h"

namespace installer_commons::base {

// A point on the monotonic clock after which a wait gives up.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    template <typename Rep, typename Period>
    static Deadline after(std::chrono::duration<Rep, Period> duration) {
        auto now = Clock::now();
        if (duration <= duration.zero()) return Deadline(now);
        // A limit too far away to count is no limit.
        if (std::chrono::duration<double>(duration) >= std::chrono::duration<double>(Clock::time_point::max() - now)) {
            return never();
        }
        return Deadline(now + std::chrono::ceil<Clock::duration>(duration));
    }
    static Deadline at(Clock::time_point when) { return Deadline(when); }
    static Deadline never() { return Deadline(Clock::time_point::max()); }

    bool is_never() const { return when_ == Clock::time_point::max(); }
    bool expired() const { return !is_never() && Clock::now() >= when_; }
    // Zero once expired; Clock::duration::max() for never.
    Clock::duration remaining() const;
    Clock::time_point when() const { return when_; }

    friend Deadline earliest(Deadline a, Deadline b) { return a.when_ <= b.when_ ? a : b; }

private:
    explicit Deadline(Clock::time_point when) : when_(when) {}
    Clock::time_point when_;
};

// Sleeps until the time has passed or stop is requested; true when the whole
// time was slept.
bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop);
bool sleep_until(Deadline deadline, std::stop_token stop);

// Waits on `condition` (holding `lock`) until `ready()` holds, the deadline
// passes or stop is requested; answers ready().
template <typename Lock, typename Predicate>
bool wait_until(std::condition_variable_any& condition, Lock& lock, Deadline deadline, std::stop_token stop,
                Predicate ready) {
    if (deadline.is_never()) return condition.wait(lock, stop, ready);
    return condition.wait_until(lock, stop, deadline.when(), ready);
}

// The handle of a task submitted to a ThreadPool.
template <typename T>
class TaskHandle {
public:
    TaskHandle() = default;
    TaskHandle(std::future<T> future, std::stop_source stop) : future_(std::move(future)), stop_(std::move(stop)) {}

    bool valid() const { return future_.valid(); }
    bool ready() const { return wait(Deadline::after(std::chrono::seconds(0))); }
    // True when the task ended before the deadline.
    bool wait(Deadline deadline) const {
        if (deadline.is_never()) {
            future_.wait();
            return true;
        }
        return future_.wait_until(deadline.when()) == std::future_status::ready;
    }
    // The task's result, rethrowing what it threw. Waits without a limit, so
    // call it after wait() said true or where the task is known to end.
    T get() { return future_.get(); }
    // Asks the task to stop through the token it was given.
    void request_stop() { stop_.request_stop(); }

private:
    std::future<T> future_;
    std::stop_source stop_;
};

namespace detail {
template <typename F>
decltype(auto) invoke_task(F& task, std::stop_token stop) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) return std::invoke(task, std::move(stop));
    else return std::invoke(task);
}
}  // namespace detail

// Worker threads for tasks. A thread is started whenever a task arrives and
// none is idle, up to `max_threads`; beyond that tasks queue. Tasks that
// block for long (a child process, an SSH command) are expected, so the limit
// is generous rather than the core count: a task waiting on a task queued
// behind it would otherwise never finish.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t max_threads);
    // Drops tasks not yet started (their handles report a broken promise) and
    // waits for the running ones.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Runs task() or task(std::stop_token) on a worker thread.
    template <typename F>
    auto submit(F&& task) {
        std::stop_source stop;
        using R = decltype(detail::invoke_task(task, stop.get_token()));
        std::packaged_task<R()> packaged([task = std::forward<F>(task), token = stop.get_token()]() mutable -> R {
            return detail::invoke_task(task, token);
        });
        TaskHandle<R> handle(packaged.get_future(), stop);
        post([packaged = std::move(packaged)]() mutable { packaged(); });
        return handle;
    }

    std::size_t thread_count() const;

    // The process-wide pool. It is never destroyed: the program may end while
    // tasks still run, and they are not awaited then.
    static ThreadPool& shared();

private:
    void post(std::move_only_function<void()> job) INSTALLER_EXCLUDES(mutex_);
    void work() INSTALLER_EXCLUDES(mutex_);

    mutable Mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::move_only_function<void()>> queue_ INSTALLER_GUARDED_BY(mutex_);
    std::vector<std::thread> threads_ INSTALLER_GUARDED_BY(mutex_);
    const std::size_t max_threads_;
    std::size_t idle_ INSTALLER_GUARDED_BY(mutex_) = 0;
    bool stopping_ INSTALLER_GUARDED_BY(mutex_) = false;
};

// Tasks started together whose results are taken in the order they finish.
// Each task runs on a thread of its own with its own stop source; dropping the
// set requests stop on every task still running and waits for them all.
template <typename T>
class JoinSet {
public:
    JoinSet() = default;
    ~JoinSet() {
        request_stop();
        threads_.clear();  // each jthread joins here
    }
    JoinSet(const JoinSet&) = delete;
    JoinSet& operator=(const JoinSet&) = delete;

    // Starts task(std::stop_token) or task(); T must be what it returns.
    template <typename F>
    void spawn(F&& task) {
        std::uint64_t id = next_id_++;
        threads_.emplace(id,
                         std::jthread([state = state_, id, task = std::forward<F>(task)](std::stop_token stop) mutable {
                             Outcome outcome;
                             try {
                                 outcome.template emplace<T>(detail::invoke_task(task, std::move(stop)));
                             } catch (...) {
                                 outcome.template emplace<std::exception_ptr>(std::current_exception());
                             }
                             MutexLock lock(state->mutex);
                             state->finished.emplace_back(id, std::move(outcome));
                             state->changed.notify_all();
                         }));
    }

    // The result of the next task to finish, in completion order; none when no
    // task is left or the deadline passes first (empty() tells which).
    // Rethrows what the task threw.
    std::optional<T> next(Deadline deadline) {
        MutexLock lock(state_->mutex);
        if (threads_.empty()) return std::nullopt;
        if (!wait_until(state_->changed, lock, deadline, {},
                        [&]() INSTALLER_REQUIRES(state_->mutex) { return !state_->finished.empty(); })) {
            return std::nullopt;
        }
        auto [id, outcome] = std::move(state_->finished.front());
        state_->finished.pop_front();
        lock.unlock();
        threads_.erase(id);  // the thread has only its return left; joining is immediate
        if (auto* error = std::get_if<std::exception_ptr>(&outcome)) std::rethrow_exception(*error);
        return std::move(std::get<T>(outcome));
    }

    // Tasks whose results have not been taken yet.
    std::size_t size() const { return threads_.size(); }
    bool empty() const { return threads_.empty(); }

    void request_stop() {
        for (auto& [id, thread] : threads_) thread.request_stop();
    }

private:
    using Outcome = std::variant<std::monostate, T, std::exception_ptr>;
    struct State {
        Mutex mutex;
        std::condition_variable_any changed;
        std::deque<std::pair<std::uint64_t, Outcome>> finished INSTALLER_GUARDED_BY(mutex);
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::map<std::uint64_t, std::jthread> threads_;
    std::uint64_t next_id_ = 0;
};

class FifoMutex;

// Holds a FifoMutex for its lifetime.
class FifoGuard {
public:
    explicit FifoGuard(FifoMutex& mutex);
    // Empty when the turn did not come before the deadline or stop.
    static std::optional<FifoGuard> try_lock_until(FifoMutex& mutex, Deadline deadline, std::stop_token stop = {});
    FifoGuard(FifoMutex& mutex, std::adopt_lock_t) : mutex_(&mutex) {}
    FifoGuard(FifoGuard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    FifoGuard& operator=(FifoGuard&&) = delete;
    FifoGuard(const FifoGuard&) = delete;
    ~FifoGuard();

private:
    FifoMutex* mutex_;
};

// A mutex that serves waiters in the order they asked (a ticket lock): a
// waiter that gives up at its deadline forfeits its turn without holding up
// those behind it. Any thread may unlock it.
//
// It is no capability of the thread-safety analysis: a turn may be handed to
// another thread and released there, which the analysis cannot follow.
class FifoMutex {
public:
    FifoMutex() = default;
    FifoMutex(const FifoMutex&) = delete;
    FifoMutex& operator=(const FifoMutex&) = delete;

    // Waits for its turn without a limit.
    void lock();
    bool try_lock();
    // Waits for its turn until the deadline passes or stop is requested.
    bool try_lock_until(Deadline deadline, std::stop_token stop = {});
    template <typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> duration, std::stop_token stop = {}) {
        return try_lock_until(Deadline::after(duration), std::move(stop));
    }
    void unlock();

    // Takes a turn in the same line as the blocking waiters, but holds no
    // thread while it waits: when the turn comes, `on_turn` runs on a worker
    // of `pool` with the mutex held by the guard it is handed. Many callers
    // queued behind a long holder therefore cost no worker each. The pool
    // must outlive every caller still parked (the shared pool always does).
    void lock_async(ThreadPool& pool, std::move_only_function<void(FifoGuard)> on_turn);

    // Callers waiting for their turn now, blocking or not.
    std::size_t waiting() const;

private:
    void advance() INSTALLER_REQUIRES(mutex_);
    struct ParkedTurn {
        ThreadPool* pool = nullptr;
        std::move_only_function<void(FifoGuard)> on_turn;
    };
    // The parked caller whose turn it is now, taken off the list; an empty
    // turn when the turn is a blocking waiter's.
    ParkedTurn take_parked_turn() INSTALLER_REQUIRES(mutex_);
    void start_turn(ParkedTurn turn) INSTALLER_EXCLUDES(mutex_);

    mutable Mutex mutex_;
    std::condition_variable_any turn_;
    std::uint64_t next_ticket_ INSTALLER_GUARDED_BY(mutex_) = 0;
    std::uint64_t serving_ INSTALLER_GUARDED_BY(mutex_) = 0;
    std::set<std::uint64_t> abandoned_ INSTALLER_GUARDED_BY(mutex_);
    std::size_t waiting_ INSTALLER_GUARDED_BY(mutex_) = 0;
    std::map<std::uint64_t, ParkedTurn> parked_ INSTALLER_GUARDED_BY(mutex_);
};

inline FifoGuard::FifoGuard(FifoMutex& mutex) : mutex_(&mutex) { mutex.lock(); }

inline std::optional<FifoGuard> FifoGuard::try_lock_until(FifoMutex& mutex, Deadline deadline, std::stop_token stop) {
    if (!mutex.try_lock_until(deadline, std::move(stop))) return std::nullopt;
    return FifoGuard(mutex, std::adopt_lock);
}

inline FifoGuard::~FifoGuard() {
    if (mutex_) mutex_->unlock();
}

}  // namespace installer_commons::base
