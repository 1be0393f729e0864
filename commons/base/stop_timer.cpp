#include "commons/base/stop_timer.h"

#include <thread>
#include <utility>

namespace installer_commons::base {

StopTimer::~StopTimer() {
    std::jthread thread;
    {
        MutexLock lock(mutex_);
        thread = std::move(thread_);
    }
    // The jthread asks its loop to stop, which wakes its wait, and joins it.
}

StopTimer::Alarm StopTimer::arm(Deadline deadline, std::stop_source source) {
    auto entry = std::make_shared<Entry>();
    entry->source = std::move(source);
    Alarm alarm(*this, entry, deadline);
    if (deadline.is_never()) return alarm;
    MutexLock lock(mutex_);
    armed_.emplace(deadline.when(), std::move(entry));
    ++generation_;
    if (thread_.joinable()) {
        changed_.notify_all();
    } else {
        thread_ = std::jthread([this](std::stop_token finished) { ring_due(std::move(finished)); });
    }
    return alarm;
}

void StopTimer::disarm(const Alarm& alarm) {
    MutexLock lock(mutex_);
    auto [first, last] = armed_.equal_range(alarm.deadline_.when());
    for (auto it = first; it != last; ++it) {
        if (it->second == alarm.entry_) {
            armed_.erase(it);
            return;
        }
    }
    // Taken out for ringing before it went: the ring was decided while the
    // alarm stood, so it finishes before the alarm is gone rather than
    // landing on the source after. A stop callback that drops its own alarm
    // runs on the timer's thread, and must not wait for itself.
    if (ringing_ == alarm.entry_ && std::this_thread::get_id() != thread_.get_id())
        rung_.wait(lock, [&]() INSTALLER_REQUIRES(mutex_) { return ringing_ != alarm.entry_; });
}

void StopTimer::ring_due(std::stop_token finished) {
    MutexLock lock(mutex_);
    while (!finished.stop_requested()) {
        const std::uint64_t seen = generation_;
        auto changed = [&]() INSTALLER_REQUIRES(mutex_) { return generation_ != seen; };
        if (armed_.empty()) {
            changed_.wait(lock, finished, changed);
            continue;
        }
        const auto when = armed_.begin()->first;
        if (Deadline::Clock::now() < when) {
            changed_.wait_until(lock, finished, when, changed);
            continue;
        }
        ringing_ = std::move(armed_.begin()->second);
        armed_.erase(armed_.begin());
        ringing_->rang = true;
        std::shared_ptr<Entry> entry = ringing_;
        // Outside the lock: the source's stop callbacks run here, and one may
        // arm or disarm another alarm.
        lock.unlock();
        entry->source.request_stop();
        lock.lock();
        ringing_.reset();
        rung_.notify_all();
    }
}

StopTimer::Alarm::Alarm(Alarm&& other) noexcept
    : timer_(std::exchange(other.timer_, nullptr)), entry_(other.entry_), deadline_(other.deadline_) {}

StopTimer::Alarm::~Alarm() {
    if (timer_ != nullptr) timer_->disarm(*this);
}

}  // namespace installer_commons::base
