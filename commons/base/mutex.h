#pragma once
// A mutex the thread-safety analysis understands: libstdc++'s std::mutex
// carries no capability attributes, so members guarded by one cannot be
// checked. Waiting on a condition goes through std::condition_variable_any
// with the MutexLock, which is BasicLockable.

#include <mutex>

#include "commons/base/thread_annotations.h"

namespace installer_commons::base {

class INSTALLER_CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() INSTALLER_ACQUIRE() { mutex_.lock(); }
    void unlock() INSTALLER_RELEASE() { mutex_.unlock(); }
    bool try_lock() INSTALLER_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

// Holds a Mutex for its scope. lock() and unlock() let a condition variable
// release it while waiting, and a caller let it go early (before a slow
// write, a join). The destructor releases the mutex only while this lock
// holds it: the analysis takes unlock() to end the scope's hold and checks
// nothing at the destructor, so a second release there would go unnoticed,
// freeing the mutex under whichever thread took it in between.
class INSTALLER_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) INSTALLER_ACQUIRE(mutex) : mutex_(mutex) { lock(); }
    ~MutexLock() INSTALLER_RELEASE() {
        if (held_) mutex_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void lock() INSTALLER_ACQUIRE() {
        mutex_.lock();
        held_ = true;
    }
    void unlock() INSTALLER_RELEASE() {
        held_ = false;
        mutex_.unlock();
    }

private:
    Mutex& mutex_;
    // Only the thread using this lock reads or writes it.
    bool held_ = false;
};

}  // namespace installer_commons::base
