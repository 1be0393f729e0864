#pragma once
// Time limits for work that only watches a stop token: one thread requests
// stop on each armed source when its deadline passes, however many limits
// run at once, where a watchdog thread per limit would cost a thread start
// each (on a virtual machine, a millisecond of CPU and more).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <stop_token>
#include <thread>

#include "commons/base/concurrency.h"
#include "commons/base/mutex.h"

namespace installer_commons::base {

class StopTimer {
    struct Entry {
        std::stop_source source;
        std::atomic<bool> rang{false};
    };

public:
    StopTimer() = default;
    // Ends the timer's thread; alarms still armed then never ring.
    ~StopTimer();
    StopTimer(const StopTimer&) = delete;
    StopTimer& operator=(const StopTimer&) = delete;

    // One armed deadline. Disarmed when it goes, so a stop is never requested
    // for work that has already ended: once its destructor has returned, its
    // source is never stopped by it (a ring already under way when it goes
    // is waited for). It must go before its timer.
    class Alarm {
    public:
        Alarm(Alarm&& other) noexcept;
        Alarm& operator=(Alarm&&) = delete;
        Alarm(const Alarm&) = delete;
        Alarm& operator=(const Alarm&) = delete;
        ~Alarm();

        // True once the deadline passed and stop was requested because of it.
        bool rang() const { return entry_->rang.load(); }

    private:
        friend class StopTimer;
        Alarm(StopTimer& timer, std::shared_ptr<Entry> entry, Deadline deadline)
            : timer_(&timer), entry_(std::move(entry)), deadline_(deadline) {}

        StopTimer* timer_;
        std::shared_ptr<Entry> entry_;
        Deadline deadline_;
    };

    // Requests stop on `source` when `deadline` passes, unless the alarm is
    // gone by then. A deadline never rings; one already passed rings at once.
    [[nodiscard]] Alarm arm(Deadline deadline, std::stop_source source) INSTALLER_EXCLUDES(mutex_);

private:
    using Armed = std::multimap<Deadline::Clock::time_point, std::shared_ptr<Entry>>;

    void disarm(const Alarm& alarm) INSTALLER_EXCLUDES(mutex_);
    void ring_due(std::stop_token finished) INSTALLER_EXCLUDES(mutex_);

    Mutex mutex_;
    std::condition_variable_any changed_;
    Armed armed_ INSTALLER_GUARDED_BY(mutex_);
    // The alarm whose stop is being requested, outside the lock; an alarm
    // going meanwhile waits on rung_ until the request is done.
    std::shared_ptr<Entry> ringing_ INSTALLER_GUARDED_BY(mutex_);
    std::condition_variable_any rung_;
    // Counts changes to the earliest deadline, so the thread knows to look again.
    std::uint64_t generation_ INSTALLER_GUARDED_BY(mutex_) = 0;
    // Started by the first alarm; declared last, so it ends before the rest goes.
    std::jthread thread_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_commons::base
