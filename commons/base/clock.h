#pragma once
// The clock and sleeping as a seam: code that waits between attempts or
// stamps times takes a Clock, so tests run without real waits.

#include <chrono>
#include <stop_token>
#include <vector>

#include "commons/base/date_time.h"
#include "commons/base/mutex.h"

namespace installer_commons::base {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall-clock time, for stamps.
    virtual SystemTime now() const = 0;
    // Monotonic time, for measuring durations.
    virtual std::chrono::steady_clock::time_point steady_now() const = 0;
    // Sleeps unless stop is requested first; true when the whole time passed.
    virtual bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) = 0;
};

class RealClock final : public Clock {
public:
    SystemTime now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;
};

// The process's real clock.
Clock& real_clock();

// A clock for tests: time stands still until advanced, and a sleep returns at
// once after advancing both times by its duration and recording it.
class FakeClock final : public Clock {
public:
    explicit FakeClock(SystemTime start = SystemTime{std::chrono::seconds(1'700'000'000)});

    SystemTime now() const override;
    std::chrono::steady_clock::time_point steady_now() const override;
    bool sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) override;

    void advance(std::chrono::nanoseconds duration);
    std::vector<std::chrono::nanoseconds> sleeps() const;

private:
    mutable Mutex mutex_;
    SystemTime wall_ INSTALLER_GUARDED_BY(mutex_);
    std::chrono::steady_clock::time_point steady_ INSTALLER_GUARDED_BY(mutex_){};
    std::vector<std::chrono::nanoseconds> sleeps_ INSTALLER_GUARDED_BY(mutex_);
};

}  // namespace installer_commons::base
