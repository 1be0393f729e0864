#pragma once
// A mutex many readers may hold at once, or one writer alone, in the form the
// thread-safety analysis understands (libstdc++'s std::shared_mutex carries no
// capability attributes).

#include <shared_mutex>

#include "commons/base/thread_annotations.h"

#define INSTALLER_ACQUIRE_SHARED(...) INSTALLER_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define INSTALLER_RELEASE_SHARED(...) INSTALLER_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

namespace installer_commons::base {

class INSTALLER_CAPABILITY("mutex") SharedMutex {
public:
    SharedMutex() = default;
    SharedMutex(const SharedMutex&) = delete;
    SharedMutex& operator=(const SharedMutex&) = delete;

    void lock() INSTALLER_ACQUIRE() { mutex_.lock(); }
    void unlock() INSTALLER_RELEASE() { mutex_.unlock(); }
    void lock_shared() INSTALLER_ACQUIRE_SHARED() { mutex_.lock_shared(); }
    void unlock_shared() INSTALLER_RELEASE_SHARED() { mutex_.unlock_shared(); }

private:
    std::shared_mutex mutex_;
};

// Holds a SharedMutex alone for its scope.
class INSTALLER_SCOPED_CAPABILITY WriterLock {
public:
    explicit WriterLock(SharedMutex& mutex) INSTALLER_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~WriterLock() INSTALLER_RELEASE() { mutex_.unlock(); }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

private:
    SharedMutex& mutex_;
};

// Holds a SharedMutex, shared with other readers, for its scope.
class INSTALLER_SCOPED_CAPABILITY ReaderLock {
public:
    explicit ReaderLock(SharedMutex& mutex) INSTALLER_ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
    ~ReaderLock() INSTALLER_RELEASE() { mutex_.unlock_shared(); }
    ReaderLock(const ReaderLock&) = delete;
    ReaderLock& operator=(const ReaderLock&) = delete;

private:
    SharedMutex& mutex_;
};

}  // namespace installer_commons::base
