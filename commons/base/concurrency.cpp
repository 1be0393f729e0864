#include "commons/base/concurrency.h"

#include <algorithm>

#include "commons/base/assert.h"

namespace installer_commons::base {

Deadline::Clock::duration Deadline::remaining() const {
    if (is_never()) return Clock::duration::max();
    auto left = when_ - Clock::now();
    return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool sleep_until(Deadline deadline, std::stop_token stop) {
    Mutex mutex;
    std::condition_variable_any condition;
    MutexLock lock(mutex);
    wait_until(condition, lock, deadline, stop, [] { return false; });
    return !stop.stop_requested();
}

bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    return sleep_until(Deadline::after(duration), std::move(stop));
}

// ---- ThreadPool ----

ThreadPool::ThreadPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(max_threads, 1)) {}

ThreadPool::~ThreadPool() {
    std::deque<std::move_only_function<void()>> dropped;
    {
        MutexLock lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    dropped.clear();  // outside the lock: a dropped task's captures may take time to release
    for (auto& thread : threads_) thread.join();
}

void ThreadPool::post(std::move_only_function<void()> job) {
    MutexLock lock(mutex_);
    // Its workers are ending and would never take the job.
    INSTALLER_ASSERT(!stopping_, "no task is submitted to a pool that is being destroyed");
    queue_.push_back(std::move(job));
    if (idle_ == 0 && threads_.size() < max_threads_) {
        threads_.emplace_back([this] { work(); });
    } else {
        wake_.notify_one();
    }
}

void ThreadPool::work() {
    MutexLock lock(mutex_);
    while (true) {
        ++idle_;
        wake_.wait(lock, [&]() INSTALLER_REQUIRES(mutex_) { return stopping_ || !queue_.empty(); });
        --idle_;
        if (stopping_) return;
        auto job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();
        job = nullptr;
        lock.lock();
    }
}

std::size_t ThreadPool::thread_count() const {
    MutexLock lock(mutex_);
    return threads_.size();
}

ThreadPool& ThreadPool::shared() {
    static ThreadPool* pool = new ThreadPool(std::max(64u, 8 * std::thread::hardware_concurrency()));
    return *pool;
}

// ---- FifoMutex ----

void FifoMutex::lock() { try_lock_until(Deadline::never()); }

bool FifoMutex::try_lock() {
    MutexLock lock(mutex_);
    if (next_ticket_ != serving_) return false;
    ++next_ticket_;
    return true;
}

bool FifoMutex::try_lock_until(Deadline deadline, std::stop_token stop) {
    MutexLock lock(mutex_);
    std::uint64_t ticket = next_ticket_++;
    ++waiting_;
    bool mine =
        wait_until(turn_, lock, deadline, stop, [&]() INSTALLER_REQUIRES(mutex_) { return serving_ == ticket; });
    --waiting_;
    if (mine) return true;
    abandoned_.insert(ticket);
    return false;
}

void FifoMutex::unlock() {
    ParkedTurn parked;
    {
        MutexLock lock(mutex_);
        // A stray unlock would hand the next waiter a turn while the holder
        // still works, and the line would never notice.
        INSTALLER_ASSERT(serving_ < next_ticket_, "only the holder of the turn unlocks");
        ++serving_;
        advance();
        parked = take_parked_turn();
        // Woken while the lock is held: once it is let go, the next holder
        // may take its turn, end it and destroy this mutex, as a std::mutex
        // may be destroyed right after its last unlock.
        if (!parked.on_turn) turn_.notify_all();
    }
    if (parked.on_turn) start_turn(std::move(parked));
}

void FifoMutex::lock_async(ThreadPool& pool, std::move_only_function<void(FifoGuard)> on_turn) {
    ParkedTurn turn{&pool, std::move(on_turn)};
    {
        MutexLock lock(mutex_);
        std::uint64_t ticket = next_ticket_++;
        if (ticket != serving_) {
            ++waiting_;
            parked_.emplace(ticket, std::move(turn));
            return;
        }
    }
    start_turn(std::move(turn));
}

FifoMutex::ParkedTurn FifoMutex::take_parked_turn() {
    auto it = parked_.find(serving_);
    if (it == parked_.end()) return {};
    ParkedTurn turn = std::move(it->second);
    parked_.erase(it);
    --waiting_;
    return turn;
}

void FifoMutex::start_turn(ParkedTurn turn) {
    // The guard travels with the job, so the turn ends when the job does,
    // whether it returns, throws or is never run.
    turn.pool->submit([guard = FifoGuard(*this, std::adopt_lock), on_turn = std::move(turn.on_turn)]() mutable {
        on_turn(std::move(guard));
    });
}

void FifoMutex::advance() {
    // Turns given up by their waiters pass to the next ticket.
    while (!abandoned_.empty() && *abandoned_.begin() == serving_) {
        abandoned_.erase(abandoned_.begin());
        ++serving_;
    }
}

std::size_t FifoMutex::waiting() const {
    MutexLock lock(mutex_);
    return waiting_;
}

}  // namespace installer_commons::base
