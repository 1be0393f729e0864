/*
 * Real time comes from the standard clocks, while the fake keeps its own wall and steady times,
 * moved only by sleep_for and advance under one mutex.
 */
#include "commons/base/clock.h"

#include "commons/base/concurrency.h"

namespace installer_commons::base {

SystemTime RealClock::now() const { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point RealClock::steady_now() const { return std::chrono::steady_clock::now(); }

bool RealClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    // The qualifier is needed: a bare sleep_for would find this member first and recurse without
    // end.
    return base::sleep_for(duration, std::move(stop));
}

Clock& real_clock() {
    static RealClock clock;
    return clock;
}

FakeClock::FakeClock(SystemTime start) : wall_(start) {}

SystemTime FakeClock::now() const {
    MutexLock lock(mutex_);
    return wall_;
}

std::chrono::steady_clock::time_point FakeClock::steady_now() const {
    MutexLock lock(mutex_);
    return steady_;
}

bool FakeClock::sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) {
    // A stop requested beforehand leaves both times and the recorded sleeps untouched.
    if (stop.stop_requested()) return false;
    MutexLock lock(mutex_);
    sleeps_.push_back(duration);
    // A clock tick coarser than a nanosecond drops the remainder here; sleeps_ keeps it.
    wall_ += std::chrono::duration_cast<SystemTime::duration>(duration);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
    return true;
}

// Moves both times as a sleep does, but adds nothing to sleeps_.
void FakeClock::advance(std::chrono::nanoseconds duration) {
    MutexLock lock(mutex_);
    wall_ += std::chrono::duration_cast<SystemTime::duration>(duration);
    steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
}

std::vector<std::chrono::nanoseconds> FakeClock::sleeps() const {
    MutexLock lock(mutex_);
    return sleeps_;
}

}  // namespace installer_commons::base
